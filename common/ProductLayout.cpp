/*
 * Finds the product's folders. RunningProductLayout walks the loaded objects with dl_iterate_phdr
 * to find the platform library or the self-contained start by absolute path, resolves links, and
 * builds the layout from that library's folder. When neither is loaded, it builds the layout from
 * the program's folder. File picks the libraries or programs folder by the name's ".dll" extension
 * and hands it with the name to MappedPath.
 */
#include "common/ProductLayout.h"

#include <link.h>

#include <string>

#include "common/ProductLibraries.h"
#include "common/WindowsFileName.h"
#include "platform/Paths.h"

namespace kv {
namespace {

namespace fs = std::filesystem;


bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool IsLibraryName(std::string_view name) {
  // A name must be longer than four characters, so a bare ".dll" is not taken for a library.
  return name.size() > 4 && HasWindowsExtension(name, ".dll");
}

int FindPlatformLibrary(dl_phdr_info* info, size_t, void* data) {
  // Objects without an absolute path name are skipped.
  if (info->dlpi_name == nullptr || *info->dlpi_name != '/') return 0;
  fs::path file(info->dlpi_name);
  // The preload's self-contained start carries the platform library in programs of others.
  if (file.filename() != kPlatformLibraryFile && file.filename() != kSelfContainedStartLibraryFile) return 0;
  *static_cast<fs::path*>(data) = file;
  // Returning 1 stops dl_iterate_phdr at the first match.
  return 1;
}

}  // namespace

fs::path ProductLayout::File(std::string_view name) const {
  return MappedPath(IsLibraryName(name) ? libraries : programs, name);
}

ProductLayout ProductLayoutOfProgramFolder(const fs::path& programs) {
  // For example, /src/build/bin with /src/build/lib beside it gives {bin, lib}. /opt/kv gives
  // {/opt/kv, /opt/kv}.
  if (programs.filename() == "bin" && IsFolder(programs.parent_path() / "lib"))
    return {programs, programs.parent_path() / "lib"};
  return {programs, programs};
}

ProductLayout ProductLayoutOfLibraryFolder(const fs::path& libraries) {
  if (libraries.filename() == "lib" && IsFolder(libraries.parent_path() / "bin"))
    return {libraries.parent_path() / "bin", libraries};
  return {libraries, libraries};
}

ProductLayout RunningProductLayout() {
  fs::path platform;
  dl_iterate_phdr(FindPlatformLibrary, &platform);
  std::error_code ec;
  if (!platform.empty()) {
    // When canonical fails, the path as loaded is used instead.
    fs::path real = fs::canonical(platform, ec);
    return ProductLayoutOfLibraryFolder((ec ? platform : real).parent_path());
  }
  return ProductLayoutOfProgramFolder(ProgramFolder());
}

}  // namespace kv

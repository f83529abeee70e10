#pragma once
// Where the product's programs and libraries are. Two layouts exist: the build tree
// (programs in "bin", libraries in the "lib" beside it) and the folder setup installs
// (one flat folder holding both). Every lookup of a product file goes through here: the
// catalog's entries, the provider, the order writer, the user interface's helpers and
// help pages; nothing else builds such a path.
#include <filesystem>
#include <string_view>

namespace kv {

struct ProductLayout {
  std::filesystem::path programs;   // KvUi, KvClient ...
  std::filesystem::path libraries;  // libKvlsp.so, libkvws2.so, libkvplatform.so ...

  // A product file by the name the product gives it ("Kvlsp.dll", "KvClient.exe",
  // "help\index.html"): a library ("<name>.dll") in `libraries`, anything else below
  // `programs`. An existing file whose name differs only in case wins; otherwise the
  // path the file would have.
  std::filesystem::path File(std::string_view name) const;
  // The folder of the help pages (index.html).
  std::filesystem::path HelpFolder() const { return programs / "help"; }
};

// The layout around a folder of the product's programs: a "bin" folder with a "lib"
// beside it is the build tree, any other folder the flat installed one.
ProductLayout ProductLayoutOfProgramFolder(const std::filesystem::path& programs);
// The layout around a folder of the product's libraries: a "lib" folder with a "bin"
// beside it is the build tree, any other folder the flat installed one.
ProductLayout ProductLayoutOfLibraryFolder(const std::filesystem::path& libraries);

// The layout of the product this process runs: found from the product's platform
// library (libkvplatform.so) that every program of the product, and every product
// library loaded into another program, has loaded (or the preload's self-contained
// start, libkvws2solo.so, which carries it); the running program's folder when
// neither is loaded.
ProductLayout RunningProductLayout();

}  // namespace kv

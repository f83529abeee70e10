#include "common/HostsFile.h"

#include "platform/ProductSettings.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHostsName = "hosts";
constexpr const char* kBackupName = "hosts.kvr";

std::error_code Errno(int e) { return std::error_code(e, std::generic_category()); }

// A rename that fails when the target exists, as a Windows MoveFile does.
std::error_code RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Errno(errno);
  // The file system cannot rename without replacing: link under the new name (fails
  // when it exists), then drop the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return Errno(errno);
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return Errno(e);
  }
  return {};
}

}  // namespace

fs::path GetHostsFolder() { return fs::path(ProductSettings::Load().hostsFolder); }

std::error_code BackupHostsFile() {
  const fs::path folder = GetHostsFolder();
  return RenameNoReplace(folder / kHostsName, folder / kBackupName);
}

std::error_code RestoreHostsFile() {
  const fs::path folder = GetHostsFolder();
  return RenameNoReplace(folder / kBackupName, folder / kHostsName);
}

}  // namespace kv

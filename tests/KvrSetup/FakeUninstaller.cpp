// Plays a competitor's uninstaller for setup's tests. Environment:
//   KVTEST_UNINSTALL_RECORD  file that gets one line per start: "<args>|<folder>"
//   KVTEST_UNINSTALL_KEY     HKEY_LOCAL_MACHINE key it deletes with everything below it
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/RegistryKey.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::error_code ec;
  line += "|" + std::filesystem::current_path(ec).string() + "\n";
  if (const char* record = std::getenv("KVTEST_UNINSTALL_RECORD")) {
    int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (const char* key = std::getenv("KVTEST_UNINSTALL_KEY"))
    (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine, key);
  return 0;
}

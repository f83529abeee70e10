// Plays a competitor's uninstaller for setup's tests. Setup starts it with a clean
// environment, so it reads its orders from "<its own file>.conf", lines of:
//   record=<file>   the file that gets one line per start: "<args>|<folder>|<variables>"
//                   (<variables>: how many environment variables it got)
//   key=<key>       the HKEY_LOCAL_MACHINE key it deletes with everything below it
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/RegistryKey.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::error_code ec;
  int variables = 0;
  for (char** e = environ; *e; ++e) ++variables;
  line += "|" + std::filesystem::current_path(ec).string() + "|" + std::to_string(variables) + "\n";
  std::string record, key;
  std::ifstream conf(std::filesystem::read_symlink("/proc/self/exe", ec).string() + ".conf");
  for (std::string l; std::getline(conf, l);) {
    if (l.rfind("record=", 0) == 0) record = l.substr(7);
    if (l.rfind("key=", 0) == 0) key = l.substr(4);
  }
  if (!record.empty()) {
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (!key.empty()) (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine, key);
  return 0;
}

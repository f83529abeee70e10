/*
 * Checks where the hosts folder comes from, and that BackupHostsFile and RestoreHostsFile move the
 * file by renaming it and refuse to overwrite. HostsFolderScope points KV_HOSTS_DIR at a temporary
 * folder for a test and puts the variable back afterward.
 */
#include "common/HostsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Points the hosts folder at a fresh folder of the test; never the real /etc.
class HostsFolderScope {
 public:
  // Saves any earlier value so that the destructor can restore it, or unset the variable if there
  // was none.
  HostsFolderScope() {
    const char* old = std::getenv("KV_HOSTS_DIR");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("KV_HOSTS_DIR", dir_.str().c_str(), 1);
  }
  ~HostsFolderScope() {
    if (had_old_) {
      ::setenv("KV_HOSTS_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("KV_HOSTS_DIR");
    }
  }
  fs::path path() const { return dir_.path(); }

 private:
  kvtest::TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

TEST(HostsFile, FolderIsTheSettingOrEtc) {
  kvtest::KvRootScope root;
  {
    HostsFolderScope scope;
    EXPECT_EQ(GetHostsFolder(), scope.path());
  }
  // Unsets the variable to see the fallback, then restores it for later tests.
  const char* old = std::getenv("KV_HOSTS_DIR");
  const std::string saved = old ? old : "";
  ::unsetenv("KV_HOSTS_DIR");
  EXPECT_EQ(GetHostsFolder(), fs::path("/etc"));
  if (old) ::setenv("KV_HOSTS_DIR", saved.c_str(), 1);
}

TEST(HostsFile, BackupAndRestoreRenameAndNeverOverwrite) {
  HostsFolderScope scope;
  const fs::path hosts = scope.path() / "hosts";
  const fs::path backup = scope.path() / "hosts.kvr";
  WriteFile(hosts, "127.0.0.1 localhost\n");

  // A false result means no error. The backup renames hosts, so hosts is gone afterward.
  EXPECT_FALSE(BackupHostsFile());
  EXPECT_FALSE(fs::exists(hosts));
  EXPECT_EQ(ReadFile(backup), "127.0.0.1 localhost\n");

  // A second backup over the first would lose the original file.
  WriteFile(hosts, "changed\n");
  EXPECT_EQ(BackupHostsFile(), std::errc::file_exists);
  EXPECT_EQ(ReadFile(backup), "127.0.0.1 localhost\n");
  EXPECT_EQ(ReadFile(hosts), "changed\n");

  // Restoring over a hosts file that exists is refused as well.
  EXPECT_EQ(RestoreHostsFile(), std::errc::file_exists);
  fs::remove(hosts);
  // Restore is the reverse rename: hosts returns and the backup is gone. With no backup, or no
  // hosts file to back up, the error is no_such_file_or_directory.
  EXPECT_FALSE(RestoreHostsFile());
  EXPECT_EQ(ReadFile(hosts), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(backup));

  EXPECT_EQ(RestoreHostsFile(), std::errc::no_such_file_or_directory);
  fs::remove(hosts);
  EXPECT_EQ(BackupHostsFile(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kv

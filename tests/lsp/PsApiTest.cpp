// The process list of the older systems' path, over /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;

#include "Kvlsp/support/CPsApiDll.h"
#include "Kvlsp/support/SystemInfo.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

// Runs a copy of sleep under a name of its own, then checks the process id list, image paths by
// id, the path list and the program names from both version paths of RunningPrograms.
TEST(PsApi, IdsPathsAndTheOldSystemsList) {
  kvtest::KvRootScope root;
  // A copy of sleep under a name of its own, running while the lists are read.
  const auto copy = root.path() / "psapi-probe";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), copy);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(copy.c_str(), "psapi-probe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until execl the forked child still runs this test program; waiting until its path equals the
  // copy makes sure the exec happened before the lists are read.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return CPsApiDll().ProcessImagePath(child) == copy.string(); }, 10s));

  const CPsApiDll psapi;
  const auto ids = psapi.ProcessIds();
  // The id list is sorted and holds both this process and the child.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), ::getpid()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), child), ids.end());
  EXPECT_EQ(psapi.ProcessImagePath(::getpid()), kv::ProgramPath().string());
  // Ids 0 and -1 give an empty path rather than an error.
  EXPECT_EQ(psapi.ProcessImagePath(0), "");
  EXPECT_EQ(psapi.ProcessImagePath(-1), "");
  const auto paths = psapi.ProcessPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), copy.string()), paths.end());

  // Both paths of RunningPrograms name the probe.
  for (const char* version : {"nt4", "xp"}) {
    // KV_WINDOWS_VERSION chooses which path RunningPrograms takes; both must report the probe by
    // its file name.
    SCOPED_TRACE(version);
    ::setenv("KV_WINDOWS_VERSION", version, 1);
    const auto names = RunningPrograms();
    EXPECT_NE(std::find(names.begin(), names.end(), "psapi-probe"), names.end());
  }
  ::unsetenv("KV_WINDOWS_VERSION");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once the child is killed and reaped its path is empty.
  EXPECT_EQ(psapi.ProcessImagePath(child), "");
}

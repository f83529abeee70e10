// Root acting for a desktop user: who the user is, the environment of that user's
// programs, and work done as that user in a child process.
#include "common/DesktopUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/settings/ScopedEnv.h"

namespace {

using kvtest::ScopedEnv;

TEST(DesktopUserTest, WhoRootRunsFor) {
  struct Case {
    const char* name;
    const char* sudo;
    const char* pkexec;
    std::optional<uid_t> user;
  } const cases[] = {
      {"sudo", "1234", "", 1234},
      {"pkexec", "", "4321", 4321},
      {"sudo before pkexec", "1234", "4321", 1234},
      {"root itself is nobody's desktop", "0", "", std::nullopt},
      {"not a number", "12x", "", std::nullopt},
      {"neither", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sudo("SUDO_UID", c.sudo);
    ScopedEnv pkexec("PKEXEC_UID", c.pkexec);
    // Only root acts for another user.
    EXPECT_EQ(kv::DesktopUserOfRoot(), ::geteuid() == 0 ? c.user : std::nullopt);
  }
}

TEST(DesktopUserTest, TheUsersProgramsLoseRootsSession) {
  ScopedEnv sudo("SUDO_UID", "1234");
  const auto env = kv::DesktopUserEnvironment(65534);
  for (const char* name : {"SUDO_UID", "SUDO_USER", "PKEXEC_UID", "XAUTHORITY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(env.count(name));
    EXPECT_FALSE(env.at(name).has_value());
  }
  // nobody has no session here: no runtime folder of root's is handed on.
  ASSERT_TRUE(env.count("XDG_RUNTIME_DIR"));
  EXPECT_FALSE(env.at("XDG_RUNTIME_DIR").has_value());
}

TEST(DesktopUserTest, WorkRunsAsTheUserAndIsBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  auto answer = kv::RunAsUser(
      65534,
      [] {
        // Its own ids and groups: none of root's groups is kept.
        std::string ids = std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + ":";
        gid_t groups[64];
        const int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i) ids += (i ? "," : "") + std::to_string(groups[i]);
        return ids;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "65534:65534:65534");
  // Work that does not end is cut off at the limit, without an answer.
  const auto start = std::chrono::steady_clock::now();
  auto none = kv::RunAsUser(
      65534,
      [] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return std::string("late");
      },
      std::chrono::milliseconds(300));
  EXPECT_FALSE(none.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace

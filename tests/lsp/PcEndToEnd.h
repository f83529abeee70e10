#pragma once
// Shared pieces of the parental-control end-to-end tests: running a test again in
// namespaces of its own, and a proxy whose store blocks one site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/RegistryKey.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/lsp/RuleTestUtil.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace kvtest::lsp {

// The parent's half of a test that runs in namespaces of its own (`unshare FLAGS`, root
// there): skips when they cannot be made, else runs this test binary there and passes,
// fails or skips as the test did there, within `limit`.
inline void RunInNamespaces(const std::string& flags, const std::string& test,
                            std::chrono::milliseconds limit = std::chrono::seconds(100)) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  if (IpTool().empty() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no ip or unshare";
  if (RunProgram({"/usr/bin/unshare", flags, "/bin/true"}, {}, 10s).exit != 0) {
    GTEST_SKIP() << "the namespaces of unshare " << flags << " are not available";
  }
  auto r = RunProgram({"/usr/bin/unshare", flags, kvtest::SelfPath(), "--gtest_filter=" + test},
                      {{"KVTEST_CHILD", "1"}}, limit);
  EXPECT_EQ(r.exit, 0) << r.out;
  if (r.out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// A proxy whose parental-control store, written by the common writer, is on with the
// blocked-sites list holding `blockedSite`, and the product enabled for the user.
inline kvtest::KvClientProcess::Options PcProxyOptions(std::string blockedSite) {
  kvtest::KvClientProcess::Options options;
  options.initial_parental_store = false;
  options.prepare = [blockedSite](const std::filesystem::path& root) {
    const std::string old = std::getenv("KV_ROOT") ? std::getenv("KV_ROOT") : "";
    ::setenv("KV_ROOT", root.c_str(), 1);
    EXPECT_TRUE(SavePcStore(1, blockedSite));
    auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, "SOFTWARE\\tolvenmarkgate_accel");
    EXPECT_TRUE(user.ok() && !user->SetString("State", "Enabled"));
    ::setenv("KV_ROOT", old.c_str(), 1);
  };
  return options;
}

}  // namespace kvtest::lsp

// The rights test of the maintenance jobs in the real program: a user who cannot write
// the machine hive sees only the rights message; root goes past it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/CUiRegistry.h"
#include "platform/Process.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

// KvUi with the arguments below `root`, as nobody or as the caller, with the answers.
Outcome RunKvUi(const fs::path& dir, const fs::path& root, const std::string& args, const std::string& answers,
                bool as_nobody) {
  const fs::path answers_file = dir / "answers.txt";
  const fs::path err = dir / "err.txt";
  std::ofstream(answers_file) << answers;
  ::chmod(answers_file.c_str(), 0644);
  std::string command = "exec ";
  if (as_nobody) command += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  command += "'" + (kvtest::BinDir() / "KvUi").string() + "' " + args + " 2>'" + err.string() + "'";
  kv::ProcessStart s;
  s.program = "/bin/sh";
  s.args = {"-c", command};
  s.env = {{"KV_ROOT", root.string()},
           {"KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html"},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"KV_PROMPT_ANSWERS", answers_file.string()},
           {"KV_PROXY_PORT", std::to_string(kvtest::FreeTcpPort())},
           {"XDG_RUNTIME_DIR", std::nullopt}};
  auto p = kv::Process::Start(s);
  Outcome out;
  if (!p.ok()) return out;
  if (p->Wait(std::chrono::seconds(30)) != kv::WaitResult::kExited) {
    (void)p->Terminate(1, std::chrono::milliseconds(0));
    return out;
  }
  out.status = p->ExitCode().value_or(-1);
  std::ifstream in(err);
  out.err.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

Outcome Uninstall(const fs::path& dir, const fs::path& root, const std::string& answers, bool as_nobody) {
  return RunKvUi(dir, root, "/UNINSTALL /KVUI", answers, as_nobody);
}

TEST(MaintenanceRights, OnlyTheRightsMessageWithoutTheMachineHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the unprivileged side with setpriv";
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A KV_ROOT that the user nobody may use, whose machine hive only root writes.
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "machine");
  fs::create_directories(root / "run");
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "machine").c_str(), 0755);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((root / "run").c_str(), 65534, 65534), 0);

  // The rights message is the one prompt after the confirmation.
  Outcome r = Uninstall(dir.path(), root, "1109 yes\n", true);
  EXPECT_EQ(r.status, 70) << r.err;
  EXPECT_NE(r.err.find("unexpected prompt 1133"), std::string::npos) << r.err;
  // The job did not happen: its exit status says so.
  r = Uninstall(dir.path(), root, "1109 yes\n1133 ok\n", true);
  EXPECT_EQ(r.status, 1) << r.err;

  // Root may write the machine hive: the job goes past the rights test.
  const fs::path own_root = dir.path() / "own";
  fs::create_directories(own_root);
  ::chmod(own_root.c_str(), 0700);
  r = Uninstall(dir.path(), own_root, "1109 yes\n1133 ok\n", false);
  EXPECT_EQ(r.err.find("unexpected prompt 1133"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unexpected prompt 112"), std::string::npos) << r.status << " " << r.err;
}

// The install job that setup hands over, run as root without a desktop user (no
// SUDO_UID, no PKEXEC_UID): the machine's part installs, the folder is recorded, no
// question is asked, and the job ends leaving neither a user interface nor a proxy of
// root's behind.
TEST(MaintenanceRights, ASilentInstallAsRootEndsWithoutStartingTheProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the install job as root";
  kvtest::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  kvtest::ScopedEnv sudo("SUDO_UID", "");
  kvtest::ScopedEnv pkexec("PKEXEC_UID", "");
  const Outcome r = RunKvUi(dir.path(), root, "/RegServer /INSTALL /SILENT", "", false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kvtest::ProxyOfRoot(root.string()), 0);
  kvtest::ScopedEnv in_root("KV_ROOT", root.string());
  const kv::ProcessId ui = kvtest::RunningUiOfRoot(root.string(), std::chrono::seconds(5));
  EXPECT_EQ(ui, 0) << "a user interface of root's runs after the install job";
  if (ui) (void)kvtest::StopUiOfRoot(ui, std::chrono::seconds(20));
  EXPECT_EQ(kvtest::ProxyOfRoot(root.string()), 0);
  if (kv::ProcessId pid = kvtest::ProxyOfRoot(root.string())) (void)kv::TerminateProcess(pid, std::chrono::seconds(2));
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId(), false));
  EXPECT_EQ(fs::path(key.GetString("InstallDirectory")), fs::canonical(kvtest::BinDir()));
  key.Close();
}

}  // namespace

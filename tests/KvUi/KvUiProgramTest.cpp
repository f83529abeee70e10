// The KvUi program itself, wired to the settings model, with a real proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KvUi/shell/PromptService.h"
#include "common/CUiRegistry.h"
#include "common/PControlStore.h"
#include "platform/Process.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kvtest::ProxyOfRoot;

TEST(KvUiProgram, RestartCodeRestartsTheRealProxyAndSessionEndStopsIt) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root.path(), port));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};

  auto listening = [&] {
    int fd = kvtest::ConnectLoopback(port, 200ms);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // "State" is set: the start starts the proxy.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ProxyOfRoot(root.str()) != 0 && listening(); }, 30s));
  const kv::ProcessId first = ProxyOfRoot(root.str());

  kvtest::UiHarness post;  // only for kvpost against this root
  (void)post.Start(root.path(), {}, "", {}, "/bin/true");
  ASSERT_EQ(post.Kvpost({"post", "-300", std::to_string(first)}), 0);
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        kv::ProcessId now = ProxyOfRoot(root.str());
        return now != 0 && now != first && listening();
      },
      30s));
  EXPECT_FALSE(kv::IsProcessAlive(first));

  // The session ends (SIGTERM): the proxy is stopped before the program ends.
  ASSERT_EQ(::kill(ui->pid(), SIGTERM), 0);
  EXPECT_EQ(ui->Wait(30s), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ProxyOfRoot(root.str()) == 0; }, 10s)) << "the proxy ends with it";
}


// The uninstall from the uninstall entry asks the parent's password of the real store.
// Unattended, nobody can type it: an answers file without prompt 187 ends the run
// naming it; with an answer the password counts as wrong and nothing is removed.
TEST(KvUiProgram, UninstallFromTheEntryKeepsTheParentalGate) {
  ASSERT_TRUE(fs::exists(kvtest::BinDir() / "KvUi"));
  struct Case {
    const char* name;
    int enabled;
    const char* answers;
    bool unexpected, removed;
  } const cases[] = {
      {"parental control on, unanswered", 1, "1109 yes\n", true, false},
      {"parental control on, answered", 1, "1109 yes\n187 ok\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
    kv::PControlData data;
    data.Enabled = c.enabled;
    data.Password = "5EBE2294ECD0E0F08EAB7690D2A6EE69";  // "secret"
    data.Dirty = data.AllUsers.Dirty = 1;
    ASSERT_TRUE(kv::PControlStore(kv::ProductId(), kv::PcsScheme::kCurrent).Save(data));

    kvtest::UiHarness ui;
    ASSERT_EQ(ui.Start(root.path(), {"/uninstall", "/kvui"}, c.answers, {}, kvtest::BinDir() / "KvUi"), "");
    ASSERT_EQ(ui.process().Wait(30s), kv::WaitResult::kExited);
    EXPECT_EQ(ui.process().ExitCode() == kv::kUnexpectedPromptExitCode, c.unexpected) << ui.process().ExitCode().value_or(-1);
    kv::CUiRegistry machine(0);
    ASSERT_TRUE(machine.Open(std::string("SOFTWARE\\") + kv::ProductId(), false));
    EXPECT_EQ(machine.GetString("Status") != "Ok", c.removed);
    if (kv::ProcessId pid = ProxyOfRoot(root.str())) (void)kv::TerminateProcess(pid, 2s);
  }
}

}  // namespace

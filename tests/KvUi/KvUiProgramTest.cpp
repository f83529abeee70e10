// The KvUi program itself, wired to the settings model, with a real proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace

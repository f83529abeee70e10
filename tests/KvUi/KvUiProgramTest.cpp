// The KvUi program itself, wired to the settings model, with a real proxy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/CUiRegistry.h"
#include "common/SwapNibbles.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(KV_BINARY_DIR) / "bin";
const std::string kProductKey = std::string("SOFTWARE\\") + kv::ProductId();

// The proxy of this test's KV_ROOT (other tests run proxies of their own).
kv::ProcessId ProxyOfRoot(const std::string& root) {
  for (const auto& p : kv::FindProcessesByName("KvClient")) {
    // The process may end while it is read.
    const int fd = ::open(("/proc/" + std::to_string(p.pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string env;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (env.find(std::string("KV_ROOT=") + root + '\0') != std::string::npos) return p.pid;
  }
  return 0;
}

TEST(KvUiProgram, RestartCodeRestartsTheRealProxy) {
  ASSERT_TRUE(fs::exists(kBin / "KvUi"));
  kvtest::KvRootScope root;
  const int port = kvtest::FreeTcpPort();
  kv::ProcessStart init;
  init.program = kBin / "kvinitstore";
  auto ip = kv::Process::Start(init);
  ASSERT_TRUE(ip.ok());
  ASSERT_EQ(ip->Wait(60s), kv::WaitResult::kExited);
  {
    kv::CUiRegistry machine(0);
    ASSERT_TRUE(machine.Open(kProductKey, true));
    machine.SetString("Status", "Ok");  // installed
    kv::CUiRegistry user(2);
    ASSERT_TRUE(user.Open(kProductKey, true));
    user.SetString("State", "Enabled");  // enabled for this user
  }
  std::ofstream(root.path() / "answers.txt") << "";

  kv::ProcessStart s;
  s.program = kBin / "KvUi";
  s.args = {"/AUTOMATION"};
  s.env = {{"KV_ROOT", root.str()},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"KV_PROMPT_ANSWERS", (root.path() / "answers.txt").string()},
           {"KV_PROXY_PORT", std::to_string(port)},
           {"KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort())},
           {"KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html"},
           {"http_proxy", std::nullopt},
           {"all_proxy", std::nullopt}};
  auto ui = kv::Process::Start(s);
  ASSERT_TRUE(ui.ok());
  struct Stopper {
    kv::Process& p;
    std::string root;
    ~Stopper() {
      (void)p.Terminate(1, 2s);
      if (kv::ProcessId pid = ProxyOfRoot(root)) (void)kv::TerminateProcess(pid, 2s);
    }
  } stopper{*ui, root.str()};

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

  ASSERT_EQ(post.Kvpost({"post", "-10"}), 0);
  EXPECT_EQ(ui->Wait(30s), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ProxyOfRoot(root.str()) == 0; }, 10s)) << "the proxy ends with it";
}

}  // namespace

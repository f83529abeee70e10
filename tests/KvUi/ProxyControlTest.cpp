// The user interface's control of a real proxy: started from the program folder,
// stopped through its exit event, told of changed settings.
#include "KvUi/shell/ProxyControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/SwapNibbles.h"
#include "common/CUiRegistry.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/local/LocalOrigin.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// KV_BINARY_DIR is a compile-time definition; KvClient and kvinitstore are both taken from its bin
// folder.
const fs::path kBin = fs::path(KV_BINARY_DIR) / "bin";

// A proxy environment for the proxies this process starts: own KV_ROOT, free ports,
// the initial parental store, a stored configuration that leaves ad removal to the
// user's setting.
class ProxyControlTest : public ::testing::Test {
 protected:
  // Started proxies inherit this process's environment, so ports and logging are set before any
  // proxy starts; each test gets fresh ports from FreeTcpPort.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBin / "KvClient"));
    port_ = kvtest::FreeTcpPort();
    setenv("KV_PROXY_PORT", std::to_string(port_).c_str(), 1);
    setenv("KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort()).c_str(), 1);
    setenv("KV_LOG", "on", 1);
    setenv("KV_LOG_FLUSH", "1", 1);
    setenv("KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html", 1);
    // Proxy variables from the outer environment are cleared, so neither curl nor the started
    // programs route through them.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(v);
    // kvinitstore must exit with code 0 within 60 s before any test starts a proxy; a hang or
    // failure stops SetUp.
    kv::ProcessStart init;
    init.program = kBin / "kvinitstore";
    auto p = kv::Process::Start(init);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->Wait(60s), kv::WaitResult::kExited);
    ASSERT_EQ(p->ExitCode(), 0);
    fs::create_directories(root_.path() / "data");
    std::string cfg =
        "[legacy]\r\nAuthorization=1\r\nHandleProxy=2\r\nHandleCache=0\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
        "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\n";
    // Cfg.cfg is stored nibble-swapped, so the plain text is swapped in place before it is
    // written.
    kv::SwapNibbles(cfg.data(), cfg.size());
    std::ofstream(root_.path() / "data" / "Cfg.cfg", std::ios::binary) << cfg;
  }

  // Polls a loopback connection to the proxy port, each attempt bounded to 200 ms, for up to 20 s;
  // the first successful socket is closed at once and counts as listening.
  bool Listening() {
    return kvtest::WaitUntil(
        [&] {
          int fd = kvtest::ConnectLoopback(port_, 200ms);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        20s);
  }

  // Stops what a test started, also when it failed half-way (a child left running
  // would hold the test's output open).
  void TearDown() override {
    // A proxy that does not stop within 10 s is killed, but only when its pid is known.
    for (auto* c : controls_) {
      if (!c->Stop(10s) && c->pid() > 0) ::kill(c->pid(), SIGKILL);
    }
  }
  // The fixture owns every control; the unique_ptr keeps each object at a fixed address while
  // owned_ grows, so the returned reference and the pointer in controls_ stay valid until the
  // fixture ends.
  kv::ProxyControl& Control(const fs::path& folder) {
    owned_.push_back(std::make_unique<kv::ProxyControl>(folder));
    controls_.push_back(owned_.back().get());
    return *owned_.back();
  }

  kvtest::KvRootScope root_;
  int port_ = 0;
  std::vector<std::unique_ptr<kv::ProxyControl>> owned_;
  std::vector<kv::ProxyControl*> controls_;
};

TEST_F(ProxyControlTest, StartStopAndRunning) {
  kv::ProxyControl& control = Control(kBin);
  EXPECT_FALSE(control.IsRunning());
  // Checked on a control that was never started.
  EXPECT_TRUE(control.Stop(1s)) << "nothing to stop counts as stopped";
  EXPECT_FALSE(control.NotifyParametersChanged()) << "no proxy, no event";

  ASSERT_TRUE(control.Start());
  const kv::ProcessId pid = control.pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Listening());
  EXPECT_TRUE(control.IsRunning());
  // A second Start on a running proxy still returns true and keeps the same pid.
  EXPECT_TRUE(control.Start()) << "a running proxy is not started twice";
  EXPECT_EQ(control.pid(), pid);

  ASSERT_TRUE(control.Stop(20s));
  EXPECT_FALSE(control.IsRunning());
  // Stop waits for the process itself to end, not just for the port to close.
  EXPECT_FALSE(kv::IsProcessAlive(pid));
}

// Disable at once after Enable: the proxy has not made its exit event yet, and is asked
// to end as soon as it has.
TEST_F(ProxyControlTest, AProxyStoppedWhileItStartsEnds) {
  // Three rounds without waiting for Listening, so each Stop lands while the proxy may still be
  // starting.
  kv::ProxyControl& control = Control(kBin);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(control.Start());
    const kv::ProcessId pid = control.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(control.Stop(60s));
    EXPECT_FALSE(kv::IsProcessAlive(pid));
    EXPECT_FALSE(control.IsRunning());
  }
}

TEST_F(ProxyControlTest, KilledProxyCountsAsNotRunning) {
  kv::ProxyControl& control = Control(kBin);
  ASSERT_TRUE(control.Start());
  ASSERT_TRUE(Listening());
  ASSERT_TRUE(control.IsRunning());
  // Killed from outside, the control must notice on its own; Stop afterwards still reports
  // success.
  ASSERT_EQ(::kill(control.pid(), SIGKILL), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !control.IsRunning(); }, 10s));
  EXPECT_TRUE(control.Stop(5s));
}

TEST_F(ProxyControlTest, MissingProgramDoesNotStart) {
  // root_ holds no KvClient, so Start fails and nothing runs.
  kv::ProxyControl& control = Control(root_.path());
  EXPECT_FALSE(control.Start());
  EXPECT_FALSE(control.IsRunning());
}

TEST_F(ProxyControlTest, ChangedParametersReachTheProxy) {
  if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/curl")) GTEST_SKIP() << "python3 or curl is missing";
  localtest::Origin origin;
  ASSERT_GT(origin.port(), 0) << "Python's http.server did not start";
  fs::create_directories(origin.dir() / "banner");
  // The length 13 is given explicitly because the literal contains NUL bytes that would otherwise
  // end the string.
  const std::string origin_bytes("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 13);
  std::ofstream(origin.dir() / "banner" / "top.gif", std::ios::binary) << origin_bytes;

  kv::ProxyControl& control = Control(kBin);
  ASSERT_TRUE(control.Start());
  ASSERT_TRUE(Listening());
  const fs::path body = root_.path() / "body";
  auto fetch = [&] {
    // curl is limited to 20 s, goes through the proxy on port_, and sends a browser User-Agent
    // string; the body is written to a file and read back.
    const std::string cmd = "curl -s -m 20 -o " + body.string() + " -x 127.0.0.1:" + std::to_string(port_) +
                            " -A 'Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)' " + origin.Url("/banner/top.gif");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(body, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // With the stored configuration and no user setting, the picture passes through unchanged.
  EXPECT_EQ(fetch(), origin_bytes) << "ad removal is off";

  // The settings model's save: the switch in the product key.
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId(), true));
  key.SetDword("AdsRemoval", 1);
  ASSERT_TRUE(control.NotifyParametersChanged());

  std::string answer;
  // The proxy takes the change asynchronously, so the fetch repeats for up to 10 s until the body
  // differs from the origin's.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        answer = fetch();
        return answer != origin_bytes;
      },
      10s));
  // The replacement still starts with "GIF", so it is a picture and not an error page.
  EXPECT_EQ(answer.substr(0, 3), "GIF") << "the placeholder picture";
  EXPECT_TRUE(control.Stop(20s));
}

}  // namespace

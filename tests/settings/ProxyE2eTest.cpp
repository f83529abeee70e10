// The model's proxy actions against real processes: the proxy program with the
// accelerator service stand-in, and kvfakeproxy where a proxy must refuse to end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/ShellProxyControl.h"
#include "common/SwapNibbles.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/route/AccelPeers.h"
#include "tests/settings/ModelFakes.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/KvClientProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::RegistryHive;
using kv::RegistryKey;

const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";
constexpr const char* kBody = "<html><body>page</body></html>\n";
constexpr const char* kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// The model enabled for this user, on the registry of the current KV_ROOT.
void Install() {
  RegistryKey::Create(RegistryHive::LocalMachine, kKey)->SetString("Status", "Ok");
  RegistryKey::Create(RegistryHive::CurrentUser, kKey)->SetString("State", "Enabled");
}

using kvtest::ScopedEnv;

int g_argc = 1;
char g_arg0[] = "settings_proxy_tests";
char* g_argv[] = {g_arg0, nullptr};

TEST(ProxyE2e, SettingsReachTheRunningProxyAndItStopsAndRestarts) {
  if (!routetest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
  QCoreApplication app(g_argc, g_argv);
  routetest::PythonOrigin origin;
  ASSERT_GT(origin.port(), 0) << "Python's http.server did not start";
  std::ofstream(origin.root() + "/page.html") << kBody;
  routetest::AccelServer accel(origin.port(), {"--mode", "plain"});
  ASSERT_GT(accel.port(), 0);

  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  // Request headers sent as they are.
  const std::string config = routetest::AcceleratedConfig(accel.port(), false);
  o.prepare = [&config](const fs::path& root) { routetest::StoreConfig(root.string(), config); };
  ASSERT_EQ(proxy.Start(o), "");
  ScopedEnv root("KV_ROOT", proxy.root().string());
  Install();

  kvtest::CallLog log;
  kvtest::FakeApp fakeApp(log);
  kv::ProxyControl control(KV_BINARY_DIR "/bin");
  kv::ShellProxyControl proxyControl(control);
  kv::CModel model(&fakeApp);
  model.SetProxyControl(&proxyControl);
  model.SetProgramFolder(KV_BINARY_DIR "/bin");
  ASSERT_TRUE(model.LoadFromRegistry());
  ASSERT_TRUE(model.IsActive());
  model.settings.Save(model.GetKeyPath(), kv::kMachineRoot);

  auto fetch = [&](int port) {
    const std::string out = (proxy.root() / "body").string();
    int rc = routetest::RunShell("curl -s -m 20 -A " + routetest::ShellQuote(kAgent) + " -x http://127.0.0.1:" + std::to_string(port) +
                                     " --noproxy '' -o " + routetest::ShellQuote(out) + " http://site.test/page.html",
                                 30s);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(routetest::ReadFile(out), kBody);
  };
  fetch(proxy.proxy_port());
  ASSERT_EQ(accel.Field("pq_version").size(), 1u);
  EXPECT_NE(accel.Field("pq_version").back().find("j2m2"), std::string::npos) << accel.Field("pq_version").back();

  // The main page moves the image quality to 3; the proxy takes it on its next pass.
  kv::MainPageValues v{1, 1, 1, 0, 0, 3};
  model.ApplySettings(nullptr, &v);
  fetch(proxy.proxy_port());
  ASSERT_EQ(accel.Field("pq_version").size(), 2u);
  EXPECT_NE(accel.Field("pq_version").back().find("j6m6"), std::string::npos) << accel.Field("pq_version").back();

  // A proxy this model did not start is stopped through its exit event, and ends with 0.
  EXPECT_TRUE(model.StopProxy(true));
  EXPECT_EQ(proxy.WaitExit(kvtest::kPeerWait), 0);
  EXPECT_FALSE(control.IsRunning());

  // Restart brings a proxy of the program folder back, on the ports of the environment.
  const int port = kvtest::FreeTcpPort();
  ScopedEnv p1("KV_PROXY_PORT", std::to_string(port));
  ScopedEnv p2("KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort()));
  ScopedEnv cfg("KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html");
  ASSERT_TRUE(model.RestartProxy());
  const int pid = proxyControl.HeldProcessId();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(model.IsProxyRunning());
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        int fd = kvtest::ConnectLoopback(port, 200ms);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      20s));
  fetch(port);
  EXPECT_NE(accel.Field("pq_version").back().find("j6m6"), std::string::npos);
  EXPECT_TRUE(model.StopProxy(true));
  EXPECT_FALSE(kv::IsProcessAlive(pid));
  EXPECT_EQ(proxyControl.HeldProcessId(), 0);
}

// An install tree whose "KvClient" is kvfakeproxy, in a folder with a blank.
struct FakeInstall {
  explicit FakeInstall(const fs::path& root) : bin(root / "program files" / "bin") {
    fs::create_directories(bin);
    fs::copy_file(KV_BINARY_DIR "/bin/kvfakeproxy", bin / "KvClient");
  }
  fs::path bin;
};

TEST(ProxyE2e, StubbornProxyTimesOutAndQuitInterruptsTheWait) {
  QCoreApplication app(g_argc, g_argv);
  kvtest::KvRootScope root;
  ScopedEnv mode("KV_FAKE_PROXY", "never");
  Install();
  FakeInstall tree(root.path());
  kvtest::CallLog log;
  kvtest::FakeApp fakeApp(log);
  kv::ProxyControl control(tree.bin);
  kv::ShellProxyControl proxyControl(control);
  kv::CModel model(&fakeApp);
  model.SetProxyControl(&proxyControl);
  model.SetProgramFolder(tree.bin);
  model.SetProxyExitWait(300ms);
  ASSERT_TRUE(model.LoadFromRegistry());

  ASSERT_TRUE(model.StartProxy());
  const int pid = proxyControl.HeldProcessId();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(control.IsRunning());  // the start waited until the proxy was ready

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(model.StopProxy(true));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(model.RestartProxy());
  EXPECT_EQ(proxyControl.HeldProcessId(), pid);  // nothing new started
  size_t ours = 0;
  for (const auto& e : kv::FindProcessesByName("KvClient")) ours += e.program.parent_path() == tree.bin;
  EXPECT_EQ(ours, 1u);

  // A quit request ends a long wait at once, as a failure.
  model.SetProxyExitWait(20s);
  QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(model.StopProxy(true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  EXPECT_FALSE(kv::TerminateProcess(pid, 0ms));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !model.IsProxyRunning(); }, 5s));
  EXPECT_NE(std::find(log.begin(), log.end(), "app.OnProxyEnded"), log.end());
}

TEST(ProxyE2e, ProxyThatEndsLateIsWaitedFor) {
  kvtest::KvRootScope root;
  ScopedEnv mode("KV_FAKE_PROXY", "300");
  Install();
  FakeInstall tree(root.path());
  kv::ProxyControl control(tree.bin);
  kv::ShellProxyControl proxyControl(control);
  kv::CModel model;
  model.SetProxyControl(&proxyControl);
  model.SetProgramFolder(tree.bin);
  ASSERT_TRUE(model.LoadFromRegistry());
  ASSERT_TRUE(model.StartProxy());
  ASSERT_GT(proxyControl.HeldProcessId(), 0);
  // Without an event loop the wait sleeps; the proxy ends 300 ms after the request.
  EXPECT_TRUE(model.StopProxy(true));
  EXPECT_FALSE(control.IsRunning());
}

}  // namespace

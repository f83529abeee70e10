// Real browsers pointed at a proxy by the tuner: Firefox ESR through its profile,
// Chromium through the session's environment and GNOME's settings. Each run has its
// own HOME and config folder; a recording proxy on loopback answers the test host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "KvUi/settings/tuner/CDesktopProxyHandler.h"
#include "KvUi/settings/tuner/CFirefoxHandler.h"
#include "KvUi/settings/tuner/MozillaPrefs.h"
#include "platform/Process.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::ScopedEnv;

constexpr const char* kFirefox = "/usr/bin/firefox-esr";
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kGenerator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
constexpr const char* kTestUrl = "http://kv-test.invalid/";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// tools/kv_recording_proxy.py on a free port.
class RecordingProxy {
 public:
  RecordingProxy() : dir_("kvrecproxy") {
    record_ = dir_.path() / "requests";
    Write(record_, "");
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = kvtest::FreeTcpPort();
      kv::ProcessStart start;
      start.program = "/usr/bin/python3";
      start.args = {KV_SOURCE_DIR "/tools/kv_recording_proxy.py", "--port", std::to_string(port_), "--record",
                    record_.string(), "--lifetime", "240"};
      auto p = kv::Process::Start(start);
      if (!p) return;
      process_ = std::make_unique<kv::Process>(std::move(*p));
      ready_ = kvtest::WaitUntil(
          [&] {
            int fd = kvtest::ConnectLoopback(port_, 200ms);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !process_->IsRunning();
          },
          10s) &&
               process_->IsRunning();
    }
  }
  ~RecordingProxy() {
    if (process_) process_->Terminate(0, 0ms);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Requests() const { return Read(record_); }
  void Clear() const { Write(record_, ""); }

 private:
  kvtest::TempDir dir_;
  fs::path record_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<kv::Process> process_;
};

// Runs a program to its end (at most `limit`); its exit code, or -1 when it had to be
// ended.
int RunToEnd(kv::ProcessStart start, std::chrono::milliseconds limit) {
  auto p = kv::Process::Start(start);
  if (!p) return -2;
  if (p->Wait(limit) != kv::WaitResult::kExited) {
    p->Terminate(1, 2s);
    return -1;
  }
  return p->ExitCode().value_or(-3);
}

// A Firefox home made by the test: profiles.ini naming one profile, whose prefs.js
// keeps first-run pages and updates quiet.
struct FirefoxHome {
  kvtest::TempDir home{"kvffe2e"};
  fs::path profile = home.path() / ".mozilla" / "firefox" / "kv.default-esr";
  FirefoxHome() {
    Write(home.path() / ".mozilla" / "firefox" / "profiles.ini",
          "[Profile0]\nName=default-esr\nIsRelative=1\nPath=kv.default-esr\nDefault=1\n\n[General]\nVersion=2\n");
    Write(profile / "prefs.js",
          "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
          "user_pref(\"app.update.auto\", false);\n"
          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n");
  }
  kv::ProcessStart Firefox(const std::vector<std::string>& extra) const {
    kv::ProcessStart s;
    s.program = kFirefox;
    s.args = {"--headless", "--no-remote", "--profile", profile.string()};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {{"HOME", home.str()}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    return s;
  }
  // One page load with a screenshot, as a user's visit.
  int Visit() const {
    return RunToEnd(Firefox({"--screenshot", (home.path() / "shot.png").string(), kTestUrl}), 120s);
  }
};

// The tuner edits the profile for the proxy's port; Firefox then asks the proxy for the
// page. After the restore it goes direct, and a preference changed in between stays.
TEST(BrowserE2eTest, FirefoxFollowsTheProfileEditAndItsRestore) {
  if (!fs::exists(kFirefox)) GTEST_SKIP() << "firefox-esr is not installed";
  kvtest::KvRootScope root;
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.ready());
  FirefoxHome ff;
  ScopedEnv home("HOME", ff.home.str());
  ScopedEnv port("KV_PROXY_PORT", std::to_string(proxy.port()));
  ScopedEnv targets("KV_DESKTOP_TARGETS", "1");
  kv::CFirefoxHandler tuner;
  ASSERT_TRUE(tuner.IsPresent());
  ASSERT_TRUE(tuner.Apply());
  EXPECT_EQ(tuner.Messages(), "");
  EXPECT_EQ(ff.Visit(), 0);
  EXPECT_NE(proxy.Requests().find("GET http://kv-test.invalid/"), std::string::npos) << proxy.Requests();

  // The user changes a preference while the proxy is set.
  std::string prefs = Read(ff.profile / "prefs.js");
  ASSERT_NE(prefs.find("network.proxy.http_port"), std::string::npos);
  Write(ff.profile / "prefs.js", prefs + "user_pref(\"kv.test.marker\", 7);\n");
  kv::CFirefoxHandler restore;
  ASSERT_TRUE(restore.Restore());
  EXPECT_FALSE(fs::exists(ff.profile / "prefs.kvr"));
  proxy.Clear();
  // Firefox's screenshot never ends on an error page: a bounded visit is enough to see
  // that nothing asks the proxy.
  RunToEnd(ff.Firefox({"--screenshot", (ff.home.path() / "direct.png").string(), kTestUrl}), 15s);
  EXPECT_EQ(proxy.Requests(), "");
  prefs = Read(ff.profile / "prefs.js");
  EXPECT_NE(prefs.find("\"kv.test.marker\", 7"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("network.proxy.http_port"), std::string::npos) << prefs;
}

// A Firefox that runs on the profile would write its prefs.js back when it ends, so
// the profile is left alone and reported.
TEST(BrowserE2eTest, ARunningFirefoxKeepsItsProfile) {
  if (!fs::exists(kFirefox)) GTEST_SKIP() << "firefox-esr is not installed";
  kvtest::KvRootScope root;
  FirefoxHome ff;
  ScopedEnv home("HOME", ff.home.str());
  ScopedEnv targets("KV_DESKTOP_TARGETS", "1");
  const std::string before = Read(ff.profile / "prefs.js");
  auto running = kv::Process::Start(ff.Firefox({"about:blank"}));
  ASSERT_TRUE(running);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kv::IsProfileInUse(ff.profile); }, 60s));
  kv::CFirefoxHandler tuner;
  EXPECT_TRUE(tuner.Apply());
  EXPECT_EQ(tuner.Messages(), "#301");
  EXPECT_FALSE(fs::exists(ff.profile / "prefs.kvr"));
  running->Terminate(0, 5s);
}

// Real KvClient as the proxy: its log shows the browser's request.
TEST(BrowserE2eTest, FirefoxReachesTheRealProxy) {
  if (!fs::exists(kFirefox)) GTEST_SKIP() << "firefox-esr is not installed";
  kvtest::KvClientProcess client;
  ASSERT_EQ(client.Start(), "");
  kvtest::KvRootScope root;
  FirefoxHome ff;
  ScopedEnv home("HOME", ff.home.str());
  ScopedEnv port("KV_PROXY_PORT", std::to_string(client.proxy_port()));
  ScopedEnv targets("KV_DESKTOP_TARGETS", "1");
  kv::CFirefoxHandler tuner;
  ASSERT_TRUE(tuner.Apply());
  ff.Visit();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return client.LogText().find("kv-test.invalid") != std::string::npos; }, 10s))
      << client.LogText();
}

// The session's environment as systemd's generator makes it from the config folder.
std::map<std::string, std::optional<std::string>> SessionEnvironment(const fs::path& config) {
  kvtest::TempDir out("kvgen");
  kv::ProcessStart s;
  s.program = "/bin/sh";
  s.args = {"-c", std::string(kGenerator) + " > " + (out.path() / "env").string()};
  s.env = {{"XDG_CONFIG_HOME", config.string()}};
  std::map<std::string, std::optional<std::string>> env;
  if (RunToEnd(s, 20s) != 0) return env;
  std::istringstream in(Read(out.path() / "env"));
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string ChromiumDom(const fs::path& home, std::map<std::string, std::optional<std::string>> env) {
  kvtest::TempDir out("kvcrdom");
  kv::ProcessStart s;
  s.program = "/bin/sh";
  s.args = {"-c", std::string(kChromium) + " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                      (home / "chromium").string() + " --dump-dom " + kTestUrl + " > " +
                      (out.path() / "dom").string() + " 2>/dev/null"};
  s.env = std::move(env);
  s.env["HOME"] = home.string();
  RunToEnd(s, 90s);
  return Read(out.path() / "dom");
}

// Chromium with no desktop takes the proxy from the environment.d file; with GNOME it
// follows GNOME's settings. After the restore it goes direct.
TEST(BrowserE2eTest, ChromiumFollowsTheSessionSettings) {
  if (kvtest::IsChild()) {
    kv::CDesktopProxyHandler h;
    ASSERT_TRUE(h.IsPresent());
    ASSERT_TRUE(std::string(std::getenv("KVTEST_TUNE")) == "apply" ? h.Apply() : h.Restore());
    return;
  }
  if (!fs::exists(kChromium) || !fs::exists(kGenerator)) GTEST_SKIP() << "chromium or systemd's generator is missing";
  kvtest::KvRootScope root;
  RecordingProxy proxy;
  ASSERT_TRUE(proxy.ready());
  kvtest::TempDir home("kvcre2e");
  const fs::path config = home.path() / ".config";
  ScopedEnv h("HOME", home.str());
  ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv port("KV_PROXY_PORT", std::to_string(proxy.port()));
  ScopedEnv targets("KV_DESKTOP_TARGETS", "1");
  auto step = [](const char* what) {
    return kvtest::WaitChild(kvtest::SpawnSelf("BrowserE2eTest.ChromiumFollowsTheSessionSettings",
                                               {{"KVTEST_TUNE", what}}),
                             60s);
  };
  const std::map<std::string, std::optional<std::string>> noDesktop = {
      {"XDG_CURRENT_DESKTOP", std::nullopt}, {"DESKTOP_SESSION", std::nullopt}, {"http_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
  ASSERT_EQ(step("apply"), 0);

  auto session = SessionEnvironment(config);
  ASSERT_TRUE(session.count("http_proxy")) << "the generator did not read the environment file";
  auto env = noDesktop;
  for (auto& [k, v] : session) env[k] = v;
  EXPECT_NE(ChromiumDom(home.path(), env).find("through the proxy"), std::string::npos);
  EXPECT_NE(proxy.Requests().find("GET http://kv-test.invalid/"), std::string::npos) << proxy.Requests();

  proxy.Clear();
  auto gnome = noDesktop;
  gnome["XDG_CURRENT_DESKTOP"] = "GNOME";
  EXPECT_NE(ChromiumDom(home.path(), gnome).find("through the proxy"), std::string::npos);
  EXPECT_NE(proxy.Requests().find("GET http://kv-test.invalid/"), std::string::npos) << proxy.Requests();

  ASSERT_EQ(step("restore"), 0);
  EXPECT_FALSE(fs::exists(kv::CDesktopProxyHandler::EnvironmentFile()));
  proxy.Clear();
  session = SessionEnvironment(config);
  EXPECT_EQ(session.count("http_proxy"), 0u);
  env = noDesktop;
  for (auto& [k, v] : session) env[k] = v;
  ChromiumDom(home.path(), env);
  ChromiumDom(home.path(), gnome);
  EXPECT_EQ(proxy.Requests().find("kv-test.invalid"), std::string::npos) << proxy.Requests();
}

}  // namespace

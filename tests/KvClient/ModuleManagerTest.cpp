// The configuration and control module against the service's download point over
// loopback, with the client library's real exports and an injected clock.
#include "Manager/ModuleManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "common/NextBootOperations.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kMinute = 60000;

// The stored files' swap, written here apart from the product's.
std::string Unswap(std::string s) {
  for (char& c : s) {
    auto b = static_cast<unsigned char>(c);
    c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
  }
  return s;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string Config(const kvtest::DownloadPoint& point, const std::string& dumb_proxy = "0.0.0.0",
                   int db_version = 7, bool with_menu_icon = true, const std::string& icon_name = "menu.ico") {
  std::string t =
      "[legacy]\r\n"
      "Authorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
      "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
      "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
      "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"" + dumb_proxy + "\"\r\n"
      "DenialUrl=\"\"\r\nReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"next token\"\r\n"
      "[Miscellaneous]\r\nSpDbUrl=\"" + point.Url("/db.def") + "\"\r\nSpDbVersion=" + std::to_string(db_version) +
      "\r\n[Interaction]\r\n";
  if (with_menu_icon) t += "MenuIcon=\"" + point.Url("/" + icon_name) + "\"\r\n";
  return t;
}

class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!point_.ok()) GTEST_SKIP() << "python3 download point did not start";
    record_.config_url = point_.Url("/cfg.html?id=1");
  }
  // Collects the fetch under way (each step a non-blocking call on this thread).
  void FinishFetches(ModuleManager& m) {
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          m.Configure();
          return !m.IsFetching();
        },
        std::chrono::seconds(30)));
  }
  size_t RequestsFor(const std::string& path) {
    size_t n = 0;
    for (const std::string& r : point_.Requests()) n += r.find("\"path\": \"" + path) != std::string::npos;
    return n;
  }

  kvtest::KvRootScope root_;
  ScopedEnv net_{"KV_NET_STATE", "none"};
  kv::ManualClock clock_{1000000};
  kv::ScopedClock use_clock_{clock_};
  kvtest::DownloadPoint point_;
  ConfigRecord record_;
};

TEST_F(ModuleManagerTest, FailedFetchesBackOffAndASuccessIsStoredSwapped) {
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  const int64_t expected[] = {10, 20, 40, 80, 160, 180, 180};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    m.Configure();
    EXPECT_TRUE(m.IsFetching());
    FinishFetches(m);
    EXPECT_EQ(m.RetryDelayMs(), expected[i] * kMinute);
    EXPECT_EQ(RequestsFor("/cfg.html"), i + 1);
    // Nothing before the delay has passed.
    clock_.Advance(expected[i] * kMinute - 1);
    m.Configure();
    EXPECT_FALSE(m.IsFetching());
    clock_.Advance(1);
  }
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "Cfg.cfg"));

  std::string text = Config(point_);
  point_.Put("cfg.html", text);
  point_.Put("db.def", "-version-|7||\r\n");
  point_.Put("menu.ico", "ICON");
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(m.RetryStartMs(), std::nullopt);
  EXPECT_EQ(m.RetryDelayMs(), 60000);
  EXPECT_EQ(m.LastConfigMs(), static_cast<int64_t>(clock_.MonotonicMs()));
  EXPECT_EQ(Unswap(kvtest::ReadFileText(kv::DataFolder() / "Cfg.cfg")), text);
  EXPECT_EQ(Unswap(kvtest::ReadFileText(kv::DataFolder() / "db.def")), "-version-|7||\r\n");
  EXPECT_EQ(kvtest::ReadFileText(kv::DataFolder() / "menuicon" / "icon"), "ICON");
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "menu.ico"));
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), 7);
  // The token of the service goes back with the next fetch, encoded.
  clock_.Advance(73 * 3600000ll);
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(RequestsFor("/cfg.html?id=1&mu=next%20token"), 1u);
}

TEST_F(ModuleManagerTest, AKeyNameInsideAnEarlierValueDoesNotHideTheKey) {
  // "mu" inside "community" comes before the key "Mu".
  std::string text = Config(point_);
  const std::string exempt = "AuthExempt=\"kelvarion\"";
  ASSERT_NE(text.find(exempt), std::string::npos);
  text.replace(text.find(exempt), exempt.size(), "AuthExempt=\"community.test\"");
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  point_.Put("cfg.html", text);
  point_.Put("db.def", "-version-|7||\r\n");
  point_.Put("menu.ico", "ICON");
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(record_.AuthExempt, "community.test");
  EXPECT_EQ(record_.Mu, "next token");
  EXPECT_EQ(m.RetryStartMs(), std::nullopt);
  EXPECT_EQ(Unswap(kvtest::ReadFileText(kv::DataFolder() / "Cfg.cfg")), text);
}

// A configuration that lacks a key is taken (the key keeps its default) and stored, and
// the database it names follows; one with a malformed value is applied but not stored,
// and nothing follows.
TEST_F(ModuleManagerTest, AnIncompleteConfigurationIsTakenAMalformedOneIsNot) {
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  const std::string incomplete = Config(point_, "10.1.1.1", 7, /*with_menu_icon=*/false);
  point_.Put("cfg.html", incomplete);
  point_.Script("{\"/db.def\": [\"500\"]}");
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(record_.DumbProxy, "10.1.1.1");
  EXPECT_EQ(m.RetryStartMs(), std::nullopt);
  EXPECT_EQ(Unswap(kvtest::ReadFileText(kv::DataFolder() / "Cfg.cfg")), incomplete);
  EXPECT_EQ(RequestsFor("/db.def"), 1u);

  fs::remove(kv::DataFolder() / "Cfg.cfg");
  std::string malformed = Config(point_, "10.2.2.2", 8, false);
  malformed.replace(malformed.find("Port=3128"), 9, "Port=none");
  point_.Put("cfg.html", malformed);
  clock_.Advance(73 * 3600000ll);
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(record_.DumbProxy, "10.2.2.2");
  EXPECT_EQ(m.RetryDelayMs(), 10 * kMinute);
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "Cfg.cfg"));
  EXPECT_EQ(RequestsFor("/db.def"), 1u);
}

TEST_F(ModuleManagerTest, SpywareDatabaseVersionMovesOnlyAfterItsDownload) {
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), -1);
  point_.Put("cfg.html", Config(point_));
  point_.Put("menu.ico", "ICON");
  point_.Script("{\"/db.def\": [\"500\"]}");
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(RequestsFor("/db.def"), 1u);
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), -1);
  EXPECT_FALSE(fs::exists(kv::DataFolder() / "db.def"));
  // Not again on the next passes; again after the next successful configuration.
  for (int i = 0; i < 5; ++i) m.Poll();
  EXPECT_EQ(RequestsFor("/db.def"), 1u);
  point_.Put("db.def", "DB");
  clock_.Advance(73 * 3600000ll);
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(RequestsFor("/db.def"), 2u);
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), 7);
  EXPECT_EQ(Unswap(kvtest::ReadFileText(kv::DataFolder() / "db.def")), "DB");
  // The version is kept beside the database, in this user's data folder; nothing of it
  // goes to the registry that other users share.
  EXPECT_EQ(ModuleManager::LocalSpDbVersionFile(), kv::DataFolder() / "db.def.version");
  EXPECT_EQ(kvtest::ReadFileText(ModuleManager::LocalSpDbVersionFile()), "7\n");
  EXPECT_FALSE(kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kv::ProductKeyPath() + "\\Spyware").ok());
  // The same version is not fetched again.
  clock_.Advance(73 * 3600000ll);
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(RequestsFor("/db.def"), 2u);
  // A database that is gone has no version: the next configuration fetches it again.
  fs::remove(kv::DataFolder() / "db.def");
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), -1);
  record_.local_spdb_version = ModuleManager::ReadLocalSpDbVersion();  // as the next start reads it
  clock_.Advance(73 * 3600000ll);
  m.Configure();
  FinishFetches(m);
  EXPECT_EQ(RequestsFor("/db.def"), 3u);
  EXPECT_EQ(ModuleManager::ReadLocalSpDbVersion(), 7);
}

// A hostile configuration server names the product's own files as its menu icon: the
// icon goes to the icon's own place only; nothing else of the data folder or of the
// home changes, and nothing is left for the next boot.
TEST_F(ModuleManagerTest, TheServerNeverNamesTheMenuIconsFile) {
  const fs::path home = root_.path() / "home";
  ScopedEnv home_env("HOME", home.c_str());
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "the user's shell";
  std::ofstream(home / "thesis.txt") << "four years of work";
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  point_.Put("cfg.html", Config(point_, "0.0.0.0", 7, true, "icon"));
  point_.Put("db.def", "-version-|7||\r\n");
  point_.Put("icon", "ICON");
  m.Configure();
  FinishFetches(m);
  ASSERT_TRUE(fs::exists(kv::DataFolder() / "db.def"));
  std::ofstream(kv::DataFolder() / "urlcache.db") << "the cache";
  // Every file of the data folder and the home but the configuration the server sends
  // and the icon.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const fs::path& top : {kv::DataFolder(), home})
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file() && e.path() != kv::DataFolder() / "Cfg.cfg" &&
            e.path() != kv::DataFolder() / "menuicon" / "icon")
          files[e.path().string()] = kvtest::ReadFileText(e.path());
    return files;
  };
  const auto before = snapshot();
  const std::string payload = "[rename]\r\nNUL=" + (home / "thesis.txt").string() + "\r\n" + (home / ".bashrc").string() +
                              "=" + (kv::DataFolder() / "payload").string() + "\r\n";
  const char* names[] = {"w.ini", "db.def", "Cfg.cfg", "urlcache.db", "sp_removed.dat", "removed.dat", "icon"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    point_.Put(name, payload);
    point_.Put("cfg.html", Config(point_, "0.0.0.0", 7, true, name));
    const size_t seen = RequestsFor(std::string("/") + name);
    fs::remove(kv::DataFolder() / "menuicon" / "icon");  // fetched whole, not on its date
    clock_.Advance(73 * 3600000ll);
    m.Configure();
    FinishFetches(m);
    EXPECT_EQ(RequestsFor(std::string("/") + name), seen + 1);
    EXPECT_EQ(m.MenuIconFile(), std::string("menuicon/icon"));
    EXPECT_EQ(kvtest::ReadFileText(kv::DataFolder() / "menuicon" / "icon"), payload);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(kv::NextBootOperations::RenameListFile()));
    fs::remove(point_.Root() / name);
  }
  // A missing icon is fetched again by the periodic check, to the same place.
  fs::remove(kv::DataFolder() / "menuicon" / "icon");
  point_.Put("icon", "ICON");
  clock_.Advance(ModuleManager::kIconCheckMs);
  m.Poll();
  FinishFetches(m);
  EXPECT_EQ(kvtest::ReadFileText(kv::DataFolder() / "menuicon" / "icon"), "ICON");
}

TEST_F(ModuleManagerTest, PollNeverWaitsForTheService) {
  ScopedEnv net("KV_NET_STATE", "lan");
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  point_.Script("{\"/cfg.html\": [\"hang\"]}");
  m.Poll();  // stale configuration and the network up: the fetch starts
  ASSERT_TRUE(m.IsFetching());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return RequestsFor("/cfg.html") == 1; }, std::chrono::seconds(10)));
  // Every pass returns while the server holds the answer back.
  for (int i = 0; i < 200; ++i) {
    m.Poll();
    m.Configure();
  }
  EXPECT_TRUE(m.IsFetching());
  EXPECT_EQ(RequestsFor("/cfg.html"), 1u);
}

TEST_F(ModuleManagerTest, NoNetworkNoFetch) {
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  for (int i = 0; i < 5; ++i) m.Poll();
  EXPECT_FALSE(m.IsFetching());
  ScopedEnv net("KV_NET_STATE", "lan");
  m.Poll();
  EXPECT_TRUE(m.IsFetching());
  FinishFetches(m);
}

TEST_F(ModuleManagerTest, PassThroughEventFollowsTheSettings) {
  ModuleManager m(ClientLibrary::Get(), record_);
  auto kv6199 = kv::NamedEvent::Open(ModuleManager::kPassThroughEvent);
  auto kv6198 = kv::NamedEvent::Open(ModuleManager::kProxyEvent);
  ASSERT_TRUE(kv6199 && kv6198);
  auto is_set = [](kv::NamedEvent& e) { return e.Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled; };
  EXPECT_TRUE(is_set(*kv6199)) << "created set";
  struct Case {
    const char* name;
    int32_t port;
    const char* address;
    bool set;
  };
  const Case cases[] = {
      {"server configured", 3126, "10.0.0.3", true},
      {"port 0", 0, "10.0.0.3", false},
      {"address 0.0.0.0", 3126, "0.0.0.0", false},
      {"configured again", 3126, "192.168.1.9", true},
      {"unparsable address", 3126, "proxy.example", false},
      {"empty address", 3126, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)kv6198->Reset();
    record_.DumbPort = c.port;
    record_.DumbProxy = c.address;
    m.SignalEvents();
    EXPECT_EQ(is_set(*kv6199), c.set);
    EXPECT_TRUE(is_set(*kv6198));
  }
}

TEST(ModuleManagerEvents, ControlEventsFromAnotherProcess) {
  if (kvtest::IsChild()) {
    auto e = kv::NamedEvent::Open(getenv("KVTEST_EVENT"));
    if (!e || e->Set()) _exit(3);
    _exit(0);
  }
  kvtest::KvRootScope root_;
  ScopedEnv net("KV_NET_STATE", "none");
  ConfigRecord record_;
  record_.mode = ConfigRecord::kModeStoredOnly;
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  EXPECT_FALSE(record_.settings.AdsRemoval);
  {
    auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kv::ProductKeyPath());
    ASSERT_TRUE(key);
    ASSERT_FALSE(key->SetDword("AdsRemoval", 1));
    ASSERT_FALSE(key->SetDword("Refresh", 4));
    ASSERT_FALSE(key->SetString("RefreshUrl", "http://www.example.test/page"));
  }
  const std::string filter = "ModuleManagerEvents.ControlEventsFromAnotherProcess";
  for (const char* name : {ModuleManager::kParametersChangedEvent, ModuleManager::kHandsOffEvent}) {
    int pid = kvtest::SpawnSelf(filter, {{"KVTEST_EVENT", name}, {"KV_ROOT", root_.str()}});
    ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(20)), 0) << name;
  }
  EXPECT_FALSE(m.ShouldExit());
  m.Poll();
  EXPECT_TRUE(record_.settings.AdsRemoval) << "settings reloaded";
  EXPECT_EQ(Log::Get().HandsOff().Find("http://www.example.test/page/"), 4u);
  int pid = kvtest::SpawnSelf(filter, {{"KVTEST_EVENT", ModuleManager::kExitEvent}, {"KV_ROOT", root_.str()}});
  ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(m.ShouldExit());
}

// Watched, the events are read only after the watcher saw one set; what another
// process sets is still handled by the next passes.
TEST(ModuleManagerEvents, WatchedControlEventsFromAnotherProcess) {
  kvtest::KvRootScope root_;
  ScopedEnv net("KV_NET_STATE", "none");
  ConfigRecord record_;
  record_.mode = ConfigRecord::kModeStoredOnly;
  ModuleManager m(ClientLibrary::Get(), record_);
  m.Init();
  m.WatchForWakeUps();
  {
    auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kv::ProductKeyPath());
    ASSERT_TRUE(key);
    ASSERT_FALSE(key->SetDword("AdsRemoval", 1));
  }
  // Passes as the engine runs them: each ends in a wait on the manager's descriptors.
  const auto run_passes_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::vector<kv::net::PollEntry> waits;
      m.AddWaits(waits);
      (void)kv::net::Poll(waits, std::chrono::milliseconds(100));
      m.Poll();
    }
    return done();
  };
  EXPECT_FALSE(m.ShouldExit());
  // The child of ControlEventsFromAnotherProcess sets the event it is given.
  const std::string filter = "ModuleManagerEvents.ControlEventsFromAnotherProcess";
  int pid = kvtest::SpawnSelf(filter, {{"KVTEST_EVENT", ModuleManager::kParametersChangedEvent}, {"KV_ROOT", root_.str()}});
  ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(run_passes_until([&] { return record_.settings.AdsRemoval; })) << "settings reloaded";
  EXPECT_FALSE(m.ShouldExit());
  pid = kvtest::SpawnSelf(filter, {{"KVTEST_EVENT", ModuleManager::kExitEvent}, {"KV_ROOT", root_.str()}});
  ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(20)), 0);
  EXPECT_TRUE(run_passes_until([&] { return m.ShouldExit(); }));
  EXPECT_TRUE(m.ShouldExit()) << "stays seen";
}

TEST(ModuleManagerScript, AdProbableIsClampedAndQuoted) {
  kvtest::KvRootScope root;
  EXPECT_EQ(Cfg::AdProbable("page", "url"), 0) << "no script host";
  ASSERT_TRUE(StartMsHtmlConfig());
  std::string page =
      "<script>function AdProbable(p, u) { document.all.item('r').value = u == 'big' ? 250 : p.length; }</script>"
      "<RESULT_I_1 id=\"r\" value=\"0\">";
  std::ofstream(kv::DataFolder() / "ads.html", std::ios::binary) << page;
  ASSERT_NE(readLocal(false, "ads.html"), 0u);
  EXPECT_EQ(Cfg::AdProbable("four", "x"), 4);
  EXPECT_EQ(Cfg::AdProbable("\");document.all.item('r').value=99;//", "x"), 37);
  EXPECT_EQ(Cfg::AdProbable("p", "big"), 100);
  StopMsHtmlConfig();
}

TEST(ModuleManagerProcess, ProxyRunsWhileTheServiceHoldsItsAnswerAndEndsOnExit) {
  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  point.Script("{\"/cfg.html\": [\"hang\"]}");
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = point.Url("/cfg.html?id=1");
  o.env["KV_NET_STATE"] = "lan";
  ASSERT_EQ(proxy.Start(o), "");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !point.Requests().empty(); }, std::chrono::seconds(20)));
  // Settings saved by the user interface: the proxy reloads them while the fetch waits.
  ASSERT_FALSE(proxy.SetEvent(ModuleManager::kParametersChangedEvent));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return proxy.LogText().find("CheckChangedParameters II") != std::string::npos; },
                                std::chrono::seconds(10)))
      << proxy.LogText();
  // The exit event of another process ends it long before the fetch's own 20 s.
  EXPECT_EQ(proxy.Stop(std::chrono::seconds(8)), std::optional<int>(0));
}

}  // namespace

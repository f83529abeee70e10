#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KvUi/settings/tuner/CDesktopProxyHandler.h"
#include "KvUi/settings/tuner/CFirefoxHandler.h"
#include "KvUi/settings/tuner/CNetscapeHandlers.h"
#include "KvUi/settings/tuner/CTunerGroup.h"
#include "KvUi/settings/tuner/MozillaPrefs.h"
#include "common/NextBootOperations.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::RegistryHive;
using kv::RegistryKey;
using kvtest::ScopedEnv;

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

void SetString(RegistryHive hive, const std::string& path, const std::string& name, const std::string& value) {
  auto key = RegistryKey::Create(hive, path);
  ASSERT_TRUE(key.ok()) << path;
  ASSERT_FALSE(key->SetString(name, value));
}

const std::string kPrefs =
    "// Mozilla User Preferences\r\n"
    "user_pref(\"browser.startup.page\", 1);\r\n"
    "user_pref(\"network.proxy.type\", 0);\r\n";

// A process of its own holding a lock on the file, as a running browser holds
// ".parentlock"; ends when the object goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    kv::ProcessStart start;
    start.program = "/usr/bin/python3";
    start.args = {"-c",
                  "import fcntl,sys,time\n"
                  "f=open(sys.argv[1],'w'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
                  "open(sys.argv[1]+'.held','w').close(); time.sleep(60)",
                  file.string()};
    auto p = kv::Process::Start(start);
    if (p) process_ = std::make_unique<kv::Process>(std::move(*p));
    fs::path held = file;
    held += ".held";
    kvtest::WaitUntil([&] { return fs::exists(held); }, 10s);
  }
  ~LockHolder() {
    if (process_) process_->Terminate(1, 0ms);
  }

 private:
  std::unique_ptr<kv::Process> process_;
};

// Apply appends the three lines after keeping a copy; restore puts the proxy prefs back
// as the copy had them and keeps every other change made since.
TEST(MozillaPrefsTest, ApplyAndRestoreKeepLaterChanges) {
  kvtest::TempDir dir("kvprefs");
  const fs::path prefs = dir.path() / "prefs.js", kvr = dir.path() / "prefs.kvr";
  Write(prefs, kPrefs);
  EXPECT_EQ(kv::ApplyProxyPrefs(dir.path(), 6198), kv::PrefsEdit::kApplied);
  EXPECT_EQ(Read(kvr), kPrefs);
  EXPECT_EQ(Read(prefs), kPrefs + kv::ProxyPrefLines(6198));
  EXPECT_NE(Read(prefs).find("user_pref(\"network.proxy.http_port\", 6198);\r\n"), std::string::npos);
  // A second apply finds the copy and leaves the file.
  EXPECT_EQ(kv::ApplyProxyPrefs(dir.path(), 7000), kv::PrefsEdit::kSkipped);
  EXPECT_EQ(Read(prefs), kPrefs + kv::ProxyPrefLines(6198));
  // The browser rewrites the file with a new preference of the user's.
  const std::string later = "user_pref(\"browser.startup.page\", 3);\nuser_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                            "user_pref(\"network.proxy.http_port\", 6198);\nuser_pref(\"network.proxy.type\", 1);\n"
                            "user_pref(\"zoom.level\", 2);\n";
  Write(prefs, later);
  EXPECT_TRUE(kv::RestoreProxyPrefs(dir.path()));
  EXPECT_EQ(Read(prefs), "user_pref(\"browser.startup.page\", 3);\nuser_pref(\"zoom.level\", 2);\n"
                         "user_pref(\"network.proxy.type\", 0);\r\n");
  EXPECT_FALSE(fs::exists(kvr));
  EXPECT_FALSE(kv::RestoreProxyPrefs(dir.path()));  // only with both files
}

TEST(MozillaPrefsTest, WhatIsLeftAlone) {
  kvtest::TempDir dir("kvprefs");
  const fs::path prefs = dir.path() / "prefs.js", kvr = dir.path() / "prefs.kvr";
  // No prefs.js: nothing is made.
  EXPECT_EQ(kv::ApplyProxyPrefs(dir.path(), 6198), kv::PrefsEdit::kSkipped);
  EXPECT_FALSE(fs::exists(prefs));
  // A copy already beside it: the apply does not touch either.
  Write(prefs, kPrefs);
  Write(kvr, "old copy\n");
  EXPECT_EQ(kv::ApplyProxyPrefs(dir.path(), 6198), kv::PrefsEdit::kSkipped);
  EXPECT_EQ(Read(prefs), kPrefs);
  EXPECT_EQ(Read(kvr), "old copy\n");
  fs::remove(kvr);
  // A browser that holds the profile: its lock on .parentlock, or a "lock" link to a
  // live process. A link to a process that is gone does not count.
  {
    LockHolder holder(dir.path() / ".parentlock");
    EXPECT_TRUE(kv::IsProfileInUse(dir.path()));
    EXPECT_EQ(kv::ApplyProxyPrefs(dir.path(), 6198), kv::PrefsEdit::kInUse);
    EXPECT_EQ(Read(prefs), kPrefs);
    EXPECT_FALSE(fs::exists(kvr));
  }
  EXPECT_FALSE(kv::IsProfileInUse(dir.path()));
  fs::create_symlink("127.0.0.1:+" + std::to_string(getpid()), dir.path() / "lock");
  EXPECT_TRUE(kv::IsProfileInUse(dir.path()));
  fs::remove(dir.path() / "lock");
  fs::create_symlink("127.0.0.1:+2147483646", dir.path() / "lock");
  EXPECT_FALSE(kv::IsProfileInUse(dir.path()));
  EXPECT_EQ(kv::ProfileFolder("/x/y "), fs::path("/x/y"));
}

TEST(NetscapeTunerTest, ProfilesInRegistryDat) {
  struct Row {
    std::string bytes;
    std::string own;
    std::vector<std::string> profiles;
  } const rows[] = {
      // The file's own folder, found whatever its case, cut from the original bytes.
      {std::string("\0\0hdr\0/Home/U/Mozilla/Profiles/default/ab12.SLT\0\0", 48), "/home/u/mozilla",
       {"/Home/U/Mozilla/Profiles/default/ab12.SLT"}},
      // "YES" and a separator, then up to ".slt" (lower case too).
      {std::string("ProfileLoc\0yes\0/data/p/x9.slt\0more", 34), "/elsewhere", {"/data/p/x9.slt"}},
      // Two profiles, one named twice: each once.
      {"/r/a.slt /r/b.slt YES /r/a.slt", "/r", {"/r/a.slt", "/r/b.slt"}},
      // No ".slt" after the folder: nothing.
      {"/r/profile-without-suffix", "/r", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.own);
    EXPECT_EQ(kv::CMozillaHandler::ProfilesInRegistryDat(r.bytes, r.own), r.profiles);
  }
  // Only the first 5000 bytes are read.
  std::string big(5000, ' ');
  EXPECT_TRUE(kv::CMozillaHandler::ProfilesInRegistryDat(big + "/r/late.slt", "/r").empty());
  for (auto [v, known] : {std::pair{"6.0", true}, {"6.01", true}, {"6.1", true}, {"6.15", false}, {"6.2.3", true},
                          {"7.0", true}, {"7.02", true}, {"7.1", false}, {"5.0", false}, {"", false}}) {
    EXPECT_EQ(kv::CMozillaHandler::IsKnownVersion(v), known) << v;
  }
}

// Navigator 4's profiles come from three sources; each is edited once. Without any,
// "#500" is reported and the apply still succeeds.
TEST(NetscapeTunerTest, Navigator4ProfileSources) {
  kvtest::KvRootScope root;
  kvtest::TempDir dir("kvns4");
  const fs::path p = dir.path();
  SetString(RegistryHive::LocalMachine, kv::kNavigatorKey, "CurrentVersion", "4.7 (en)");
  {
    kv::CNetscape4Handler none;
    EXPECT_TRUE(none.IsPresent());
    EXPECT_EQ(none.VersionCaption(), "Netscape Navigator 4.7 (en)");
    EXPECT_TRUE(none.Apply());
    EXPECT_EQ(none.Messages(), "#500");
  }
  const std::string nav = kv::kNavigatorKey;
  SetString(RegistryHive::LocalMachine, nav + "\\Users\\alice", "DirRoot", (p / "alice").string() + " ");
  SetString(RegistryHive::CurrentUser, nav + "\\biff\\users\\bob\\servers\\pop.example", "popstatePath",
            (p / "bob" / "Mail" / "popstate.dat").string());
  SetString(RegistryHive::LocalMachine, nav + "\\4.7 (en)\\Main", "Install Directory", (p / "Program").string());
  for (const char* who : {"alice", "bob", "Users/carol", "Users/dave"}) Write(p / who / "prefs.js", kPrefs);
  fs::create_directories(p / "Program");
  kv::CNetscape4Handler h;
  auto folders = h.ProfileFolders();
  EXPECT_EQ(folders.size(), 4u);
  EXPECT_TRUE(h.Apply());
  EXPECT_EQ(h.Messages(), "");
  for (const char* who : {"alice", "bob", "Users/carol", "Users/dave"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(Read(p / who / "prefs.js"), kPrefs + kv::ProxyPrefLines(6198));
  }
  EXPECT_TRUE(h.Restore());
  for (const char* who : {"alice", "bob", "Users/carol", "Users/dave"}) {
    EXPECT_EQ(Read(p / who / "prefs.js"), kPrefs) << who;
    EXPECT_FALSE(fs::exists(p / who / "prefs.kvr")) << who;
  }
}

// Netscape 6/7: the profiles named by registry.dat under the user's AppData (Windows
// 2000 and XP) and under each user of the Windows folder's "Profiles".
TEST(NetscapeTunerTest, MozillaProfilesFromRegistryDat) {
  kvtest::KvRootScope root;
  kvtest::TempDir dir("kvmoz");
  ScopedEnv windows("KV_WINDOWS_VERSION", "xp");
  const fs::path appData = dir.path() / "AppData";
  SetString(RegistryHive::LocalMachine, kv::kNetscape6Key, "CurrentVersion", "7.02");
  SetString(RegistryHive::CurrentUser, kv::kShellFoldersKey, "AppData", appData.string());
  const fs::path mine = appData / "Mozilla" / "Profiles" / "default" / "k1.slt";
  Write(appData / "Mozilla" / "registry.dat", std::string("\0\0", 2) + (appData / "Mozilla").string() +
                                                  "/Profiles/default/k1.slt" + std::string("\0", 1));
  const fs::path other = kv::NextBootOperations::WindowsFolder() / "Profiles" / "eve";
  const fs::path theirs = dir.path() / "eve-profile" / "z.SLT";
  Write(other / "Application Data" / "Mozilla" / "registry.dat",
        std::string("directory\0YES\0", 14) + theirs.string() + std::string("\0", 1));
  Write(mine / "prefs.js", kPrefs);
  Write(theirs / "prefs.js", kPrefs);
  kv::CMozillaHandler h;
  EXPECT_EQ(h.VersionCaption(), "Netscape 7.02");
  EXPECT_EQ(h.ProfileFolders(), (std::vector<fs::path>{mine, theirs}));
  EXPECT_TRUE(h.Apply());
  EXPECT_EQ(Read(mine / "prefs.js"), kPrefs + kv::ProxyPrefLines(6198));
  EXPECT_EQ(Read(theirs / "prefs.js"), kPrefs + kv::ProxyPrefLines(6198));
  EXPECT_TRUE(h.Restore());
  EXPECT_EQ(Read(mine / "prefs.js"), kPrefs);
  fs::remove_all(dir.path() / "AppData");
  fs::remove_all(kv::NextBootOperations::WindowsFolder());
  kv::CMozillaHandler none;
  EXPECT_TRUE(none.Apply());
  EXPECT_EQ(none.Messages(), "#600");
}

TEST(FirefoxTunerTest, ProfilesIniAndTheDesktopSwitch) {
  const fs::path root = "/h/.mozilla/firefox";
  const std::string ini =
      "[Install4F96D1932A9F858E]\nDefault=abc.default-esr\n\n"
      "[Profile1]\nName=other\nIsRelative=0\nPath=/srv/profiles/other\n\n"
      "[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\nPath=abc.default-esr\r\nDefault=1\r\n\n"
      "[General]\nStartWithLastProfile=1\nVersion=2\n";
  EXPECT_EQ(kv::CFirefoxHandler::ParseProfilesIni(ini, root),
            (std::vector<fs::path>{"/srv/profiles/other", root / "abc.default-esr"}));
  EXPECT_TRUE(kv::CFirefoxHandler::ParseProfilesIni("[General]\nPath=x\n", root).empty());

  kvtest::KvRootScope kvroot;
  kvtest::TempDir home("kvffhome");
  ScopedEnv h("HOME", home.path().string());
  const fs::path profile = home.path() / ".mozilla" / "firefox" / "p.default";
  Write(home.path() / ".mozilla" / "firefox" / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=p.default\n");
  Write(profile / "compatibility.ini", "[Compatibility]\nLastVersion=115.5.0_20231120000000/20231120000000\n");
  Write(profile / "prefs.js", kPrefs);
  {
    ScopedEnv off("KV_DESKTOP_TARGETS", "0");
    kv::CFirefoxHandler h0;
    EXPECT_FALSE(h0.IsPresent());
    kv::CTunerGroup group;
    EXPECT_TRUE(group.ApplyHandlers());
    EXPECT_EQ(Read(profile / "prefs.js"), kPrefs);
  }
  ScopedEnv on("KV_DESKTOP_TARGETS", "1");
  kv::CFirefoxHandler h1;
  ASSERT_TRUE(h1.IsPresent());
  EXPECT_EQ(h1.VersionCaption(), "Firefox 115.5.0");
  {
    // While a Firefox holds the profile: "#301", and prefs.js is left.
    LockHolder holder(profile / ".parentlock");
    EXPECT_TRUE(h1.Apply());
    EXPECT_EQ(h1.Messages(), "#301");
    EXPECT_EQ(Read(profile / "prefs.js"), kPrefs);
  }
  // Current Firefox keeps its profiles in the configuration folder: both are tuned.
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  const fs::path current = home.path() / "config" / "mozilla" / "firefox" / "q.default";
  Write(home.path() / "config" / "mozilla" / "firefox" / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=q.default\n");
  Write(current / "prefs.js", kPrefs);
  kv::CFirefoxHandler h2;
  EXPECT_TRUE(h2.Apply());
  EXPECT_EQ(h2.Messages(), "");
  EXPECT_EQ(Read(profile / "prefs.js"), kPrefs + kv::ProxyPrefLines(6198));
  EXPECT_EQ(Read(current / "prefs.js"), kPrefs + kv::ProxyPrefLines(6198));
  {
    // What was changed goes back whatever the switch says now; nothing new is changed.
    ScopedEnv off("KV_DESKTOP_TARGETS", "0");
    kv::CFirefoxHandler h3;
    ASSERT_TRUE(h3.IsPresent());
    EXPECT_TRUE(h3.Restore());
    EXPECT_EQ(Read(profile / "prefs.js"), kPrefs);
    EXPECT_EQ(Read(current / "prefs.js"), kPrefs);
    kv::CFirefoxHandler h4;
    EXPECT_FALSE(h4.IsPresent());
    EXPECT_TRUE(h3.Apply());
    EXPECT_EQ(Read(profile / "prefs.js"), kPrefs);
  }
}

// `gsettings` with the test's environment; its output without the line end.
std::string Gsettings(const std::string& args) {
  std::string out;
  if (FILE* f = ::popen(("timeout 20 gsettings " + args + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Apply and restore each run in a process of their own, as the program and a later one
// would; GNOME's settings go to the keyfile backend in the test's own config folder.
TEST(DesktopTunerTest, EnvironmentFileAndGnomeSettingsRoundTrip) {
  if (kvtest::IsChild()) {
    kv::CDesktopProxyHandler h;
    ASSERT_TRUE(h.IsPresent());
    const std::string step = std::getenv("KVTEST_TUNE");
    ASSERT_TRUE(step == "apply" ? h.Apply() : h.Restore());
    EXPECT_EQ(h.Messages(), "");
    return;
  }
  kvtest::KvRootScope root;
  kvtest::TempDir home("kvdesk");
  ScopedEnv h("HOME", home.str());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").string());
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv targets("KV_DESKTOP_TARGETS", "1");
  if (Gsettings("get org.gnome.system.proxy mode") != "'none'") GTEST_SKIP() << "GNOME's proxy schema is not installed";
  Gsettings("set org.gnome.system.proxy ignore-hosts \"['corp.example']\"");
  auto run = [](const char* step) {
    return kvtest::WaitChild(kvtest::SpawnSelf("DesktopTunerTest.EnvironmentFileAndGnomeSettingsRoundTrip",
                                               {{"KVTEST_TUNE", step}}),
                             60s);
  };
  ASSERT_EQ(run("apply"), 0);
  const fs::path file = kv::CDesktopProxyHandler::EnvironmentFile();
  EXPECT_EQ(file, home.path() / ".config" / "environment.d" / "60-tolvenmarkgate_accel-proxy.conf");
  EXPECT_EQ(Read(file), "http_proxy=http://127.0.0.1:6198/\nHTTP_PROXY=http://127.0.0.1:6198/\n"
                        "no_proxy=update.antivirus.example.invalid,download.antivirus.example.invalid,"
                        "support.antivirus.example.invalid,localhost,127.0.0.0/8,::1\n");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy mode"), "'manual'");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy.http host"), "'127.0.0.1'");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy.http port"), "6198");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy ignore-hosts"),
            "['update.antivirus.example.invalid', 'download.antivirus.example.invalid', "
            "'support.antivirus.example.invalid', 'localhost', '127.0.0.0/8', '::1']");
  // The user picks another port meanwhile: that one stays. The restore runs with the
  // desktop targets switched off: what was recorded goes back all the same.
  Gsettings("set org.gnome.system.proxy.http port 3128");
  ScopedEnv off("KV_DESKTOP_TARGETS", "0");
  ASSERT_EQ(run("restore"), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy mode"), "'none'");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy.http host"), "''");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy.http port"), "3128");
  EXPECT_EQ(Gsettings("get org.gnome.system.proxy ignore-hosts"), "['corp.example']");
  const std::string product = "SOFTWARE\\tolvenmarkgate_accel";
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::CurrentUser, product + "\\OldValues\\Desktop").ok());
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::CurrentUser, product + "\\NewValues\\Desktop").ok());
}

}  // namespace

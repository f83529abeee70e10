#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "KvUi/settings/tuner/CDesktopProxyHandler.h"
#include "KvUi/settings/tuner/CTunerGroup.h"
#include "KvUi/settings/tuner/ConnectionsBlob.h"
#include "KvUi/settings/tuner/DialupSettings.h"
#include "KvUi/settings/tuner/TunerDrivers.h"
#include "KvUi/settings/tuner/TunerRecords.h"
#include "KvUi/settings/tuner/TunerSystem.h"
#include "KvUi/shell/PromptService.h"
#include "platform/Process.h"
#include "tests/settings/RegistryDump.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kv::RegistryHive;
using kv::RegistryKey;

const std::string kProduct = "SOFTWARE\\tolvenmarkgate_accel";
const std::string kSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

using kvtest::ScopedEnv;

// Counts the boxes; every box is answered "ok".
class BoxRecorder {
 public:
  // The answer script is empty, so every prompt reaches the unexpected handler. The handler logs
  // the prompt as "id:style" and answers Ok. The previous service is put back by the destructor,
  // so a recorder must not outlive a later one.
  BoxRecorder() : service_(*kv::PromptAnswers::Parse("")) {
    service_.SetUnexpectedHandler([this](const kv::Prompt& p) {
      boxes.push_back(p.id + ":" + std::to_string(p.style));
      return kv::PromptAnswer::kOk;
    });
    previous_ = kv::InstallPromptService(&service_);
  }
  ~BoxRecorder() { kv::InstallPromptService(previous_); }
  std::vector<std::string> boxes;

 private:
  kv::ScriptedPromptService service_;
  kv::PromptService* previous_ = nullptr;
};

std::string Hex(const std::string& bytes) { return kvtest::HexBytes(bytes); }

// Registry names compare without case, so the product key is matched case-insensitively. An empty
// prefix always matches.
bool StartsWithNoCase(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && strncasecmp(s.c_str(), p.c_str(), p.size()) == 0;
}

// Every key and typed value of a hive, bytes exact; the product key is left out.
void DumpKey(RegistryHive hive, const std::string& path, const std::string& tag, std::map<std::string, std::string>& out) {
  // The filter drops every path under the product key, whether it sits at a hive's root or under
  // ".DEFAULT\". That way the tuner's own records never count in a before and after comparison.
  kvtest::DumpRegistryKey(hive, path, tag, out, [](const std::string& p) {
    return StartsWithNoCase(p, kProduct) || StartsWithNoCase(p, ".DEFAULT\\" + kProduct);
  });
}

std::vector<std::string> Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  return kvtest::DiffDumps(a, b);
}

// Keys of the returned map are tagged paths of the form "HKCU\path : value name". Values are the
// type and the hex bytes, as in "4 01000000" for a DWORD of 1.
std::map<std::string, std::string> Dump() {
  std::map<std::string, std::string> out;
  DumpKey(RegistryHive::LocalMachine, "", "HKLM\\", out);
  DumpKey(RegistryHive::CurrentUser, "", "HKCU\\", out);
  DumpKey(RegistryHive::Users, "", "HKU\\", out);
  return out;
}

// Returns the helper's exit code, or -1 if it cannot be started, runs past 20 s, or gives no exit
// code.
int RunSeed(const std::vector<std::string>& args) {
  kv::ProcessStart start;
  start.program = KV_BINARY_DIR "/bin/kvseedwin";
  start.args = args;
  auto p = kv::Process::Start(start);
  if (!p.ok()) return -1;
  if (p->Wait(20s) != kv::WaitResult::kExited) return -1;
  return p->ExitCode().value_or(-1);
}

// Each case seeds the registry, optionally plants existing proxy, connection and TCP values, and
// installs, optionally twice and with the FTP and single-value steps. It checks the values
// written, then uninstalls and requires every hive to match the snapshot taken before install,
// byte for byte.
TEST(TunerTest, GoldenRoundTrip) {
  struct Case {
    const char* name;
    const char* windows;
    // The ras string lists connections separated by ";", each written as name|x|y.
    const char* user;  // "" for the login name
    const char* ras;
    bool plantValues;
    bool ftp;
    bool twice;
    bool singles;
  } const cases[] = {
      {"xp, values absent", "xp", "", "", false, false, false, false},
      {"xp, values present, dial-up entries, single settings", "xp", "", "Home|a|x;JUNO net|b|y;Work|c|connected", true,
       false, false, true},
      {"xp, FTP", "xp", "", "", true, true, false, false},
      {".DEFAULT", "xp", ".DEFAULT", "Home|a|x", true, false, false, true},
      {"applied twice", "xp", "", "Home|a|x", true, true, true, true},
      {"2000", "2000", "", "Dial|a|x", true, false, false, false},
      {"98 with TCP/IP", "98", "", "", true, false, false, true},
      {"nt4", "nt4", "", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    ScopedEnv win("KV_WINDOWS_VERSION", c.windows);
    ScopedEnv ras("KV_RAS_CONNECTIONS", c.ras);
    kv::SetTunerUserName(c.user);
    BoxRecorder boxes;
    ASSERT_EQ(RunSeed({"--default-user"}), 0);
    // The ".DEFAULT" user is written under HKEY_USERS\.DEFAULT; any other user goes to
    // HKEY_CURRENT_USER with no prefix.
    const std::string prefix = std::string(c.user) == ".DEFAULT" ? ".DEFAULT\\" : "";
    const RegistryHive hive = prefix.empty() ? RegistryHive::CurrentUser : RegistryHive::Users;
    if (c.plantValues) {
      auto s = *RegistryKey::Create(hive, prefix + kSettings);
      s.SetString("ProxyServer", "http=old.example:8080");
      s.SetString("AutoConfigURL", "http://pac.example/proxy.pac");
      s.SetDword("MaxConnectionsPerServer", 4);
      s.SetString("User Agent", "kept");
      auto conn = *RegistryKey::Create(hive, prefix + kSettings + "\\Connections");
      // The literal contains NUL bytes, so its length of 12 is given explicitly.
      conn.SetValue("Office", kv::REG_BINARY, std::string("\x3c\0\0\0\x07\0\0\0\x01\0\0\0", 12));
      conn.SetValue("SavedLegacySettings", kv::REG_BINARY, "legacy");
      RegistryKey::Create(hive, prefix + "RemoteAccess\\Addresses")->SetValue("Office", kv::REG_BINARY, "x");
      RegistryKey::Create(hive, prefix + "Software\\Microsoft\\Internet Explorer\\Main")->SetString("Play_Animations", "yes");
      RegistryKey::Create(RegistryHive::LocalMachine, kv::kMstcpKey)->SetString("DefaultRcvWindow", "4096");
      RegistryKey::Create(RegistryHive::LocalMachine, kv::kTcpipKey)->SetDword("TcpWindowSize", 65535);
    }
    // The snapshot is taken after seeding and planting, so restore must bring back exactly these
    // values.
    const auto before = Dump();

    std::string text;
    // With the first argument false no box is expected, which the last check of the case confirms.
    // A result above zero means success; otherwise the text explains why.
    ASSERT_GT(kv::ApplyBrowserSettings(false, text, true), 0) << text;
    // A second install must not replace the first install's record of the originals, or the final
    // comparison would fail.
    if (c.twice) { ASSERT_GT(kv::ApplyBrowserSettings(false, text, true), 0); }
    if (c.ftp) { ASSERT_TRUE(kv::ApplyFtpProxy(true)); }
    if (c.singles) {
      EXPECT_TRUE(kv::ApplyPlayAnimationsOff());
      EXPECT_TRUE(kv::ApplyScriptErrorSettings());
    }
    auto settings = *RegistryKey::Open(hive, prefix + kSettings);
    EXPECT_EQ(*settings.GetString("ProxyServer"), "http=127.0.0.1:6198");
    EXPECT_EQ(*settings.GetDword("ProxyEnable"), 1u);
    // An auto-config URL would bypass the proxy, so install removes it; restore must put it back.
    EXPECT_FALSE(settings.QueryValue("AutoConfigURL").ok());
    EXPECT_NE(Dump(), before);
    auto connections = *RegistryKey::Open(hive, prefix + kSettings + "\\Connections");
    const std::string blob = kv::BuildConnectionsBlob(6198, c.ftp);
    // 2000 and XP: every connection; older: the dial-up entries of "RemoteAccess\Addresses".
    if (kv::GetOSClass() >= 3) { EXPECT_EQ(connections.GetValue("DefaultConnectionSettings")->data, blob); }
    if (c.plantValues) { EXPECT_EQ(connections.GetValue("Office")->data, blob); }
    // Only the dial-up entries listed in the environment are written. "JUNO net" is one of them
    // but must get no value.
    if (std::string(c.ras).find("Home") != std::string::npos && kv::GetOSClass() >= 3) {
      EXPECT_EQ(connections.GetValue("Home")->data, blob);  // a direct entry first, then pointed at the proxy
      EXPECT_FALSE(connections.QueryValue("JUNO net").ok());
    }
    // "SavedLegacySettings" is never touched by install.
    if (c.plantValues) { EXPECT_EQ(connections.GetValue("SavedLegacySettings")->data, "legacy"); }

    ASSERT_GT(kv::RestoreBrowserSettings(false, text, true), 0);
    EXPECT_EQ(text, "The service was uninstalled successfully.");
    auto after = Dump();
    // "DnsCacheEnabled" is never recorded as absent: it stays on.
    const std::string dns = (prefix.empty() ? "HKCU\\" : "HKU\\") + prefix + kSettings + " : DnsCacheEnabled";
    // Restore leaves "DnsCacheEnabled" as a DWORD of 1. When it was absent before install it is
    // removed from the comparison; when it was present, its old value must match.
    EXPECT_EQ(after[dns], "4 01000000");
    if (!before.count(dns)) after.erase(dns);
    EXPECT_EQ(Diff(before, after), std::vector<std::string>{});
    EXPECT_TRUE(boxes.boxes.empty());
    // The user name is reset so the next case, and any later test, runs as the login name again.
    kv::SetTunerUserName("");
  }
}

// An install and a later uninstall as they run: the desktop step keeps its records
// below the Internet Explorer step's root records, which that step restores first, and
// the uninstall runs with the desktop targets off. The session's proxy file goes all the
// same, and no record is left.
TEST(TunerTest, DesktopEntriesGoWithTheRestoreThatFollowsTheInternetExplorerStep) {
  // HOME and XDG_CONFIG_HOME point into a temporary directory, and GSettings uses its in-memory
  // backend. The desktop proxy step therefore writes nothing outside the test.
  kvtest::KvRootScope root;
  kvtest::TempDir home("kvtune");
  ScopedEnv h("HOME", home.str());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").string());
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  ASSERT_EQ(RunSeed({"--default-user"}), 0);
  const std::filesystem::path file = kv::CDesktopProxyHandler::EnvironmentFile();
  std::string text;
  {
    // Desktop targets are on only inside this scope, that is, only for the install.
    ScopedEnv on("KV_DESKTOP_TARGETS", "1");
    ASSERT_GT(kv::ApplyBrowserSettings(false, text, true), 0) << text;
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  ScopedEnv off("KV_DESKTOP_TARGETS", "0");
  ASSERT_GT(kv::RestoreBrowserSettings(false, text, true), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const char* record : {"\\OldValues", "\\NewValues"})
    EXPECT_FALSE(RegistryKey::Open(RegistryHive::CurrentUser, kProduct + record).ok()) << record;
}

// The case table shows the scrambling rule. Each letter moves one place forward, with "z" to "a"
// and "Z" to "A", while digits and other characters stay as they are; the empty name stays empty.
// The second half checks how records with and without the "scrdir" marker are read and written.
TEST(TunerTest, NamesAreScrambledOnlyWhereTheRecordSaysSo) {
  struct Case {
    const char* plain;
    const char* stored;
  } const cases[] = {{"Zone", "Apof"}, {"z", "a"}, {"ProxyHttp1.1", "QspyzIuuq1.1"}, {"delete~Az", "efmfuf~Ba"},
                     {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(kv::ScrambleName(c.plain), c.stored);
    EXPECT_EQ(kv::UnscrambleName(c.stored), c.plain);
  }
  kvtest::KvRootScope root;
  ScopedEnv win("KV_WINDOWS_VERSION", "xp");
  ASSERT_EQ(RunSeed({}), 0);
  // A record key of an older version, without "scrdir": plain names, read back plain.
  auto old = *RegistryKey::Create(RegistryHive::CurrentUser, kProduct + "\\OldValues");
  old.SetString("ProxyServer", "http=plain:1");
  std::string text;
  // Install adds to the planted record in plain names and does not mark it. The new record it
  // creates gets "scrdir" 1 and scrambled names.
  ASSERT_GT(kv::ApplyBrowserSettings(false, text, false), 0);
  EXPECT_FALSE(old.QueryValue("scrdir").ok());
  EXPECT_TRUE(old.QueryValue("ProxyEnable").ok());
  auto newer = *RegistryKey::Open(RegistryHive::CurrentUser, kProduct + "\\NewValues");
  EXPECT_EQ(*newer.GetDword("scrdir"), 1u);
  EXPECT_TRUE(newer.QueryValue("QspyzFobcmf").ok());  // "ProxyEnable"
  ASSERT_GT(kv::RestoreBrowserSettings(false, text, false), 0);
  // Restore reads the unmarked record by plain names, so the planted proxy server comes back
  // rather than the one in place before.
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, kSettings)->GetString("ProxyServer"), "http=plain:1");
}

TEST(TunerTest, SaveAndSetValue) {
  kvtest::KvRootScope root;
  struct Case {
    const char* name;
    bool present;
    bool scrambled;
    const char* oldName;  // what OldValues holds afterwards; "" for nothing
  } const cases[] = {
      {"ProxyEnable", true, false, "ProxyEnable"},
      {"ProxyEnable", false, false, "delete~ProxyEnable"},
      {"ProxyEnable", false, true, "efmfuf~QspyzFobcmf"},
      {"DnsCacheEnabled", false, false, ""},
      {"User Agent", false, true, ""},
      {"User Agent", true, true, "Vtfs Bhfou"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.present ? " present" : " absent"));
    // Each case has its own base key, T0 to T5, so no case sees the records of another.
    const std::string base = "T" + std::to_string(n++);
    auto target = *RegistryKey::Create(RegistryHive::CurrentUser, base + "\\target");
    if (c.present) target.SetDword(c.name, 7);
    kv::RecordKey oldKey{*RegistryKey::Create(RegistryHive::CurrentUser, base + "\\old"), c.scrambled};
    kv::RecordKey newKey{*RegistryKey::Create(RegistryHive::CurrentUser, base + "\\new"), c.scrambled};
    EXPECT_FALSE(kv::SaveAndSetValue(oldKey, newKey, target, c.name, kv::REG_DWORD, kv::DwordBytes(1)));
    auto names = *oldKey.key.ValueNames();
    EXPECT_EQ(names, *c.oldName ? std::vector<std::string>{c.oldName} : std::vector<std::string>{});
    EXPECT_EQ(*target.GetDword(c.name), 1u);
    // Stored maps the plain name to the name used in that record, scrambled or not.
    EXPECT_EQ(*newKey.key.GetDword(newKey.Stored(c.name)), 1u);
    // A second call keeps the original.
    EXPECT_FALSE(kv::SaveAndSetValue(oldKey, newKey, target, c.name, kv::REG_DWORD, kv::DwordBytes(2)));
    // The second call writes 2 to the target, but the record of the original 7 is kept.
    if (c.present) { EXPECT_EQ(*oldKey.key.GetDword(oldKey.Stored(c.name)), 7u); }
  }
}

TEST(TunerTest, ConnectionsBlobMatchesAnIndependentBuild) {
  for (bool ftp : {false, true}) {
    SCOPED_TRACE(ftp);
    const std::string proxy = kv::ProxyServerText(6198, ftp);
    const std::string bypass = kv::ProxyBypassText();
    // The script builds the blob independently. It packs four little-endian 32-bit words (60, 0, 3
    // and the proxy length), then the proxy text, the bypass length and the bypass text. It pads
    // with zeros to 77 plus the bypass length, that is, 57 minus the proxy length. The
    // 19-character HTTP proxy gets 38 padding bytes, and the 38-character FTP plus HTTP text gets
    // 19.
    const std::string script =
        "import struct,sys\n"
        "p=sys.argv[1].encode(); b=sys.argv[2].encode()\n"
        "blob=struct.pack('<IIII',60,0,3,len(p))+p+struct.pack('<I',len(b))+b\n"
        "blob+=bytes(77+len(b)-len(blob))\n"
        "sys.stdout.write(blob.hex())\n";
    // The script is passed inside double quotes and the two arguments in single quotes; the single
    // quotes inside the script are left intact by the shell's double quotes.
    std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + proxy + "' '" + bypass + "'";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    std::string hex;
    while (size_t n = fread(buf, 1, sizeof buf, f)) hex.append(buf, n);
    // A non-zero status means the script failed and the hex text is not used.
    ASSERT_EQ(pclose(f), 0);
    EXPECT_EQ(Hex(kv::BuildConnectionsBlob(6198, ftp)), hex);
  }
  EXPECT_EQ(kv::ProxyServerText(6198, true), "ftp=127.0.0.1:6198;http=127.0.0.1:6198");
  // The direct blob is three words: 60, 1 and 1. A requested size larger than those 12 bytes is
  // honoured.
  EXPECT_EQ(Hex(kv::BuildDirectBlob(0)), "3c0000000100000001000000");
  EXPECT_EQ(kv::BuildDirectBlob(56).size(), 56u);
}

TEST(TunerTest, UnsupportedWindowsAndTcpSteps) {
  // Versions outside the supported range are refused: the result is 0, the text begins with the
  // message shown, and exactly one error box (1142) is shown.
  for (const char* windows : {"vista", "nt351"}) {
    SCOPED_TRACE(windows);
    kvtest::KvRootScope root;
    ScopedEnv win("KV_WINDOWS_VERSION", windows);
    BoxRecorder boxes;
    std::string text;
    EXPECT_EQ(kv::ApplyBrowserSettings(true, text, true), 0);
    EXPECT_EQ(text.substr(0, 45), "The program could not install the service on ");
    EXPECT_EQ(boxes.boxes, (std::vector<std::string>{"1142:" + std::to_string(kv::kMbIconError)}));
  }
  struct TcpCase {
    const char* windows;
    const char* value;
    int result;
    bool removed;
  } const tcp[] = {{"98", "4096", 257, true}, {"98", "16384", 1, false}, {"me", "8759", 257, true}};
  for (const auto& c : tcp) {
    SCOPED_TRACE(std::string(c.windows) + " " + c.value);
    kvtest::KvRootScope root;
    ScopedEnv win("KV_WINDOWS_VERSION", c.windows);
    auto mstcp = *RegistryKey::Create(RegistryHive::LocalMachine, kv::kMstcpKey);
    mstcp.SetString("DefaultRcvWindow", c.value);
    kv::CTunerGroup group;
    EXPECT_EQ(group.ApplyOwn(), c.result);
    EXPECT_EQ(!mstcp.QueryValue("DefaultRcvWindow").ok(), c.removed);
    if (c.removed) {
      auto oldTcp = *RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\OldValues\\TCP");
      EXPECT_EQ(*oldTcp.GetString(kv::ScrambleName("DefaultRcvWindow")), c.value);
      auto newTcp = *RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\NewValues\\TCP");
      EXPECT_EQ(*newTcp.GetString(kv::ScrambleName("DefaultRcvWindow")), "8760");
      // Something else planted in the record never reaches the MSTCP key.
      oldTcp.SetString(kv::ScrambleName("NameServer"), "10.0.0.1");
    }
    // Restore writes back only the recorded DefaultRcvWindow, ignores the planted "NameServer"
    // entry, and removes the whole record.
    EXPECT_EQ(group.RestoreOwn(), 1);
    EXPECT_EQ(*mstcp.GetString("DefaultRcvWindow"), c.value);
    EXPECT_FALSE(mstcp.QueryValue("NameServer").ok());
    EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, kProduct + "\\OldValues").ok());
  }
  kvtest::KvRootScope root;
  ScopedEnv win("KV_WINDOWS_VERSION", "2000");
  // On 2000, a TcpWindowSize of 1 needs no change: the step succeeds without creating the product
  // key.
  RegistryKey::Create(RegistryHive::LocalMachine, kv::kTcpipKey)->SetDword("TcpWindowSize", 1);
  kv::CTunerGroup group;
  EXPECT_EQ(group.ApplyOwn(), 1);
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, kProduct).ok());
}

TEST(TunerTest, PhoneBookAndDirectEntries) {
  kvtest::KvRootScope root;
  ScopedEnv ras("KV_RAS_CONNECTIONS", "Home|a|x;My JUNO|b|x;Work|c|connected");
  std::vector<unsigned char> small(10);
  uint32_t size = 10, count = 0;
  // A 10-byte buffer is too small. The call fails and sets size to the bytes needed for all three
  // entries.
  EXPECT_EQ(kv::RasEnumEntries(small, size, count), kv::kErrorBufferTooSmall);
  EXPECT_EQ(size, 3 * kv::kRasEntryBytes);
  std::vector<std::string> names;
  uint32_t error = 0;
  ASSERT_TRUE(kv::ListDialupEntries(names, error));
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "My JUNO", "Work"}));

  // A missing default, or one of 5 bytes, gives the 12-byte direct blob; a 56-byte default gives
  // one of 56 bytes.
  struct Case {
    const char* name;
    std::string defaultBlob;  // empty: none
    size_t size;
  } const cases[] = {{"no default", "", 12}, {"short default", std::string(5, 'x'), 12},
                     {"default of 56", std::string(56, 'x'), 56}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = *RegistryKey::Create(RegistryHive::CurrentUser, std::string("C\\") + c.name);
    if (!c.defaultBlob.empty()) conn.SetValue("DefaultConnectionSettings", kv::REG_BINARY, c.defaultBlob);
    conn.SetValue("Work", kv::REG_BINARY, "mine");
    std::string log;
    // "Home" gets a direct blob and "My JUNO" gets nothing. The existing "Work" value stays, and
    // success leaves the log string empty.
    EXPECT_TRUE(kv::SetDefaultDialupSettings(conn, log));
    EXPECT_EQ(log, "");
    EXPECT_EQ(conn.GetValue("Home")->data, kv::BuildDirectBlob(c.size));
    EXPECT_FALSE(conn.QueryValue("My JUNO").ok());
    EXPECT_EQ(conn.GetValue("Work")->data, "mine");
  }
  // A refused write.
  auto gone = *RegistryKey::Create(RegistryHive::CurrentUser, "C\\gone");
  ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::CurrentUser, "C\\gone"));
  std::string log;
  EXPECT_FALSE(kv::SetDefaultDialupSettings(gone, log));
  EXPECT_EQ(log, "#200");
}

}  // namespace

namespace {

// Without the Internet Settings key, install fails: it returns 0, reports the IE version and a
// step number, and shows one error box (1147). The first step is undone at once, so no record is
// left. After seeding, a second install succeeds and shows a single information box (1145).
TEST(TunerTest, FailedStepsAreReportedAndUndone) {
  kvtest::KvRootScope root;
  ScopedEnv win("KV_WINDOWS_VERSION", "xp");
  kv::SetTunerUserName("");
  RegistryKey::Create(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer")->SetString("Version", "6.0.2900");
  ASSERT_TRUE(RegistryKey::Create(RegistryHive::CurrentUser, "Software").ok());  // no Internet Settings
  BoxRecorder boxes;
  std::string text;
  EXPECT_EQ(kv::ApplyBrowserSettings(true, text, false), 0);
  EXPECT_EQ(text, "Additional info (for technical support): MSIE 6.0.2900 #113.\n\n");
  EXPECT_EQ(boxes.boxes, (std::vector<std::string>{"1147:" + std::to_string(kv::kMbIconError)}));
  // The handler was restored at once: no records are left.
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::CurrentUser, kProduct + "\\OldValues").ok());

  // Success with messages: one information box.
  ASSERT_EQ(RunSeed({}), 0);
  boxes.boxes.clear();
  EXPECT_GT(kv::ApplyBrowserSettings(true, text, false), 0);
  EXPECT_EQ(boxes.boxes, (std::vector<std::string>{"1145:" + std::to_string(kv::kMbIconInformation)}));
}

// IsProxyInPlace returns true in every case. Only IE 6 with the "MSN Explorer" profile makes it
// write a proxy blob under that name, and a second call then finds it already in place.
TEST(TunerTest, ProxyInPlaceForMsnExplorer) {
  struct Case {
    const char* name;
    const char* version;
    const char* profile;  // "" for none
    bool result;
    bool written;
  } const cases[] = {
      {"IE 5", "5.5", "MSN Explorer", true, false},
      {"IE 6 without MSN Explorer", "6.0", "Other", true, false},
      {"IE 6 with MSN Explorer", "6.0", "MSN Explorer", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    // The IE version comes from the seed helper.
    ASSERT_EQ(RunSeed({"--ie-version", c.version}), 0);
    if (*c.profile) RegistryKey::Create(RegistryHive::CurrentUser, "RemoteAccess")->SetString("InternetProfile", c.profile);
    kv::CIEHandler ie;
    EXPECT_EQ(ie.IsProxyInPlace(), c.result);
    auto conn = *RegistryKey::Open(RegistryHive::CurrentUser, kSettings + "\\Connections");
    EXPECT_EQ(conn.QueryValue("MSN Explorer").ok(), c.written);
    if (c.written) {
      EXPECT_EQ(conn.GetValue("MSN Explorer")->data, kv::BuildConnectionsBlob(6198, false));
      EXPECT_TRUE(ie.IsProxyInPlace());  // already in place
    }
  }
}

}  // namespace

/*
 * Tests how ProductSettings::Load combines built-in defaults, values in the product's LocalMachine
 * registry key and KV_ environment variables, and how the parsers for level lists, ports and
 * version names accept or refuse text. Each test runs inside a kvtest::KvRootScope and an
 * EnvScope, so registry writes and variables from one case never reach the next. The table-driven
 * test writes registry values once and then reloads settings under each case's environment. It
 * shows that a valid variable overrides the registry, and that a variable or value of the wrong
 * form or type is skipped, leaving the lower layer's value in place.
 */
#include "platform/ProductSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

// The variables these tests touch; EnvScope clears and restores exactly these, so a variable
// missing from this list could carry a value from the calling shell into a case.
const char* const kVariables[] = {"KV_LOG",        "KV_LOG_FLUSH",        "KV_CONFIG_URL",      "KV_PROXY_PORT",
                                  "KV_PASSTHROUGH_PORT", "KV_WINDOWS_VERSION", "KV_HOSTS_DIR",
                                  "KV_DESKTOP_TARGETS"};

// Clears the settings' variables, sets the given ones, and puts the old values back.
class EnvScope {
 public:
  // Saves each listed variable's current value before unsetting it, so the destructor can restore
  // it, then sets the case's variables with overwrite on; only names in kVariables are unset again
  // by the destructor.
  explicit EnvScope(const std::map<std::string, std::string>& set = {}) {
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) old_[name] = v;
      unsetenv(name);
    }
    for (const auto& [k, v] : set) setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsets every listed variable first so values a case added disappear, then restores only those
  // that had a value at construction; a variable that was unset stays unset.
  ~EnvScope() {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [k, v] : old_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Values present at construction, keyed by variable name; a variable that was unset has no entry
  // here.
  std::map<std::string, std::string> old_;
};

// Builds a table with exactly the given bits set, e.g. Levels({1, 5, 6, 7}) is what the registry
// string "1, 5-7" must parse to.
LogLevelTable Levels(std::initializer_list<size_t> on) {
  LogLevelTable t;
  for (size_t n : on) t.set(n);
  return t;
}

// With an empty store and no variables, Load returns the built-in defaults.
TEST(ProductSettings, DefaultsWithoutRegistryOrEnvironment) {
  kvtest::KvRootScope root;
  EnvScope env;
  auto s = ProductSettings::Load();
  EXPECT_FALSE(s.logEnabled);
  EXPECT_FALSE(s.logFlush);
  EXPECT_EQ(s.logLevels, DefaultLogLevels());
  // The default level table has 28 bits, including 0, 66, 90 and 121 but not their neighbours 1,
  // 67 and 122.
  EXPECT_TRUE(s.logLevels.test(0) && s.logLevels.test(66) && s.logLevels.test(90) && s.logLevels.test(121));
  EXPECT_FALSE(s.logLevels.test(1) || s.logLevels.test(67) || s.logLevels.test(122));
  EXPECT_EQ(s.logLevels.count(), 28u);
  EXPECT_EQ(s.configUrl, kDefaultConfigUrl);
  EXPECT_EQ(s.proxyPort, 6198);
  EXPECT_EQ(s.passThroughPort, 26199);
  EXPECT_EQ(s.windowsVersion.name, "xp");
  EXPECT_EQ(s.windowsVersion.major, 5u);
  EXPECT_EQ(s.windowsVersion.minor, 1u);
  EXPECT_TRUE(s.windowsVersion.IsNt());
  EXPECT_EQ(s.hostsFolder, "/etc");
  EXPECT_EQ(s.desktopTargets, 0u);
  EXPECT_EQ(ProductKeyPath(), "SOFTWARE\\tolvenmarkgate_accel");
}

// Values are written with the types Load accepts (DWORD for flags, ports and mask, string for
// lists, URL, version and folder) before any case runs, so every case reloads over the same
// registry layer.
TEST(ProductSettings, RegistryValuesAndEnvironmentOverrides) {
  kvtest::KvRootScope root;
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetDword("LogEnabled", 1));
  ASSERT_FALSE(key->SetDword("LogFlush", 1));
  ASSERT_FALSE(key->SetString("LogLevels", "1, 5-7"));
  ASSERT_FALSE(key->SetString("ConfigUrl", "http://127.0.0.1:9/cfg"));
  ASSERT_FALSE(key->SetDword("ProxyPort", 7000));
  ASSERT_FALSE(key->SetDword("PassThroughPort", 7001));
  ASSERT_FALSE(key->SetString("WindowsVersion", "98"));
  ASSERT_FALSE(key->SetString("HostsFolder", "/tmp/hosts"));
  ASSERT_FALSE(key->SetDword("DesktopTargets", 6));

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(const ProductSettings&)> check;
  };
  const Case cases[] = {
      {"registry only", {},
       [](const ProductSettings& s) {
         EXPECT_TRUE(s.logEnabled);
         EXPECT_TRUE(s.logFlush);
         EXPECT_EQ(s.logLevels, Levels({1, 5, 6, 7}));
         EXPECT_EQ(s.configUrl, "http://127.0.0.1:9/cfg");
         EXPECT_EQ(s.proxyPort, 7000);
         EXPECT_EQ(s.passThroughPort, 7001);
         EXPECT_EQ(s.windowsVersion.name, "98");
         EXPECT_FALSE(s.windowsVersion.IsNt());
         EXPECT_EQ(s.hostsFolder, "/tmp/hosts");
         EXPECT_EQ(s.desktopTargets, 6u);
       }},
      {"environment wins",
       {{"KV_LOG", "0"}, {"KV_LOG_FLUSH", "off"}, {"KV_CONFIG_URL", "http://127.0.0.1:8/c"},
        {"KV_PROXY_PORT", "40001"}, {"KV_PASSTHROUGH_PORT", "40002"}, {"KV_WINDOWS_VERSION", "NT4"},
        {"KV_HOSTS_DIR", "/srv/etc"}, {"KV_DESKTOP_TARGETS", "0x1"}},
       [](const ProductSettings& s) {
         EXPECT_FALSE(s.logEnabled);
         EXPECT_FALSE(s.logFlush);
         EXPECT_EQ(s.configUrl, "http://127.0.0.1:8/c");
         EXPECT_EQ(s.proxyPort, 40001);
         EXPECT_EQ(s.passThroughPort, 40002);
         // The version name comes back lower-cased: NT4 is stored as nt4.
         EXPECT_EQ(s.windowsVersion.name, "nt4");
         EXPECT_TRUE(s.windowsVersion.IsNt());
         EXPECT_EQ(s.hostsFolder, "/srv/etc");
         // KV_DESKTOP_TARGETS accepts hexadecimal, so 0x1 gives 1.
         EXPECT_EQ(s.desktopTargets, 1u);
       }},
      {"KV_DESKTOP_TARGETS=0 switches every target off", {{"KV_DESKTOP_TARGETS", "0"}},
       [](const ProductSettings& s) { EXPECT_EQ(s.desktopTargets, 0u); }},
      {"KV_LOG=1 keeps the registry's levels", {{"KV_LOG", "1"}},
       [](const ProductSettings& s) {
         EXPECT_TRUE(s.logEnabled);
         // KV_LOG=1 turns logging on but leaves the level list taken from the registry's
         // LogLevels.
         EXPECT_EQ(s.logLevels, Levels({1, 5, 6, 7}));
       }},
      {"KV_LOG with a level list", {{"KV_LOG", "40 41,900-902"}},
       [](const ProductSettings& s) {
         EXPECT_TRUE(s.logEnabled);
         // Spaces and commas both separate entries and a range expands, so "40 41,900-902" sets
         // five bits.
         EXPECT_EQ(s.logLevels, Levels({40, 41, 900, 901, 902}));
       }},
      {"KV_LOG=all", {{"KV_LOG", "all"}},
       [](const ProductSettings& s) { EXPECT_TRUE(s.logLevels.all()); }},
      {"bad variables are ignored",
       {{"KV_LOG", "loud"}, {"KV_PROXY_PORT", "0"}, {"KV_PASSTHROUGH_PORT", "65536"},
        {"KV_WINDOWS_VERSION", "11"}, {"KV_HOSTS_DIR", "relative"}, {"KV_DESKTOP_TARGETS", "4x"}},
       [](const ProductSettings& s) {
         // KV_LOG=loud is refused, so logging stays on from the registry; each other refused
         // variable likewise leaves its registry value: ports 0 and 65536 fall outside 1..65535,
         // version 11 is unknown, and 4x has trailing text.
         EXPECT_TRUE(s.logEnabled);
         EXPECT_EQ(s.proxyPort, 7000);
         EXPECT_EQ(s.passThroughPort, 7001);
         EXPECT_EQ(s.windowsVersion.name, "98");
         EXPECT_EQ(s.hostsFolder, "/tmp/hosts");
         EXPECT_EQ(s.desktopTargets, 6u);
       }},
      {"a negative mask is ignored", {{"KV_DESKTOP_TARGETS", "-1"}},
       [](const ProductSettings& s) { EXPECT_EQ(s.desktopTargets, 6u); }},
  };
  // Each case gets its own EnvScope, so its variables are gone before the next case loads;
  // SCOPED_TRACE tags failures with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(c.env);
    c.check(ProductSettings::Load());
  }
}

// Each value has the wrong registry type or an out-of-range number, and Load keeps the default
// instead of converting: a string "1" is no DWORD flag, 2000 is past the highest level 999, and
// 70000 is over 65535.
TEST(ProductSettings, MistypedRegistryValuesKeepDefaults) {
  kvtest::KvRootScope root;
  EnvScope env;
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetString("LogEnabled", "1"));
  ASSERT_FALSE(key->SetString("LogLevels", "1-2000"));
  ASSERT_FALSE(key->SetDword("ProxyPort", 70000));
  ASSERT_FALSE(key->SetString("PassThroughPort", "7001"));
  ASSERT_FALSE(key->SetDword("WindowsVersion", 5));
  auto s = ProductSettings::Load();
  EXPECT_FALSE(s.logEnabled);
  EXPECT_EQ(s.logLevels, DefaultLogLevels());
  EXPECT_EQ(s.proxyPort, kDefaultProxyPort);
  EXPECT_EQ(s.passThroughPort, kDefaultPassThroughPort);
  EXPECT_EQ(s.windowsVersion.name, "xp");
}

TEST(ProductSettings, ParsersAcceptOnlyWhatTheyDocument) {
  struct LevelCase {
    std::string text;
    bool ok;
    size_t count;
  };
  // Levels run from 0 to 999, alone or as low-high ranges with low <= high, separated by spaces,
  // tabs or commas; "all" in any case sets all 1000 bits. Leading zeros are allowed, but empty
  // text, separators alone, text over kMaxLevelListBytes and an overflowing number are refused.
  const LevelCase levels[] = {
      {"0", true, 1},      {"999", true, 1},       {"1000", false, 0},   {"0-999", true, 1000},
      {" 3 ,4\t5 ", true, 3}, {"7-7", true, 1},    {"8-7", false, 0},    {"-", false, 0},
      {"1-", false, 0},    {"-1", false, 0},       {"ALL", true, 1000},  {"", false, 0},
      {" , ", false, 0},   {"1,x", false, 0},      {"00000000000000000001", true, 1},
      {std::string(kMaxLevelListBytes + 1, '1'), false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : levels) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto t = ParseLogLevels(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(t->count(), c.count);
    }
  }

  struct PortCase {
    const char* text;
    int want;  // 0: refused
  };
  // A port must be plain decimal digits in 1..65535; a leading space, a minus sign or trailing
  // letters refuse the text.
  const PortCase ports[] = {{"1", 1},  {"65535", 65535}, {"65536", 0}, {"0", 0},   {"", 0},
                            {"-1", 0}, {"80x", 0},       {" 80", 0},   {"123456", 0}};
  for (const auto& c : ports) {
    SCOPED_TRACE(c.text);
    auto p = ParsePort(c.text);
    EXPECT_EQ(p ? *p : 0, c.want);
  }

  struct VersionCase {
    const char* text;
    bool ok;
    uint32_t major, minor, platformId;
  };
  // Version names match regardless of case; 95, 98 and ME give platformId 1, the NT line gives 2,
  // and an unknown name such as 7 is refused.
  const VersionCase versions[] = {
      {"95", true, 4, 0, 1},    {"98", true, 4, 10, 1},   {"ME", true, 4, 90, 1}, {"nt351", true, 3, 51, 2},
      {"nt4", true, 4, 0, 2},   {"2000", true, 5, 0, 2},  {"Xp", true, 5, 1, 2},  {"vista", true, 6, 0, 2},
      {"7", false, 0, 0, 0},    {"", false, 0, 0, 0},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.text);
    auto v = ParseWindowsVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->platformId, c.platformId);
  }
}

}  // namespace
}  // namespace kv

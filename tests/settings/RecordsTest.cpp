#include <gtest/gtest.h>

#include "KvUi/settings/CRecord.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::CSettings;
using kv::RegistryHive;
using kv::RegistryKey;

// Product key path; the same path is used under both hives, with "\\Adv" and "\\Spyware" appended
// for the subkeys.
const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";

// Make is also called on keys that already exist (after full()) to get a handle for overwriting
// values.
RegistryKey Make(RegistryHive hive, const std::string& path) { return *RegistryKey::Create(hive, path); }

bool KeyExists(RegistryHive hive, const std::string& path) { return RegistryKey::Open(hive, path).ok(); }

// Every value as the other programs read it: name, key, root, type and data.
TEST(RecordsTest, SaveWritesEveryValueByNameTypeAndRoot) {
  kvtest::KvRootScope root;
  Make(RegistryHive::LocalMachine, kKey);
  CSettings s;
  int32_t v = 100;
  // Each field in the list gets a distinct value, 100 through 119 in list order, so the row table
  // can tell which field landed in which value. For example, Adv110 is the 13th field and gets
  // 112.
  for (int32_t CSettings::*f :
       {&CSettings::AdsRemoval, &CSettings::KillPopups, &CSettings::DetailedStatus, &CSettings::CheckUpdates,
        &CSettings::Aggressiveness, &CSettings::PopupAggress, &CSettings::CT, &CSettings::ImageLoss,
        &CSettings::StopAnimation, &CSettings::MaximumPrivacy, &CSettings::StopFlashAnimation,
        &CSettings::BlockSoundEnable, &CSettings::Adv110, &CSettings::Adv143, &CSettings::Adv25, &CSettings::Adv119,
        &CSettings::SLog, &CSettings::PeriodicScan, &CSettings::FwKill, &CSettings::TLog})
    s.*f = v++;
  // Both 5 and -7 are non-zero, and the row table expects each to be stored as 1.
  s.EnableAcceleration = 5;
  s.AccelerateFtp = -7;
  ASSERT_TRUE(s.Save(kKey, kv::kMachineRoot));
  EXPECT_FALSE(s.IsFailed());

  // Each value sits at kKey plus subkey, so an empty subkey means the product key itself.
  struct Row {
    const char* name;
    const char* subkey;
    uint32_t value;
  } const rows[] = {
      {"AdsRemoval", "", 100},       {"KillPopups", "", 101},     {"DetailedStatus", "", 102},
      {"CheckUpdates", "", 103},     {"Aggressiveness", "", 104}, {"PopupAggress", "", 105},
      {"CT", "", 106},               {"ImageLoss", "", 107},      {"StopAnimation", "", 108},
      {"MaximumPrivacy", "", 109},   {"StopFlashAnimation", "", 110}, {"BlockSoundEnable", "", 111},
      {"110", "\\Adv", 112},         {"143", "\\Adv", 113},       {"25", "\\Adv", 114},
      {"119", "\\Adv", 115},         {"SLog", "\\Spyware", 116},  {"PeriodicScan", "\\Spyware", 117},
      {"FwKill", "\\Spyware", 118},  {"TLog", "\\Spyware", 119},
      {"EnableAcceleration", "", 1}, {"AccelerateFtp", "", 1},  // non-zero is written as 1
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, kKey + r.subkey);
    ASSERT_TRUE(key.ok());
    auto info = key->QueryValue(r.name);
    ASSERT_TRUE(info.ok());
    // Every value must be REG_DWORD, even the names that look numeric under Adv.
    EXPECT_EQ(info->type, kv::REG_DWORD);
    EXPECT_EQ(*key->GetDword(r.name), r.value);
  }
  // Nothing of the settings lands in the user's hive.
  EXPECT_FALSE(KeyExists(RegistryHive::CurrentUser, kKey));
  // The product key holds exactly the fourteen values, in the save order.
  auto names = RegistryKey::Open(RegistryHive::LocalMachine, kKey)->ValueNames();
  // This order differs from the field order above, for example PopupAggress comes before
  // DetailedStatus.
  EXPECT_EQ(*names, (std::vector<std::string>{"AdsRemoval", "KillPopups", "PopupAggress", "DetailedStatus",
                                               "Aggressiveness", "CheckUpdates", "CT", "ImageLoss",
                                               "MaximumPrivacy", "StopAnimation", "StopFlashAnimation",
                                               "BlockSoundEnable", "AccelerateFtp", "EnableAcceleration"}));
}

TEST(RecordsTest, EdgeCasesOfLoadAndSave) {
  struct Case {
    const char* name;
    // Prepares the registry; then the record loads (or saves) with the flag.
    std::function<void()> prepare;
    // Root flag passed to Save or Load: kMachineRoot or kUserRoot.
    int machine;
    bool save;
    bool result;
    bool failed;
    std::function<void(const CSettings&)> check;
  };
  // Defaults that a failed or skipped load must leave untouched: Aggressiveness 75, CT, ImageLoss,
  // FwKill and MaximumPrivacy 1.
  auto defaults = [](const CSettings& s) {
    CSettings d;
    EXPECT_EQ(s.AdsRemoval, d.AdsRemoval);
    EXPECT_EQ(s.Aggressiveness, 75);
    EXPECT_EQ(s.CT, 1);
    EXPECT_EQ(s.ImageLoss, 1);
    EXPECT_EQ(s.FwKill, 1);
    EXPECT_EQ(s.MaximumPrivacy, 1);
  };
  // Writes a complete set of default values, so a case can overwrite only the few it is about.
  auto full = [] {
    CSettings s;
    Make(RegistryHive::LocalMachine, kKey);
    ASSERT_TRUE(s.Save(kKey, kv::kMachineRoot));
  };
  const Case cases[] = {
      {"fresh key without values: defaults, failed", [] { Make(RegistryHive::LocalMachine, kKey); },
       kv::kMachineRoot, false, true, true, defaults},
      {"CT 7 loads as 2, ImageLoss -3 as 0",
       [&] {
         // After full(), CT 7 is expected to load as 2 and ImageLoss 0xFFFFFFFD (-3) as 0, so
         // out-of-range values are clamped.
         full();
         auto k = Make(RegistryHive::LocalMachine, kKey);
         k.SetDword("CT", 7);
         k.SetDword("ImageLoss", static_cast<uint32_t>(-3));
       },
       kv::kMachineRoot, false, true, false,
       [](const CSettings& s) {
         EXPECT_EQ(s.CT, 2);
         EXPECT_EQ(s.ImageLoss, 0);
       }},
      {"\"110\" as REG_SZ skips \"143\" without failing",
       [&] {
         full();
         auto adv = Make(RegistryHive::LocalMachine, kKey + "\\Adv");
         // A string-typed "110" leaves Adv110 at 0 and also stops "143" (stored as 9) from being
         // read. "25" is still read, and the load is not marked failed.
         adv.SetString("110", "3");
         adv.SetDword("143", 9);
         adv.SetDword("25", 2);
       },
       kv::kMachineRoot, false, true, false,
       [](const CSettings& s) {
         EXPECT_EQ(s.Adv110, 0);
         EXPECT_EQ(s.Adv143, 0);
         EXPECT_EQ(s.Adv25, 2);
       }},
      {"FwKill from HKEY_LOCAL_MACHINE with the flag 0",
       [] {
         // The user key exists but has no values, so the load is marked failed. FwKill 0 is still
         // read from the machine hive's Spyware subkey.
         Make(RegistryHive::CurrentUser, kKey);
         Make(RegistryHive::LocalMachine, kKey + "\\Spyware").SetDword("FwKill", 0);
       },
       kv::kUserRoot, false, true, true, [](const CSettings& s) { EXPECT_EQ(s.FwKill, 0); }},
      {"missing product key: load keeps everything", [] {}, kv::kMachineRoot, false, false, true, defaults},
      {"missing product key: save writes nothing", [] {}, kv::kMachineRoot, true, false, true,
       [](const CSettings&) {
         // Without the product key, Save creates nothing at all, not even SOFTWARE in either hive.
         EXPECT_FALSE(KeyExists(RegistryHive::LocalMachine, "SOFTWARE"));
         EXPECT_FALSE(KeyExists(RegistryHive::CurrentUser, "SOFTWARE"));
       }},
      {"save with the flag 0: Spyware still under HKEY_LOCAL_MACHINE",
       [] { Make(RegistryHive::CurrentUser, kKey); }, kv::kUserRoot, true, true, false,
       [](const CSettings&) {
         EXPECT_TRUE(KeyExists(RegistryHive::CurrentUser, kKey + "\\Adv"));
         EXPECT_TRUE(KeyExists(RegistryHive::LocalMachine, kKey + "\\Spyware"));
         EXPECT_FALSE(KeyExists(RegistryHive::CurrentUser, kKey + "\\Spyware"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scope for each case, so one case's prepare does not see keys made by another.
    kvtest::KvRootScope root;
    c.prepare();
    CSettings s;
    bool result = c.save ? s.Save(kKey, c.machine) : s.Load(kKey, c.machine);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(s.IsFailed(), c.failed);
    c.check(s);
  }
}

TEST(RecordsTest, StringValueOf110IsRewrittenAsDwords) {
  kvtest::KvRootScope root;
  Make(RegistryHive::LocalMachine, kKey);
  // The Adv key holds "110" as a string; Save must replace it with a DWORD, and "143" must still
  // be written after it.
  Make(RegistryHive::LocalMachine, kKey + "\\Adv").SetString("110", "x");
  CSettings s;
  s.Adv110 = 3;
  s.Adv143 = 3;
  ASSERT_TRUE(s.Save(kKey, kv::kMachineRoot));
  auto adv = *RegistryKey::Open(RegistryHive::LocalMachine, kKey + "\\Adv");
  EXPECT_EQ(*adv.GetDword("110"), 3u);
  EXPECT_EQ(*adv.GetDword("143"), 3u);
}

TEST(RecordsTest, StatusTexts) {
  kvtest::KvRootScope root;
  kv::CStatus status;
  kv::CUserStatus user;
  EXPECT_EQ(status.statusText, "Not installed");
  EXPECT_EQ(user.statusText, "Disabled");
  EXPECT_EQ(status.speedText, "Check later");
  // No machine key: the machine status is neither saved nor loaded.
  EXPECT_FALSE(status.Save(kKey, kv::kMachineRoot));
  EXPECT_FALSE(status.Load(kKey, kv::kMachineRoot));
  EXPECT_TRUE(status.IsFailed());
  // The user's own key is made for "State".
  user.statusText = "Enabled";
  ASSERT_TRUE(user.Save(kKey, kv::kUserRoot));
  EXPECT_EQ(*RegistryKey::Open(RegistryHive::CurrentUser, kKey)->GetString("State"), "Enabled");
  // Status is stored as a DWORD where a string is expected. Load then returns true but is marked
  // failed, and the earlier text stays.
  Make(RegistryHive::LocalMachine, kKey).SetDword("Status", 1);  // mistyped
  status.statusText = "kept";
  EXPECT_TRUE(status.Load(kKey, kv::kMachineRoot));
  EXPECT_TRUE(status.IsFailed());
  EXPECT_EQ(status.statusText, "kept");
  kv::CUserStatus back;
  // A fresh CUserStatus reads back the "State" string saved by the user record.
  EXPECT_TRUE(back.Load(kKey, kv::kUserRoot));
  EXPECT_EQ(back.statusText, "Enabled");
}

TEST(RecordsTest, SpeedText) {
  struct Case {
    int speed;
    const char* text;
    bool changed;
  } const cases[] = {
      {0, "Check later", false}, {1536, "2 kbps", true}, {1535, "1 kbps", true}, {200000, "195 kbps", true},
      {200001, "broadband", true}, {250000, "broadband", true}, {2147483647, "broadband", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    kv::CStatus status;
    // Starts true so the 0 case shows SetSpeed clearing the flag when the text stays "Check
    // later".
    bool changed = true;
    status.SetSpeed(c.speed, changed);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(status.speedText, c.text);
  }
  kv::CStatus status;
  bool changed = false;
  // The text goes "5 kbps" and then "Check later", so the flag ends true.
  status.SetSpeed(5000, changed);
  status.SetSpeed(0, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(status.speedText, "Check later");
}

}  // namespace

/*
 * Tests how CheckChangedParameters fills a SettingsRecord from the product key under the machine
 * hive and its Av subkey, returning true only when some field of the record changed. It also tests
 * how SaveChangedParameters writes changed antivirus values back. Each test starts from an empty
 * registry root through KvRootScope, creates the keys it needs, then compares record fields or the
 * raw values written. Values that are absent, or of the wrong type or size, leave the field at its
 * default.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kvrclnt/include/kvrclnt.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

// Path of the product key below the machine hive; it is also the key name handed to
// SaveChangedParameters.
const std::string kRecordKey = std::string("SOFTWARE\\") + ProductId();

// Compares only the fields listed here, so a field missing from this list is never compared.
bool SameRecord(const SettingsRecord& a, const SettingsRecord& b) {
  return a.AdsRemoval == b.AdsRemoval && a.KillPopups == b.KillPopups && a.DetailedStatus == b.DetailedStatus &&
         a.CheckUpdates == b.CheckUpdates && a.Aggressiveness == b.Aggressiveness && a.CT == b.CT &&
         a.ImageLoss == b.ImageLoss && a.StopAnimation == b.StopAnimation && a.MaximumPrivacy == b.MaximumPrivacy &&
         a.StopFlashAnimation == b.StopFlashAnimation && a.ParentalControlActive == b.ParentalControlActive &&
         a.EnableAcceleration == b.EnableAcceleration && a.AccelerateFtp == b.AccelerateFtp &&
         a.AvLastDownload == b.AvLastDownload && a.AvDownloadInterval == b.AvDownloadInterval &&
         a.AvForceDownload == b.AvForceDownload;
}

// An empty product key yields the defaults and reports no change, because a new record already
// holds them.
TEST(SettingsRecord, DefaultsOfAnEmptyKey) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  SettingsRecord defaults;
  EXPECT_FALSE(defaults.AdsRemoval);
  EXPECT_TRUE(defaults.KillPopups);
  EXPECT_TRUE(defaults.DetailedStatus);
  EXPECT_EQ(defaults.Aggressiveness, 75);
  EXPECT_EQ(defaults.ImageLoss, 1);
  EXPECT_TRUE(defaults.EnableAcceleration);
  SettingsRecord record;
  EXPECT_FALSE(CheckChangedParameters(&record, ProductId()));
  EXPECT_TRUE(SameRecord(record, defaults));

  // A record that differs from the defaults gets them back.
  record.Aggressiveness = 10;
  record.KillPopups = false;
  // Fields reset to their defaults count as a change, so the call returns true.
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_TRUE(SameRecord(record, defaults));
}

TEST(SettingsRecord, ValuesAndWronglyTypedValues) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string bytes;
    std::function<bool(const SettingsRecord&)> check;
  };
  // The four bytes of v in the host's byte order, used as raw REG_DWORD data.
  auto dword = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Any nonzero DWORD reads as true, as 7 shows, and 0xFFFFFFFF comes back as -1 in ImageLoss. A
  // REG_BINARY of four bytes and a two-byte REG_DWORD both leave Aggressiveness at 75.
  const Case cases[] = {
      {"KillPopups", REG_DWORD, dword(0), [](const SettingsRecord& r) { return !r.KillPopups; }},
      {"KillPopups", REG_DWORD, dword(7), [](const SettingsRecord& r) { return r.KillPopups; }},
      {"AdsRemoval", REG_DWORD, dword(1), [](const SettingsRecord& r) { return r.AdsRemoval; }},
      {"Aggressiveness", REG_DWORD, dword(40), [](const SettingsRecord& r) { return r.Aggressiveness == 40; }},
      {"ImageLoss", REG_DWORD, dword(0xFFFFFFFF), [](const SettingsRecord& r) { return r.ImageLoss == -1; }},
      {"AccelerateFtp", REG_DWORD, dword(1), [](const SettingsRecord& r) { return r.AccelerateFtp; }},
      // Wrong types and sizes keep the default.
      {"KillPopups", REG_SZ, std::string("0\0", 2), [](const SettingsRecord& r) { return r.KillPopups; }},
      {"Aggressiveness", REG_BINARY, "\x01\x00\x00\x00", [](const SettingsRecord& r) { return r.Aggressiveness == 75; }},
      {"Aggressiveness", REG_DWORD, std::string("\x01\x00", 2), [](const SettingsRecord& r) { return r.Aggressiveness == 75; }},
      {"EnableAcceleration", REG_SZ, std::string("no\0", 3), [](const SettingsRecord& r) { return r.EnableAcceleration; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" type ") + std::to_string(c.type));
    kvtest::KvRootScope root;
    auto key = RegistryKey::Create(RegistryHive::LocalMachine, kRecordKey);
    ASSERT_TRUE(key.ok());
    // SetValue and SetDword return false when the write succeeds, hence ASSERT_FALSE.
    ASSERT_FALSE(key->SetValue(c.name, c.type, c.bytes));
    // Another value of a good type beside it is still read.
    ASSERT_FALSE(key->SetDword("CT", 3));
    SettingsRecord record;
    // The change flag is ignored here because each case checks the fields directly.
    CheckChangedParameters(&record, ProductId());
    EXPECT_TRUE(c.check(record));
    EXPECT_EQ(record.CT, 3);
  }
}

// The flag reports a change only when a field's value differs: reading the same AccelerateFtp
// twice gives true, then false.
TEST(SettingsRecord, OnlyChangedFieldsAreCopied) {
  kvtest::KvRootScope root;
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, kRecordKey);
  ASSERT_TRUE(key.ok());
  SettingsRecord record;
  EXPECT_FALSE(CheckChangedParameters(&record, ProductId()));
  ASSERT_FALSE(key->SetDword("AccelerateFtp", 1));
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_TRUE(record.AccelerateFtp);
  EXPECT_FALSE(CheckChangedParameters(&record, ProductId()));

  // Antivirus values come from the Av subkey, and an AvForceDownload of 2 reads as true.
  auto av = key->CreateSubKey("Av");
  ASSERT_TRUE(av.ok());
  ASSERT_FALSE(av->SetDword("AvDownloadInterval", 24));
  ASSERT_FALSE(av->SetDword("AvForceDownload", 2));
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_EQ(record.AvDownloadInterval, 24);
  EXPECT_TRUE(record.AvForceDownload);
}

// Without the product key nothing is read, so the record keeps 5 instead of going back to 75, and
// saving fails; a null record gives false for both calls.
TEST(SettingsRecord, MissingProductKeyIsNoChange) {
  kvtest::KvRootScope root;
  SettingsRecord record;
  record.Aggressiveness = 5;
  EXPECT_FALSE(CheckChangedParameters(&record, ProductId()));
  EXPECT_EQ(record.Aggressiveness, 5);
  EXPECT_FALSE(SaveChangedParameters(&record, kRecordKey.c_str()));
  EXPECT_FALSE(CheckChangedParameters(nullptr, ProductId()));
  EXPECT_FALSE(SaveChangedParameters(nullptr, kRecordKey.c_str()));
}

// ParentalControlActive follows SFEnabled of the parental store, so writing a new store is by
// itself a change to the record.
TEST(SettingsRecord, SiteFilterSwitchChangesParentalControlActive) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  SettingsRecord record;
  EXPECT_FALSE(CheckChangedParameters(&record, ProductId()));
  PControlData d;
  d.Enabled = 1;
  d.SFEnabled = 1;
  kvtest::WriteStore(d);
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_EQ(record.ParentalControlActive, 1);
  d.SFEnabled = 0;
  kvtest::WriteStore(d);
  EXPECT_TRUE(CheckChangedParameters(&record, ProductId()));
  EXPECT_EQ(record.ParentalControlActive, 0);
}

TEST(SettingsRecord, SaveWritesTheAntivirusValues) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  SettingsRecord record;
  // These two values differ from the defaults, so saving has to write them.
  record.AvLastDownload = 1234;
  record.AvForceDownload = true;
  // Without the "\Av" key: changed values cannot be written, unchanged ones need not be.
  EXPECT_FALSE(SaveChangedParameters(&record, kRecordKey.c_str()));
  SettingsRecord unchanged;
  EXPECT_TRUE(SaveChangedParameters(&unchanged, kRecordKey.c_str()));

  auto av = RegistryKey::Create(RegistryHive::LocalMachine, kRecordKey + "\\Av");
  ASSERT_TRUE(av.ok());
  EXPECT_TRUE(SaveChangedParameters(&record, kRecordKey.c_str()));
  // True is written as DWORD 1.
  EXPECT_EQ(*av->GetDword("AvLastDownload"), 1234u);
  EXPECT_EQ(*av->GetDword("AvForceDownload"), 1u);
  SettingsRecord reread;
  // Read back into a default record, the saved values count as a change.
  EXPECT_TRUE(CheckChangedParameters(&reread, ProductId()));
  EXPECT_EQ(reread.AvLastDownload, 1234);
  EXPECT_TRUE(reread.AvForceDownload);
}

}  // namespace
}  // namespace kv

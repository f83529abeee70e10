// The settings that the user interface saves, as the other programs read them: the
// record is saved in one process and read by the client library in another.
#include <gtest/gtest.h>

#include "KvUi/settings/CRecord.h"
#include "kvrclnt.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";

// Values that differ from the defaults of both sides.
kv::CSettings Changed() {
  kv::CSettings s;
  s.AdsRemoval = 0;
  s.KillPopups = 0;
  s.DetailedStatus = 0;
  s.CheckUpdates = 1;
  s.Aggressiveness = 99;
  s.CT = 2;
  s.ImageLoss = 4;
  s.StopAnimation = 1;
  s.MaximumPrivacy = 0;
  s.StopFlashAnimation = 1;
  s.EnableAcceleration = 0;
  s.AccelerateFtp = 1;
  s.Adv110 = 3;
  s.Adv143 = 3;
  s.Adv25 = 1;
  s.Adv119 = 1;
  return s;
}

// The child: saves the record as the user interface does.
TEST(SettingsContract, ChildSaves) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as the child of SavedSettingsReachTheClientLibrary";
  kv::CSettings s = Changed();
  ASSERT_TRUE(s.Save(kKey, kv::kMachineRoot));
  ASSERT_FALSE(s.IsFailed());
}

TEST(SettingsContract, SavedSettingsReachTheClientLibrary) {
  if (kvtest::IsChild()) GTEST_SKIP();
  kvtest::KvRootScope root;
  ASSERT_TRUE(kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey).ok());
  int pid = kvtest::SpawnSelf("SettingsContract.ChildSaves");
  ASSERT_EQ(kvtest::WaitChild(pid, 30s), 0);

  SettingsRecord r;
  EXPECT_TRUE(CheckChangedParameters(&r, "tolvenmarkgate_accel"));
  kv::CSettings s = Changed();
  EXPECT_EQ(r.AdsRemoval, s.AdsRemoval != 0);
  EXPECT_EQ(r.KillPopups, s.KillPopups != 0);
  EXPECT_EQ(r.DetailedStatus, s.DetailedStatus != 0);
  EXPECT_EQ(r.CheckUpdates, s.CheckUpdates != 0);
  EXPECT_EQ(r.Aggressiveness, s.Aggressiveness);
  EXPECT_EQ(r.CT, s.CT);
  EXPECT_EQ(r.ImageLoss, s.ImageLoss);
  EXPECT_EQ(r.StopAnimation, s.StopAnimation != 0);
  EXPECT_EQ(r.MaximumPrivacy, s.MaximumPrivacy != 0);
  EXPECT_EQ(r.StopFlashAnimation, s.StopFlashAnimation != 0);
  EXPECT_EQ(r.EnableAcceleration, s.EnableAcceleration != 0);
  EXPECT_EQ(r.AccelerateFtp, s.AccelerateFtp != 0);
  // Nothing changed since: a second check finds nothing new.
  EXPECT_FALSE(CheckChangedParameters(&r, "tolvenmarkgate_accel"));
}

TEST(SettingsContract, ProviderReadsTheMailPorts) {
  GTEST_SKIP() << "the layered provider's reader of the \"Adv\" values has not landed yet; "
                  "RecordsTest checks the values' names, types and root";
}

}  // namespace

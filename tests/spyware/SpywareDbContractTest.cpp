// One "db.def", served by the download point stand-in and stored by the proxy's real
// configuration module, read by the scanner and by the provider's reader. Both must
// see the same signatures and sections; the differences they are meant to have are
// listed one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "KvUi/spyware/CSpywareDatabase.h"
#include "Kvlsp/provider/CSpywareDb.h"
#include "Manager/ModuleManager.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"
#include "tests/webfetch/DownloadPoint.h"

namespace {

namespace fs = std::filesystem;

const char* kFixture =
    "-version-|7||\r\n"
    "Evil Agent|\\Evil Co;SpyAgent.EXE;;Tool.Exe||\r\n"
    "Second|dialer;AB||\r\n"
    "Empty|||\r\n"
    "Gap||spyx||\r\n"
    "three|fields|here||\r\n"
    "-exclusions-|GoodGuy;||\r\n"
    "-ignore-|quiet.exe||\r\n"
    "-lsps-|badlsp.so||\r\n"
    "-unknown-|ignored||\r\n";

std::string Config(const kvtest::DownloadPoint& point) {
  return "[legacy]\r\n"
         "Authorization=1\r\nHandleProxy=2\r\nHandleCache=1\r\nHandleAdsOverride=0\r\nPort=3128\r\n"
         "CfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
         "Proxy0=\"0.0.0.0\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\n"
         "DenialUrl=\"\"\r\nReminderUrl=\"\"\r\nAuthExempt=\"kelvarion\"\r\nListDanger=\"\"\r\nMu=\"\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"" +
         point.Url("/db.def") + "\"\r\nSpDbVersion=7\r\n[Interaction]\r\nMenuIcon=\"" + point.Url("/menu.ico") + "\"\r\n";
}

std::set<std::string> NonEmpty(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& i : items)
    if (!i.empty()) out.insert(i);
  return out;
}

TEST(SpywareDbContractTest, ScannerAndProviderReadTheStoredDatabaseAlike) {
  kvtest::KvRootScope root;
  kvtest::ScopedEnv net("KV_NET_STATE", "none");
  kv::ManualClock clock(1000000);
  kv::ScopedClock useClock(clock);
  kvtest::DownloadPoint point;
  if (!point.ok()) GTEST_SKIP() << "python3 download point did not start";
  point.Put("cfg.html", Config(point));
  point.Put("db.def", kFixture);
  point.Put("menu.ico", "ICON");
  ConfigRecord record;
  record.config_url = point.Url("/cfg.html?id=1");
  ModuleManager manager(ClientLibrary::Get(), record);
  manager.Init();
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        manager.Configure();
        return !manager.IsFetching() && fs::exists(kv::DataFolder() / "db.def");
      },
      std::chrono::seconds(30)));

  kv::CSpywareDatabase scanner(kv::DataFolder());
  scanner.SetMessageHandler([](uint32_t id) { FAIL() << "message " << id; });
  ASSERT_TRUE(scanner.LoadIfNewer());
  kvlsp::CSpywareDb provider(kv::DataFolder() / "db.def");
  ASSERT_TRUE(provider.Reload());
  auto lists = provider.Current();

  // The same signatures and sections.
  EXPECT_EQ(scanner.Version(), 7);
  std::set<std::string> scannerItems;
  for (const auto& s : scanner.Signatures())
    for (const auto& item : s.items)
      if (!item.empty()) scannerItems.insert(item);
  scannerItems.insert("ab");  // difference 4 below
  std::set<std::string> providerItems = NonEmpty(lists->programs);
  providerItems.erase("spyx");  // difference 2 below
  EXPECT_EQ(scannerItems, providerItems);
  EXPECT_EQ(NonEmpty(scanner.Exclusions()->items), NonEmpty(lists->exclusions));
  EXPECT_EQ(NonEmpty(scanner.IgnoreList()->items), NonEmpty(lists->ignored));
  for (const char* file : {"spyagent.exe", "TOOL.EXE", "dialer.exe", "quiet.exe", "goodguy.exe", "x.exe"}) {
    SCOPED_TRACE(file);
    kv::CScanEntry e;
    e.command = std::string("/home/u/bin/") + file;
    bool scannerSays = !scanner.IsIgnored(e) && scanner.Classify(e);
    EXPECT_EQ(scannerSays, kvlsp::CSpywareDb::Listed(*lists, file));
  }

  // The intended differences.
  // 1. "-lsps-" is the scanner's alone.
  ASSERT_TRUE(scanner.ProviderList());
  EXPECT_EQ(scanner.ProviderList()->items, (std::vector<std::string>{"badlsp.so"}));
  EXPECT_FALSE(kvlsp::CSpywareDb::Listed(*lists, "badlsp.so"));
  // 2. Empty fields: the provider skips them, so "Gap||spyx" is a record to it and a
  //    record of three fields to the scanner; "Empty|" is a signature without items to
  //    the scanner and nothing to the provider. Neither lists anything more by it.
  EXPECT_TRUE(kvlsp::CSpywareDb::Listed(*lists, "spyx.exe"));
  kv::CScanEntry gap;
  gap.command = "/home/u/spyx.exe";
  EXPECT_FALSE(scanner.Classify(gap));
  EXPECT_TRUE(std::any_of(scanner.Signatures().begin(), scanner.Signatures().end(),
                          [](const auto& s) { return s.name == "Empty" && NonEmpty(s.items).empty(); }));
  // 3. The scanner matches the whole path (folder items), the provider the file name.
  kv::CScanEntry inFolder;
  inFolder.command = "/home/u/Evil Co/helper";
  EXPECT_TRUE(scanner.Classify(inFolder));
  EXPECT_EQ(inFolder.folderPattern, "\\evil co\\");
  EXPECT_FALSE(kvlsp::CSpywareDb::Listed(*lists, "helper"));
  // 4. Items under three characters drive no removal: the scanner drops them.
  EXPECT_TRUE(kvlsp::CSpywareDb::Listed(*lists, "ab"));
  kv::CScanEntry shortName;
  shortName.command = "/home/u/ab";
  EXPECT_FALSE(scanner.Classify(shortName));
  EXPECT_EQ(scanner.DroppedItems(), (std::vector<std::string>{"Second: ab"}));
  // 5. The provider lists whole program names only: an item inside a longer name (which
  //    the scanner's own rules may count) lists nothing to it.
  for (const char* file : {"my-dialer.exe", "dialers", "goodguy-tool.exe"}) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(kvlsp::CSpywareDb::Listed(*lists, file));
  }
}

}  // namespace

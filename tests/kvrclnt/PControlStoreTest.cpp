#include "common/PControlStore.h"

#include <gtest/gtest.h>

#include "common/CCryptUiRegistry.h"
#include "common/Md5Hex.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Site;

PControlData SampleData() {
  PControlData d;
  d.Type = 1;
  d.Enabled = 1;
  d.SFEnabled = 1;
  d.Password = Md5Hex("secret");
  d.AllUsers.Sites = {Site("kids.org", 1, 0)};
  PControlUser anna = NewPControlUser("anna");
  anna.Enforce = 1;
  anna.AllowPics = 0;
  anna.DenyBrowsing = 1;
  anna.PolicyType = 1;
  anna.Sites = {Site("bad.example", 0, 1), Site("ok.example", 1, 0)};
  d.Users = {anna};
  return d;
}

TEST(PControlStore, WrittenStoreLoadsBackAndIsIntact) {
  kvtest::KvRootScope root;
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  EXPECT_FALSE(store.Exists());
  EXPECT_FALSE(store.IsIntact());
  kvtest::WriteStore(SampleData());
  EXPECT_TRUE(store.Exists());
  EXPECT_TRUE(store.IsIntact());
  EXPECT_EQ(store.ReadTheta(), store.ComputeTheta());
  EXPECT_EQ(store.ReadTheta()->size(), 32u);

  PControlData perUser;
  store.LoadCurrentUser(perUser, "anna");
  EXPECT_EQ(perUser.Type, 1);
  EXPECT_EQ(perUser.Enabled, 1);
  EXPECT_EQ(perUser.SFEnabled, 1);
  EXPECT_EQ(perUser.Password, Md5Hex("secret"));
  const PControlUser* anna = perUser.CurrentRecord();
  ASSERT_NE(anna, nullptr);
  EXPECT_EQ(anna->Name, "anna");
  EXPECT_EQ(anna->Enforce, 1);
  EXPECT_EQ(anna->AllowPics, 0);
  EXPECT_EQ(anna->DenyBrowsing, 1);
  EXPECT_EQ(anna->PolicyType, 1);
  ASSERT_EQ(anna->Sites.size(), 2u);
  EXPECT_EQ(anna->Sites[0].Host, "ok.example");  // list 0 first
  EXPECT_EQ(anna->Sites[0].Domain, 1);
  EXPECT_EQ(anna->Sites[1].Host, "bad.example");
  EXPECT_EQ(anna->Sites[1].PolicyType, 1);
  ASSERT_EQ(perUser.AllUsers.Sites.size(), 1u);

  PControlData unknown;
  store.LoadCurrentUser(unknown, "bert");
  EXPECT_EQ(unknown.CurrentRecord(), nullptr);
}

TEST(PControlStore, ThetaCoversValueTextsAndKeyNamesNotValueNames) {
  kvtest::KvRootScope root;
  PControlData d;
  d.AllUsers.Sites = {Site("kids.org", 1, 0)};
  kvtest::WriteStore(d);
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  std::string text;
  ASSERT_TRUE(store.SerializeKey(store.RootPath(), text));
  PControlData loaded;
  store.LoadCurrentUser(loaded, "x");
  // Root: Type Enabled SFEnabled Password LastSaved Code; then Users, AllUsers and its
  // four values; then Sites, 0, kids.org and its two values.
  std::string want = "000" + std::string() + std::to_string(loaded.LastSaved) + std::to_string(loaded.Code) +
                     "Users" + "AllUsers" + "0" + "1" + "0" + "0" + "Sites" + "0" + "kids.org" + "1" + "0";
  EXPECT_EQ(text, want);
  EXPECT_EQ(*store.ComputeTheta(), Md5Hex(want));

  // A value named Theta in another case is left out too.
  CCryptUiRegistry key(0);
  ASSERT_TRUE(key.Open(store.RootPath(), false));
  key.SetString("THETA", "whatever");
  std::string again;
  ASSERT_TRUE(store.SerializeKey(store.RootPath(), again));
  EXPECT_EQ(again, want);
}

TEST(PControlStore, TamperingIsSeen) {
  struct Case {
    const char* name;
    std::function<void(CCryptUiRegistry&)> tamper;
  };
  const Case cases[] = {
      {"value changed", [](CCryptUiRegistry& k) { k.SetDword("Enabled", 0); }},
      {"theta changed", [](CCryptUiRegistry& k) { k.SetString("Theta", std::string(32, 'A')); }},
      {"theta lower case", [](CCryptUiRegistry& k) {
         std::string t = k.GetString("Theta");
         for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         k.SetString("Theta", t);
       }},
      {"theta removed", [](CCryptUiRegistry& k) { k.DeleteValue(PcsStoredName("Theta")); }},
      {"site added", [](CCryptUiRegistry& k) {
         CCryptUiRegistry s(0);
         ASSERT_TRUE(s.Open(k.Path() + "\\Users\\AllUsers\\Sites\\0\\evil.example", true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    kvtest::WriteStore(SampleData());
    PControlStore store(ProductId(), PcsScheme::kCurrent);
    ASSERT_TRUE(store.IsIntact());
    CCryptUiRegistry key(0);
    ASSERT_TRUE(key.Open(store.RootPath(), false));
    c.tamper(key);
    EXPECT_FALSE(store.IsIntact());
  }
}

TEST(PControlStore, SaveRefusesHostsThatCannotBeKeyNames) {
  kvtest::KvRootScope root;
  for (const char* bad : {"", "a\\b", "x"}) {
    SCOPED_TRACE(bad);
    PControlData d;
    d.AllUsers.Dirty = 1;
    d.AllUsers.Sites = {Site(std::string(bad) == "x" ? std::string(300, 'x').c_str() : bad, 0, 0)};
    PControlStore store(ProductId(), PcsScheme::kCurrent);
    EXPECT_FALSE(store.Save(d));
    EXPECT_FALSE(store.Exists());
  }
}

TEST(PControlStore, CodesOfTwoSavesDiffer) {
  kvtest::KvRootScope root;
  PControlData d;
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  ASSERT_TRUE(store.Save(d));
  int32_t first = d.Code;
  ASSERT_TRUE(store.Save(d));
  EXPECT_NE(d.Code, first);
  EXPECT_GE(d.Code, 0);
  EXPECT_LT(d.Code, 10000);
  EXPECT_TRUE(store.IsIntact());
}

TEST(PControlStore, OlderLayoutIsFoundAndRead) {
  kvtest::KvRootScope root;
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kCurrent);
  PControlStore old(ProductId(), PcsScheme::kOld);
  PControlData d;
  d.Enabled = 1;
  d.Dirty = 1;
  ASSERT_TRUE(old.Save(d));
  EXPECT_TRUE(PControlStore::OldStorePresent(ProductId()));
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kOld);
  EXPECT_TRUE(old.IsIntact());
  PControlData loaded;
  old.LoadCurrentUser(loaded, "x");
  EXPECT_EQ(loaded.Enabled, 1);
  kvtest::WriteStore(PControlData{});
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kCurrent);
}

TEST(PControlStore, AccountNameIsTheLoginName) {
  std::string name = CurrentAccountName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace kv

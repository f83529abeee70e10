/*
 * Checks the parental-control store: data written through kvtest::WriteStore or Save is read back
 * per user, guarded by Theta, an MD5 hex digest of the store's serialized values and key names,
 * and refused when it cannot be stored. Each test works in its own KvRootScope, and
 * TamperingIsSeen makes a fresh one per case so edits do not carry over. The tests also cover
 * detection of the older layout and the Code that changes with each save. They check that the
 * password digest is sealed into a file only the writer reads; run as root, that test reruns
 * itself as another user.
 */
#include "common/PControlStore.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/CCryptUiRegistry.h"
#include "common/ParentalPassword.h"
#include "common/Md5Hex.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Site;

// Globals plus one AllUsers site and one user, anna, whose sites are saved list 1 first and list 0
// second, so loading is seen to reorder them.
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
  // Before any save the store neither exists nor passes its check.
  EXPECT_FALSE(store.Exists());
  EXPECT_FALSE(store.IsIntact());
  kvtest::WriteStore(SampleData());
  EXPECT_TRUE(store.Exists());
  EXPECT_TRUE(store.IsIntact());
  // The Theta stored on save equals one computed from what is now stored; 32 characters is the
  // length of an MD5 hex digest.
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
  // Loading a user also fills in the AllUsers sites.
  ASSERT_EQ(perUser.AllUsers.Sites.size(), 1u);

  PControlData unknown;
  store.LoadCurrentUser(unknown, "bert");
  // An unknown name gives no current record.
  EXPECT_EQ(unknown.CurrentRecord(), nullptr);
}

TEST(PControlStore, ThetaCoversValueTextsAndKeyNamesNotValueNames) {
  kvtest::KvRootScope root;
  PControlData d;
  d.AllUsers.Sites = {Site("kids.org", 1, 0)};
  kvtest::WriteStore(d);
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  std::string text;
  // The serialized text is joined with no separators, and value names such as Type never appear,
  // only their values.
  ASSERT_TRUE(store.SerializeKey(store.RootPath(), text));
  PControlData loaded;
  store.LoadCurrentUser(loaded, "x");
  // Root: Type Enabled SFEnabled Password LastSaved Code; then Users, AllUsers and its
  // four values; then Sites, 0, kids.org and its two values.
  std::string want = "000" + std::string() + std::to_string(loaded.LastSaved) + std::to_string(loaded.Code) +
                     "Users" + "AllUsers" + "0" + "1" + "0" + "0" + "Sites" + "0" + "kids.org" + "1" + "0";
  EXPECT_EQ(text, want);
  // Theta is the MD5 hex of exactly that text.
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
  // Each case changes one thing the digest covers, or the digest itself: a value, the stored
  // Theta, its letter case, its presence, or a new site key with no values.
  const Case cases[] = {
      {"value changed", [](CCryptUiRegistry& k) { k.SetDword("Enabled", 0); }},
      {"theta changed", [](CCryptUiRegistry& k) { k.SetString("Theta", std::string(32, 'A')); }},
      {"theta lower case", [](CCryptUiRegistry& k) {
         std::string t = k.GetString("Theta");
         // Lower-casing must break the check, so the comparison is exact and the stored digest
         // contains upper-case letters.
         for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         k.SetString("Theta", t);
       }},
      {"theta removed", [](CCryptUiRegistry& k) { k.DeleteValue(PcsStoredName("Theta")); }},
      {"site added", [](CCryptUiRegistry& k) {
         // Opening with create adds the key, and a key name alone changes the serialized text.
         CCryptUiRegistry s(0);
         ASSERT_TRUE(s.Open(k.Path() + "\\Users\\AllUsers\\Sites\\0\\evil.example", true));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case keeps each edit from carrying into the next.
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
  // The entry x is replaced by a 300-character host below; the empty host and the one with a
  // backslash cannot be key names either.
  for (const char* bad : {"", "a\\b", "x"}) {
    SCOPED_TRACE(bad);
    PControlData d;
    d.AllUsers.Dirty = 1;
    d.AllUsers.Sites = {Site(std::string(bad) == "x" ? std::string(300, 'x').c_str() : bad, 0, 0)};
    PControlStore store(ProductId(), PcsScheme::kCurrent);
    EXPECT_FALSE(store.Save(d));
    // A refused save writes nothing, not even part of the store.
    EXPECT_FALSE(store.Exists());
  }
}

TEST(PControlStore, CodesOfTwoSavesDiffer) {
  kvtest::KvRootScope root;
  PControlData d;
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  ASSERT_TRUE(store.Save(d));
  // Save writes the new Code back into d.
  int32_t first = d.Code;
  ASSERT_TRUE(store.Save(d));
  EXPECT_NE(d.Code, first);
  EXPECT_GE(d.Code, 0);
  // Codes lie in 0 to 9999 and must differ from the previous save's code.
  EXPECT_LT(d.Code, 10000);
  EXPECT_TRUE(store.IsIntact());
}

TEST(PControlStore, OlderLayoutIsFoundAndRead) {
  kvtest::KvRootScope root;
  // With nothing stored, detection defaults to the current layout.
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kCurrent);
  PControlStore old(ProductId(), PcsScheme::kOld);
  PControlData d;
  d.Enabled = 1;
  d.Dirty = 1;
  ASSERT_TRUE(old.Save(d));
  EXPECT_TRUE(PControlStore::OldStorePresent(ProductId()));
  // The old layout alone makes detection return kOld.
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kOld);
  EXPECT_TRUE(old.IsIntact());
  PControlData loaded;
  old.LoadCurrentUser(loaded, "x");
  EXPECT_EQ(loaded.Enabled, 1);
  kvtest::WriteStore(PControlData{});
  // A current store written afterwards makes detection return kCurrent again.
  EXPECT_EQ(PControlStore::DetectScheme(ProductId()), PcsScheme::kCurrent);
}

// The bytes of every file below a folder that this process may read, as stored and
// with their nibbles swapped back (how the store keeps its values).
std::string ReadableBytes(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing, and the first error ends the
  // walk.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Files this process cannot open are skipped, so the result holds only what the reading user
    // can see.
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string swapped = bytes;
    // Exchanges the nibbles, e.g. 0xAB becomes 0xBA; the mask drops the sign bits that shifting a
    // negative char brings in.
    for (char& c : swapped) c = static_cast<char>(((c & 0x0F) << 4) | ((c >> 4) & 0x0F));
    out += bytes + swapped;
  }
  return out;
}

// The password's digest, old form or new, never stands in the store that every user
// reads: it lies in a file of the store's writer; a store of an older version that
// still holds its MD5 form is read as it is and sealed at its next save.
TEST(PControlStore, PasswordDigestIsSealedWhereOnlyTheWriterReadsIt) {
  if (kvtest::ChildRole() == "other-user") {
    // Supplementary groups go first and the group ids before the user id, since once the user id
    // is dropped the process can change neither.
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
    PControlStore store(ProductId(), PcsScheme::kCurrent);
    PControlData seen;
    ASSERT_TRUE(store.ReadGlobals(seen));
    // Other users read only kSealedPasswordMark in place of the digest.
    EXPECT_EQ(seen.Password, kSealedPasswordMark);
    EXPECT_EQ(ReadSealedPassword(ProductId()), std::nullopt);
    EXPECT_TRUE(store.IsIntact());  // the readers' integrity check covers the mark
    const std::string readable = ReadableBytes(MachineStateFolder());
    EXPECT_FALSE(readable.empty());
    // Neither the new form's marker nor either MD5 digest may appear, swapped or not, in any file
    // this user can read.
    EXPECT_EQ(readable.find("$scrypt$"), std::string::npos);
    EXPECT_EQ(readable.find(Md5Hex("older")), std::string::npos);
    EXPECT_EQ(readable.find(Md5Hex("sunshine1")), std::string::npos);
    // The parent sees only the exit status, so any failure becomes exit code 1.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  kvtest::KvRootScope root;
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ::chmod(root.path().c_str(), 0755);
    const std::string install = "KV_ROOT='" + root.str() + "' '" KV_SOURCE_DIR "/scripts/install-machine' --group 64999 --bin '" KV_BINARY_DIR "/bin' >/dev/null";
    // Installs machine-wide below this root, with KV_ROOT pointing the script at it; the next line
    // confirms the install took.
    ASSERT_EQ(std::system(install.c_str()), 0);
    ASSERT_TRUE(MachineWideInstalled());
  }
  PControlStore store(ProductId(), PcsScheme::kCurrent);
  CCryptUiRegistry key(0);

  // A store of an older version: the MD5 form in its "Password" value.
  PControlData d = SampleData();
  kvtest::WriteStore(d);
  ASSERT_TRUE(key.Open(store.RootPath(), false));
  // Puts back the MD5 form with a matching Theta, as an older version would have left them, so the
  // store stays intact.
  key.SetString("Password", Md5Hex("older"));
  key.SetString("Theta", *store.ComputeTheta());
  key.Close();
  PControlData old;
  ASSERT_TRUE(store.ReadGlobals(old));
  EXPECT_EQ(old.Password, Md5Hex("older"));
  // PasswordMatches accepts the MD5 form.
  EXPECT_TRUE(PasswordMatches("older", old.Password));
  // Its next save seals it.
  ASSERT_TRUE(store.Save(old));
  ASSERT_TRUE(key.Open(store.RootPath(), false));
  // After the save only the mark stays in the store; the digest moves to the sealed file
  // unchanged, still in MD5 form.
  EXPECT_EQ(key.GetString("Password"), kSealedPasswordMark);
  key.Close();
  EXPECT_EQ(ReadSealedPassword(ProductId()), Md5Hex("older"));
  EXPECT_TRUE(store.IsIntact());
  PControlData reread;
  ASSERT_TRUE(store.ReadGlobals(reread));
  EXPECT_TRUE(PasswordMatches("older", reread.Password));

  // A new password: the new form, sealed the same way.
  reread.Password = MakePasswordHash("sunshine1");
  // Dirty makes the save write the changed globals.
  reread.Dirty = 1;
  ASSERT_TRUE(store.Save(reread));
  PControlData fresh;
  ASSERT_TRUE(store.ReadGlobals(fresh));
  EXPECT_TRUE(IsPasswordHash(fresh.Password));
  EXPECT_TRUE(PasswordMatches("sunshine1", fresh.Password));
  EXPECT_FALSE(PasswordMatches("older", fresh.Password));
  EXPECT_TRUE(store.IsIntact());
  // Nothing else of the store was lost on the way.
  PControlData anna;
  store.LoadCurrentUser(anna, "anna");
  ASSERT_NE(anna.CurrentRecord(), nullptr);
  EXPECT_EQ(anna.CurrentRecord()->Sites.size(), 2u);
  EXPECT_EQ(anna.Enabled, 1);

  // Everything above ran as the current user; checking ownership and reading as another user need
  // root.
  if (!as_root) GTEST_SKIP() << "needs root to read the store as another user";
  struct stat st {};
  ASSERT_EQ(::stat(SealedPasswordFile(ProductId()).c_str(), &st), 0);
  // The sealed file must belong to root and be readable and writable by its owner only.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reruns this test in a child with KVTEST_ROLE=other-user, which takes the branch at the top.
  const int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "other-user"}});
  EXPECT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(60)), 0);
}

TEST(PControlStore, AccountNameIsTheLoginName) {
  std::string name = CurrentAccountName();
  EXPECT_FALSE(name.empty());
  // The name carries no backslash-separated prefix.
  EXPECT_EQ(name.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace kv

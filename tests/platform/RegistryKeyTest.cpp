/*
 * Tests RegistryKey, a registry kept per hive in a store file: case-folded name lookup, path
 * parsing and limits, typed values, a fixed enumeration order, deletion and stale handles, hive
 * separation, and behaviour when store files are damaged or crafted. Some tests span processes:
 * the parent starts itself again through kvtest::SpawnSelf, naming a RegistryKeyChild test and
 * passing environment variables, and each child test skips itself unless kvtest::IsChild() holds.
 * The parent then waits for the child's exit status and compares what the child wrote or saw. This
 * shows that ordering and writes hold across processes as well as across threads.
 */
#include "platform/RegistryKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using Names = std::vector<std::string>;

// Records a non-fatal failure and returns a default-constructed RegistryKey so the test can
// continue; calls on such a key fail with invalid_argument, as the GetValue on RegistryKey() below
// checks.
RegistryKey MustCreate(RegistryHive hive, std::string_view path) {
  auto k = RegistryKey::Create(hive, path);
  EXPECT_TRUE(k.ok()) << path << ": " << k.error().message();
  return k.ok() ? *k : RegistryKey();
}

// Turns an error into a failed expectation and an empty list, so the comparison that follows still
// runs.
Names MustList(const Result<Names>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Names{};
}

// Lookups fold case, but the first spelling used is the one stored and reported.
TEST(RegistryKey, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  kvtest::KvRootScope root;
  auto key = MustCreate(RegistryHive::LocalMachine, "Software\\MixedCase");
  EXPECT_EQ(key.Path(), "Software\\MixedCase");

  auto again = RegistryKey::Create(RegistryHive::LocalMachine, "SOFTWARE\\mixedcase\\Child");
  ASSERT_TRUE(again.ok());
  // Opening with other case returns the existing spelling, so no second key is made.
  EXPECT_EQ(again->Path(), "Software\\MixedCase\\Child");

  ASSERT_FALSE(key.SetDword("Alpha", 1));
  ASSERT_FALSE(key.SetDword("beta", 2));
  ASSERT_FALSE(key.SetDword("ALPHA", 3));  // overwrites "Alpha", keeps its spelling and place
  EXPECT_EQ(MustList(key.ValueNames()), (Names{"Alpha", "beta"}));
  // The value written as ALPHA is found as alpha, holding 3.
  auto v = key.GetDword("alpha");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3u);
  // The parent lists only MixedCase, so the differently cased Create made no sibling.
  EXPECT_EQ(MustList(RegistryKey::Open(RegistryHive::LocalMachine, "software")->SubKeyNames()),
            (Names{"MixedCase"}));
  EXPECT_FALSE(key.DeleteValue("BETA"));
  EXPECT_EQ(key.GetValue("beta").error(), std::errc::no_such_file_or_directory);
}

TEST(RegistryKey, PathsSkipEmptyComponentsAndRefuseBadNames) {
  kvtest::KvRootScope root;
  ASSERT_TRUE(RegistryKey::Create(RegistryHive::LocalMachine, "Software\\Kv").ok());
  struct Case {
    const char* name;
    std::string path;
    bool ok;
    const char* want;  // Path() of the opened key
  };
  // A name of exactly kMaxKeyNameBytes fails here only because no such key exists yet; the Create
  // after the loop shows that length is allowed, while one byte more is refused.
  const Case cases[] = {
      {"plain", "Software\\Kv", true, "Software\\Kv"},
      {"leading, trailing and doubled separators", "\\Software\\\\Kv\\", true, "Software\\Kv"},
      {"empty path is the root", "", true, ""},
      {"only separators", "\\\\", true, ""},
      {"missing key", "Software\\Nope", false, nullptr},
      {"name at the limit", "Software\\" + std::string(kMaxKeyNameBytes, 'k'), false, nullptr},
      {"name too long", "Software\\" + std::string(kMaxKeyNameBytes + 1, 'k'), false, nullptr},
      {"NUL in a name", std::string("Soft\0ware", 9), false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = RegistryKey::Open(RegistryHive::LocalMachine, c.path);
    ASSERT_EQ(k.ok(), c.ok) << (k.ok() ? "" : k.error().message());
    if (c.ok) {
      EXPECT_EQ(k->Path(), c.want);
    }
  }
  EXPECT_TRUE(RegistryKey::Create(RegistryHive::LocalMachine, "Software\\" + std::string(kMaxKeyNameBytes, 'k')).ok());
  EXPECT_EQ(RegistryKey::Create(RegistryHive::LocalMachine, std::string(kMaxKeyNameBytes + 1, 'k')).error(),
            std::errc::invalid_argument);
  std::string deep;
  // Builds kMaxKeyDepth + 1 components, each followed by a separator, and Create refuses the path
  // with invalid_argument.
  for (size_t i = 0; i <= kMaxKeyDepth; ++i) deep += "d\\";
  EXPECT_EQ(RegistryKey::Create(RegistryHive::LocalMachine, deep).error(), std::errc::invalid_argument);
}

// Each case round-trips through SetValue and GetValue with type and bytes unchanged, embedded or
// missing NULs included; QueryValue reports the stored byte count, not a string length.
TEST(RegistryKey, ValuesKeepTypeAndBytes) {
  kvtest::KvRootScope root;
  auto key = MustCreate(RegistryHive::CurrentUser, "Software\\Types");
  struct Case {
    const char* name;
    uint32_t type;
    std::string bytes;
  };
  // The case with an empty name writes the key's default value, the same name used for it in the
  // hive test below.
  const Case cases[] = {
      {"none, empty", REG_NONE, ""},
      {"string", REG_SZ, std::string("text\0", 5)},
      {"string without NUL", REG_SZ, "raw"},
      {"expand string", REG_EXPAND_SZ, std::string("%HOME%\\x\0", 9)},
      {"binary with NULs and high bytes", REG_BINARY, std::string("\0\x01\xff\x80\0", 5)},
      {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
      {"short dword kept as written", REG_DWORD, std::string("\x01", 1)},
      {"multi string", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"", REG_BINARY, "default value"},
      {"name with \\ inside", REG_SZ, std::string("v\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(key.SetValue(c.name, c.type, c.bytes));
    auto v = key.GetValue(c.name);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.bytes);
    auto info = key.QueryValue(c.name);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->size, c.bytes.size());
  }
  // GetDword reads the four stored bytes little-endian, so 78 56 34 12 gives 0x12345678; a
  // one-byte DWORD stays as written, but GetDword refuses it.
  EXPECT_EQ(*key.GetDword("dword"), 0x12345678u);
  EXPECT_EQ(key.GetDword("short dword kept as written").error(), std::errc::invalid_argument);
  // GetString returns "raw" even without a terminating NUL, and it refuses a DWORD value.
  EXPECT_EQ(*key.GetString("string without NUL"), "raw");
  EXPECT_EQ(key.GetString("dword").error(), std::errc::invalid_argument);
  // Type 11, a name with a NUL and an over-long name give invalid_argument, while data over
  // kMaxValueBytes gives file_too_large.
  EXPECT_EQ(key.SetValue("x", 11, "12345678"), std::errc::invalid_argument);
  EXPECT_EQ(key.SetValue(std::string("a\0b", 3), REG_SZ, "x"), std::errc::invalid_argument);
  EXPECT_EQ(key.SetValue(std::string(kMaxValueNameBytes + 1, 'n'), REG_SZ, "x"), std::errc::invalid_argument);
  EXPECT_EQ(key.SetValue("big", REG_BINARY, std::string(kMaxValueBytes + 1, 'b')), std::errc::file_too_large);
  EXPECT_EQ(key.DeleteValue("missing"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(RegistryKey().GetValue("x").error(), std::errc::invalid_argument);
}

// Values enumerate in creation order: an overwrite keeps its place, and a name deleted and made
// again goes last.
TEST(RegistryKey, EnumerationOrderIsFixed) {
  kvtest::KvRootScope root;
  auto key = MustCreate(RegistryHive::LocalMachine, "Software\\Order");
  for (const char* n : {"zeta", "Alpha", "mid", "beta"}) ASSERT_FALSE(key.SetDword(n, 1));
  ASSERT_FALSE(key.SetDword("ALPHA", 2));  // keeps its place
  ASSERT_FALSE(key.DeleteValue("mid"));
  ASSERT_FALSE(key.SetDword("Mid", 3));  // re-created: last
  const Names values = {"zeta", "Alpha", "beta", "Mid"};
  EXPECT_EQ(MustList(key.ValueNames()), values);

  // Upper-cased byte order: '_' (0x5F) sorts after the letters, '1' before them.
  for (const char* n : {"b", "a_b", "AAB", "_x", "C", "1"}) ASSERT_TRUE(key.CreateSubKey(n).ok());
  // Sorted by upper-cased bytes: 1 < AAB < A_B < B < C < _X, with the original spellings reported.
  const Names subkeys = {"1", "AAB", "a_b", "b", "C", "_x"};
  EXPECT_EQ(MustList(key.SubKeyNames()), subkeys);

  // Index access matches the lists; one past the end and SIZE_MAX both give
  // no_such_file_or_directory.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(*key.ValueNameAt(i), values[i]);
  for (size_t i = 0; i < subkeys.size(); ++i) EXPECT_EQ(*key.SubKeyNameAt(i), subkeys[i]);
  EXPECT_EQ(key.ValueNameAt(values.size()).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(key.SubKeyNameAt(SIZE_MAX).error(), std::errc::no_such_file_or_directory);

  auto info = key.QueryInfo();
  ASSERT_TRUE(info.ok());
  // maxValueNameLen 5 comes from zeta or Alpha, maxSubKeyLen 3 from AAB or a_b, and maxValueLen 4
  // from one DWORD.
  EXPECT_EQ(info->values, 4u);
  EXPECT_EQ(info->subKeys, 6u);
  EXPECT_EQ(info->maxValueNameLen, 5u);
  EXPECT_EQ(info->maxSubKeyLen, 3u);
  EXPECT_EQ(info->maxValueLen, 4u);
  EXPECT_LE(info->lastWriteTime, std::chrono::system_clock::now());
}

// Child: lists the key of the parent's order test into a file.
TEST(RegistryKeyChild, ListOrder) {
  // Opens CurrentUser, the hive the parent writes to, and prints v and k lines in the same form
  // the parent builds.
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  auto key = RegistryKey::Open(RegistryHive::CurrentUser, "Software\\Order");
  ASSERT_TRUE(key.ok()) << key.error().message();
  std::ofstream out(kvtest::EnvText("REGTEST_OUT"));
  for (const auto& n : MustList(key->ValueNames())) out << "v " << n << "\n";
  for (const auto& n : MustList(key->SubKeyNames())) out << "k " << n << "\n";
}

TEST(RegistryKey, OrderIsTheSameInAnotherProcess) {
  kvtest::KvRootScope root;
  auto key = MustCreate(RegistryHive::CurrentUser, "Software\\Order");
  // A fixed seed of 7 gives the same names each run.
  std::mt19937 rng(7);
  std::ostringstream want;
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    // Alternating case makes ordering depend on case folding, and the index suffix keeps every
    // name unique even when rng repeats a number.
    std::string name = (i % 2 ? "Val" : "val") + std::to_string(rng() % 1000) + "_" + std::to_string(i);
    ASSERT_FALSE(key.SetString(name, "x"));
    want << "v " << name << "\n";
    keys.push_back((i % 3 ? "Key" : "key") + std::to_string(rng() % 1000) + "_" + std::to_string(i));
    ASSERT_TRUE(key.CreateSubKey(keys.back()).ok());
  }
  // Values are expected in write order; subkeys are expected in this process's own listing order,
  // which the child must reproduce.
  for (const auto& n : MustList(key.SubKeyNames())) want << "k " << n << "\n";

  const auto out = root.path() / "order.txt";
  int pid = kvtest::SpawnSelf("RegistryKeyChild.ListOrder", {{"REGTEST_OUT", out.string()}});
  ASSERT_GT(pid, 0);
  // Waits up to 60 seconds for exit status 0 before reading the child's file.
  ASSERT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(60)), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), want.str());
}

constexpr int kWritesPerChild = 300;

// Child: writes kWritesPerChild values named after its tag into one shared key, in
// order, plus subkeys that the other writer creates too.
TEST(RegistryKeyChild, Writer) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  const std::string tag = kvtest::EnvText("REGTEST_TAG");
  for (int i = 0; i < kWritesPerChild; ++i) {
    // Each round creates one of ten subkeys that both writers also create, so Create meets
    // existing keys from two processes; the parent expects exactly ten.
    auto key = RegistryKey::Create(RegistryHive::LocalMachine, "Software\\Shared\\Sub" + std::to_string(i % 10));
    ASSERT_TRUE(key.ok()) << key.error().message();
    // Reopens the shared key each round instead of keeping one handle across writes.
    auto shared = RegistryKey::Create(RegistryHive::LocalMachine, "Software\\Shared");
    ASSERT_TRUE(shared.ok()) << shared.error().message();
    // Name is tag plus index and data is tag=index*7; for example, a3 holds a=21, which the
    // watcher recomputes to check the bytes.
    auto ec = shared->SetString(tag + std::to_string(i), tag + "=" + std::to_string(i * 7));
    ASSERT_FALSE(ec) << ec.message();
  }
}

// Child: watches the shared key while the writers run. Each writer's values must
// appear in the order written, each with its full data, until all are there.
TEST(RegistryKeyChild, Watcher) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    // Open fails until a writer has made the key, so the watcher retries every 2 ms.
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, "Software\\Shared");
    if (!key.ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    auto names = key->ValueNames();
    ASSERT_TRUE(names.ok()) << names.error().message();
    std::map<std::string, int> seen;
    // Names come back in creation order, so each tag's indices must count up from 0 without a gap;
    // seen is rebuilt on every pass.
    for (const auto& n : *names) {
      auto v = key->GetString(n);
      ASSERT_TRUE(v.ok()) << n << ": " << v.error().message();
      // The first character is the writer's tag and the rest is the index, matching the writer's
      // names.
      std::string tag = n.substr(0, 1);
      int i = std::stoi(n.substr(1));
      EXPECT_EQ(*v, tag + "=" + std::to_string(i * 7));
      EXPECT_EQ(i, seen[tag]++) << "writer " << tag << " value out of order";
    }
    // Done only when both writers' 300 values are visible; otherwise it rereads until the 90
    // second deadline.
    complete = seen["a"] == kWritesPerChild && seen["b"] == kWritesPerChild;
  }
  EXPECT_TRUE(complete);
}

// The watcher is started before the writers and waited on last, and the final counts check that no
// write was lost and no subkey was duplicated.
TEST(RegistryKey, ConcurrentWritersInOtherProcessesLoseNothing) {
  kvtest::KvRootScope root;
  int watcher = kvtest::SpawnSelf("RegistryKeyChild.Watcher");
  int a = kvtest::SpawnSelf("RegistryKeyChild.Writer", {{"REGTEST_TAG", "a"}});
  int b = kvtest::SpawnSelf("RegistryKeyChild.Writer", {{"REGTEST_TAG", "b"}});
  ASSERT_GT(watcher, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(kvtest::WaitChild(a, std::chrono::seconds(120)), 0);
  EXPECT_EQ(kvtest::WaitChild(b, std::chrono::seconds(120)), 0);
  EXPECT_EQ(kvtest::WaitChild(watcher, std::chrono::seconds(120)), 0);

  auto key = RegistryKey::Open(RegistryHive::LocalMachine, "Software\\Shared");
  ASSERT_TRUE(key.ok());
  // 2 writers times 300 gives 600 values, and the ten shared subkeys appear once each.
  EXPECT_EQ(MustList(key->ValueNames()).size(), 2u * kWritesPerChild);
  EXPECT_EQ(MustList(key->SubKeyNames()).size(), 10u);
}

TEST(RegistryKey, ThreadsShareOneStore) {
  kvtest::KvRootScope root;
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread Creates the same key every round and writes names unique to it, so 4 times 50
    // gives the 200 values expected after join.
    threads.emplace_back([t] {
      for (int i = 0; i < kWrites; ++i) {
        auto key = RegistryKey::Create(RegistryHive::LocalMachine, "Software\\Threads");
        ASSERT_TRUE(key.ok());
        EXPECT_FALSE(key->SetDword("t" + std::to_string(t) + "_" + std::to_string(i), static_cast<uint32_t>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, "Software\\Threads");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(MustList(key->ValueNames()).size(), static_cast<size_t>(kThreads * kWrites));
}

TEST(RegistryKey, DeletionRulesAndStaleHandles) {
  kvtest::KvRootScope root;
  auto top = MustCreate(RegistryHive::LocalMachine, "Software\\Del\\A\\B");
  auto a = MustCreate(RegistryHive::LocalMachine, "Software\\Del\\A");
  ASSERT_FALSE(top.SetDword("v", 1));

  // DeleteKey removes only a key without subkeys, and A still holds B; an empty path, a hive's
  // root, is refused.
  EXPECT_EQ(RegistryKey::DeleteKey(RegistryHive::LocalMachine, "Software\\Del\\A"), std::errc::directory_not_empty);
  EXPECT_EQ(RegistryKey::DeleteKey(RegistryHive::LocalMachine, ""), std::errc::invalid_argument);
  MustCreate(RegistryHive::ClassesRoot, ".kv");
  // Even written as a lone separator, a hive's root is refused by DeleteTree.
  EXPECT_EQ(RegistryKey::DeleteTree(RegistryHive::ClassesRoot, "\\"), std::errc::invalid_argument);
  EXPECT_EQ(RegistryKey::DeleteKey(RegistryHive::ClassesRoot, ""), std::errc::invalid_argument);
  EXPECT_EQ(RegistryKey::DeleteKey(RegistryHive::LocalMachine, "Software\\Missing"),
            std::errc::no_such_file_or_directory);

  // DeleteTree takes a case-folded path and removes A together with B.
  ASSERT_FALSE(RegistryKey::DeleteTree(RegistryHive::LocalMachine, "software\\del\\a"));
  // Handles opened before the deletion now fail with kKeyDeleted for reads, writes and
  // CreateSubKey, and this error maps to 1018.
  EXPECT_EQ(top.GetValue("v").error(), RegistryErrc::kKeyDeleted);
  EXPECT_EQ(a.SetDword("v", 1), RegistryErrc::kKeyDeleted);
  EXPECT_EQ(a.CreateSubKey("x").error(), RegistryErrc::kKeyDeleted);
  EXPECT_EQ(RegistryErrorToWin32(a.SetDword("v", 1)), 1018u);

  // A key made again under the same path is a new key; the old handle stays dead.
  auto again = MustCreate(RegistryHive::LocalMachine, "Software\\Del\\A\\B");
  // The new B has no v, while top still reports kKeyDeleted, so an old handle is not rebound by
  // path.
  EXPECT_EQ(again.GetValue("v").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(top.GetValue("v").error(), RegistryErrc::kKeyDeleted);

  ASSERT_FALSE(again.SetDword("w", 1));
  // DeleteKey succeeds on B while it holds a value, so only subkeys block DeleteKey.
  ASSERT_FALSE(RegistryKey::DeleteKey(RegistryHive::LocalMachine, "Software\\Del\\A\\B"));
  EXPECT_EQ(MustList(RegistryKey::Open(RegistryHive::LocalMachine, "Software\\Del\\A")->SubKeyNames()), Names{});
}

TEST(RegistryKey, HivesAreSeparateAndClassesRootIsAView) {
  kvtest::KvRootScope root;
  struct Case {
    RegistryHive hive;
    const char* value;
  };
  const Case cases[] = {{RegistryHive::LocalMachine, "machine"},
                        {RegistryHive::CurrentUser, "user"},
                        {RegistryHive::Users, "users"}};
  // The same path in three hives holds three separate values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_FALSE(MustCreate(c.hive, "Software\\Hive").SetString("who", c.value));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(*RegistryKey::Open(c.hive, "Software\\Hive")->GetString("who"), c.value);
  }

  // A ClassesRoot key shows up under LocalMachine SOFTWARE\CLASSES, reachable with any case, and
  // its default value can be read there.
  auto cls = MustCreate(RegistryHive::ClassesRoot, ".kvx");
  EXPECT_EQ(cls.Path(), ".kvx");
  EXPECT_EQ(cls.Hive(), RegistryHive::ClassesRoot);
  ASSERT_FALSE(cls.SetString("", "kvfile"));
  auto seen = RegistryKey::Open(RegistryHive::LocalMachine, "SOFTWARE\\CLASSES\\.KVX");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen->GetString(""), "kvfile");
  EXPECT_EQ(MustList(RegistryKey::Open(RegistryHive::ClassesRoot, "")->SubKeyNames()), Names{".kvx"});

  struct stat st{};
  // Without a machine-wide install every hive is a private file of the running user.
  ASSERT_EQ(::stat((MachineStateFolder() / "registry.db").c_str(), &st), 0);
  // Only the owner may read or write each store file: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((UserStateFolder() / "registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RegistryKey, DamagedOrUnreadableStoreGivesAClearError) {
  struct Case {
    const char* name;
    std::string contents;  // empty: a folder in place of the file
    std::error_code want;
  };
  // Starts with the database file header, followed by 8192 random bytes from seed 1.
  std::string header_then_garbage("SQLite format 3\0", 16);
  std::mt19937 rng(1);
  for (int i = 0; i < 8192; ++i) header_then_garbage.push_back(static_cast<char>(rng()));
  const Case cases[] = {
      {"text file", "this is no registry\n", RegistryErrc::kStoreCorrupt},
      {"zeros", std::string(8192, '\0'), RegistryErrc::kStoreCorrupt},
      {"database header, garbage after", header_then_garbage, RegistryErrc::kStoreCorrupt},
      {"folder in place of the file", "", RegistryErrc::kStoreUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so the file placed by one case is gone before the next.
    kvtest::KvRootScope root;
    const auto file = MachineStateFolder() / "registry.db";
    // Empty contents put a folder where the file should be, which gives kStoreUnavailable instead
    // of kStoreCorrupt.
    if (c.contents.empty()) {
      std::filesystem::create_directories(file);
    } else {
      std::ofstream(file, std::ios::binary) << c.contents;
    }
    auto k = RegistryKey::Open(RegistryHive::LocalMachine, "Software");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), c.want) << k.error().message();
    // The error must carry message text as well as its code.
    EXPECT_FALSE(k.error().message().empty());
    EXPECT_EQ(RegistryKey::Create(RegistryHive::LocalMachine, "Software").error(), c.want);
    // The user's hive is a separate file and still works.
    EXPECT_TRUE(RegistryKey::Create(RegistryHive::CurrentUser, "Software").ok());
    // Once the file is replaced by a good store, the hive works again.
    std::filesystem::remove_all(file);
    // After the file is removed, Create builds a working store at once, so the earlier failure
    // does not stick.
    EXPECT_TRUE(RegistryKey::Create(RegistryHive::LocalMachine, "Software").ok());
  }
}

// A store file made by someone else to hang or steer its reader: SQL of the file's own
// schema never runs; opening it fails with a clear error, within a bound.
TEST(RegistryKey, CraftedStoreIsRefusedWithoutHanging) {
  // A vals table in the layout the store uses; each case adds a keys object that is a recursive
  // view, a trigger, or an extra table.
  const std::string tables =
      "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name BLOB NOT NULL,"
      " fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));";
  const std::string keys_table =
      "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
      " fold BLOB NOT NULL, written INTEGER NOT NULL, UNIQUE(parent, fold));"
      "INSERT INTO keys VALUES(1, 0, x'', x'', 0);";
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"recursive view in place of a table",
       tables +
           "CREATE VIEW keys AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
           " SELECT x AS id, 0 AS parent, x'' AS name, x'' AS fold, 0 AS written FROM c;"},
      {"trigger on a table", tables + keys_table +
                                 "CREATE TRIGGER t AFTER INSERT ON vals BEGIN"
                                 " UPDATE vals SET data = x'00' WHERE id = new.id; END;"},
      {"table of its own", tables + keys_table + "CREATE TABLE extra(x);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const auto file = MachineStateFolder() / "registry.db";
    // Builds the file with python3's sqlite3 module and sets an application_id, so only the schema
    // differs between cases; the path and SQL are quoted on a shell command line.
    const std::string cmd = "/usr/bin/python3 -c \"import sqlite3, sys; d = sqlite3.connect(sys.argv[1]);"
                            " d.executescript(sys.argv[2] + 'PRAGMA application_id=1263948359;'); d.close()\" '" +
                            file.string() + "' \"" + c.sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto start = std::chrono::steady_clock::now();
    auto k = RegistryKey::Create(RegistryHive::LocalMachine, "Software\\Kv");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), RegistryErrc::kStoreCorrupt) << k.error().message();
    // Refusal must take less than 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(RegistryKey, StoreDamagedWhileOpenGivesAClearError) {
  kvtest::KvRootScope root;
  auto key = MustCreate(RegistryHive::CurrentUser, "Software\\Victim");
  // 200 values of 300 bytes make the database and its -wal file span many pages.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(key.SetString("v" + std::to_string(i), std::string(300, 'x')));
  const auto file = UserStateFolder() / "registry.db";
  // Write garbage over the pages of the database and its log, keeping the files.
  for (const char* suffix : {"", "-wal"}) {
    auto f = file.string() + suffix;
    auto size = std::filesystem::file_size(f);
    std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng(3);
    // From offset 100, 64 random bytes are written every 512 bytes, so parts of each page change
    // while file sizes stay the same.
    for (uintmax_t off = 100; off < size; off += 512) {
      out.seekp(static_cast<std::streamoff>(off));
      for (int i = 0; i < 64; ++i) out.put(static_cast<char>(rng()));
    }
  }
  // Whatever the reads give, it is a value or an error, never a crash.
  for (int i = 0; i < 200; ++i) {
    auto v = key.GetValue("v" + std::to_string(i));
    if (!v.ok()) {
      // A failed read must map to a nonzero Win32 code, so a caller always sees an error.
      EXPECT_NE(RegistryErrorToWin32(v.error()), 0u);
    }
  }
  // A fresh open may succeed or fail; when it fails, it must say why.
  auto fresh = RegistryKey::Open(RegistryHive::CurrentUser, "Software\\Victim");
  if (!fresh.ok()) {
    EXPECT_FALSE(fresh.error().message().empty());
  }
}

}  // namespace
}  // namespace kv

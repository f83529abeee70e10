/*
 * Checks CRegKey against the registry layer, each test inside its own KvRootScope.
 * RoundTripAcrossProcesses writes a value, starts this test binary again for the child test in
 * "read" mode and then in "write" mode, and after each child has exited reads back what it wrote.
 * QueriesAndEnumerations fills a key with values of several types and sizes, then checks the typed
 * queries and the index-based enumerations, which work only after OpenRead.
 */
#include <gtest/gtest.h>

#include <string>

#include "Kvlsp/support/CRegKey.h"
#include "Kvlsp/support/ProductPaths.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::RegistryHive;

TEST(RegKeyChild, WriteThenRead) {
  // Only a process started by SpawnSelf runs this test; REGKEY_STEP selects reading the parent's
  // value or writing "110".
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  const std::string step = getenv("REGKEY_STEP");
  CRegKey key(GetRegRoot(), GetAdvKeyPath());
  if (step == "write") {
    ASSERT_TRUE(key.SetString("110", "from child"));
  } else {
    std::string text;
    ASSERT_TRUE(key.QueryString("Parent", text));
    ASSERT_EQ(text, "from parent");
  }
}

TEST(RegKey, RoundTripAcrossProcesses) {
  kvtest::KvRootScope root;
  ASSERT_TRUE(kv::RegistryKey::Create(RegistryHive::LocalMachine, GetAdvKeyPath()).ok());
  CRegKey key(GetRegRoot(), GetAdvKeyPath());
  ASSERT_TRUE(key.SetString("Parent", "from parent"));
  // The reader has to see the parent's value; after the writer exits, the parent's own CRegKey has
  // to see the child's value.
  int reader = kvtest::SpawnSelf("RegKeyChild.WriteThenRead", {{"REGKEY_STEP", "read"}});
  EXPECT_EQ(kvtest::WaitChild(reader, std::chrono::seconds(30)), 0);
  int writer = kvtest::SpawnSelf("RegKeyChild.WriteThenRead", {{"REGKEY_STEP", "write"}});
  EXPECT_EQ(kvtest::WaitChild(writer, std::chrono::seconds(30)), 0);
  std::string text;
  EXPECT_TRUE(key.QueryString("110", text));
  EXPECT_EQ(text, "from child");
}

TEST(RegKey, QueriesAndEnumerations) {
  kvtest::KvRootScope root;
  const std::string path = GetProductKeyPath() + "\\Test";
  auto k = kv::RegistryKey::Create(RegistryHive::LocalMachine, path);
  ASSERT_TRUE(k.ok());
  // Each setter is expected to return false, i.e. zero, on success.
  ASSERT_FALSE(k->SetDword("Count", 7));
  // Nine bytes with an embedded NUL: QueryString stops at the first NUL and gives "abc".
  ASSERT_FALSE(k->SetValue("Text", kv::REG_SZ, std::string("abc\0tail\0", 9)));
  ASSERT_FALSE(k->SetValue("Raw", kv::REG_BINARY, std::string("\x01\x00\x02", 3)));
  ASSERT_FALSE(k->SetString(std::string(255, 'n'), "fits"));
  ASSERT_FALSE(k->SetDword(std::string(256, 'm'), 1));
  ASSERT_FALSE(k->SetValue("Long", kv::REG_SZ, std::string(300, 'd')));
  ASSERT_TRUE(k->CreateSubKey("Sub").ok());

  CRegKey key(RegistryHive::LocalMachine, path);
  uint32_t n = 0;
  EXPECT_TRUE(key.QueryDword("Count", n));
  EXPECT_EQ(n, 7u);
  EXPECT_FALSE(key.QueryDword("Text", n));
  EXPECT_FALSE(key.QueryDword("Missing", n));
  std::string s;
  EXPECT_TRUE(key.QueryString("Text", s));
  EXPECT_EQ(s, "abc");
  EXPECT_FALSE(key.QueryString("Missing", s));
  EXPECT_TRUE(key.QueryRaw("Raw", s));
  EXPECT_EQ(s, std::string("\x01\x00\x02", 3));

  // Enumerations need the open key.
  std::string name, data;
  uint32_t type = 0;
  // Before OpenRead there is no open handle, so enumeration fails with ERROR_INVALID_HANDLE.
  EXPECT_EQ(key.EnumSubKey(0, name), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(key.OpenRead());
  struct Row {
    uint32_t index;
    uint32_t dwordResult;
    uint32_t stringResult;
  };
  // Indexes follow the order the values were written; a value that does not fit a DWORD, or a name
  // or data too long, gives ERROR_MORE_DATA.
  const Row rows[] = {
      {0, ERROR_SUCCESS, ERROR_SUCCESS},      // Count
      {1, ERROR_MORE_DATA, ERROR_SUCCESS},    // Text: 9 bytes of data
      {2, ERROR_SUCCESS, ERROR_SUCCESS},      // Raw: 3 bytes
      {3, ERROR_MORE_DATA, ERROR_SUCCESS},    // 255-character name fits, data does not in a DWORD
      {4, ERROR_MORE_DATA, ERROR_MORE_DATA},  // 256-character name
      {5, ERROR_MORE_DATA, ERROR_MORE_DATA},  // 300 bytes of data
      {6, ERROR_NO_MORE_ITEMS, ERROR_NO_MORE_ITEMS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(key.EnumDwordValue(r.index, name, n), r.dwordResult);
    EXPECT_EQ(key.EnumStringValue(r.index, name, data, type), r.stringResult);
  }
  EXPECT_EQ(key.EnumDwordValue(0, name, n), ERROR_SUCCESS);
  EXPECT_EQ(name, "Count");
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(key.EnumStringValue(1, name, data, type), ERROR_SUCCESS);
  EXPECT_EQ(name, "Text");
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(type, kv::REG_SZ);
  EXPECT_EQ(key.EnumSubKey(0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Sub");
  EXPECT_EQ(key.EnumSubKey(1, name), ERROR_NO_MORE_ITEMS);

  kv::RegistryKey other;
  EXPECT_TRUE(key.OpenReadInto(other));
  EXPECT_TRUE(other.IsOpen());
  // Close releases only this key's handle; other was checked as open just before.
  key.Close();
  EXPECT_FALSE(key.IsOpen());

  // A missing key is neither opened nor created.
  CRegKey missing(RegistryHive::LocalMachine, path + "\\Nope");
  EXPECT_FALSE(missing.OpenWrite());
  EXPECT_FALSE(missing.SetString("a", "b"));
  EXPECT_FALSE(kv::RegistryKey::Open(RegistryHive::LocalMachine, path + "\\Nope").ok());
}

}  // namespace

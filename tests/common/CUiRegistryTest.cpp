/*
 * Exercises CUiRegistry: the hive a root selector picks, opening, creating, closing and attaching
 * keys, typed and raw value access, enumeration, key information, recursive deletion, and a
 * subclass that overrides the virtual typed operations. Failed typed operations are caught through
 * Thrown and checked by the kind and error each CUiRegException carries. Wherever a test checks
 * it, key and value names match regardless of case. Tests that touch stored keys first open a
 * kvtest::KvRootScope.
 */
#include "common/CUiRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using Names = std::list<std::string>;

// Runs the call and returns the exception it threw; fails the test when none.
CUiRegException Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const CUiRegException& e) {
    return e;
  }
  ADD_FAILURE() << "no CUiRegException";
  return CUiRegException(0, "", 0);
}

TEST(CUiRegistry, RootSelectorChoosesTheHive) {
  struct Case {
    int selector;
    RegistryHive want;
  };
  // Selectors 0 to 3 pick four hives, and any other value, above or below, falls back to
  // LocalMachine. A new object reports the same access whatever the selector, and has no key open.
  const Case cases[] = {{0, RegistryHive::LocalMachine}, {1, RegistryHive::ClassesRoot},
                        {2, RegistryHive::CurrentUser},  {3, RegistryHive::Users},
                        {4, RegistryHive::LocalMachine}, {-1, RegistryHive::LocalMachine}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    CUiRegistry reg(c.selector);
    EXPECT_EQ(reg.Root(), c.want);
    EXPECT_EQ(reg.Access(), 0x2001Fu);
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_EQ(reg.Path(), "");
  }
}

TEST(CUiRegistry, OpenCreateCloseAndAttach) {
  kvtest::KvRootScope root;
  CUiRegistry reg(0);
  // Without the create flag a missing key is not opened; the second call, with true, creates it.
  EXPECT_FALSE(reg.Open("SOFTWARE\\tolvenmarkgate_accel", false));
  EXPECT_FALSE(reg.IsOpen());
  ASSERT_TRUE(reg.Open("SOFTWARE\\tolvenmarkgate_accel", true));
  EXPECT_EQ(reg.Path(), "SOFTWARE\\tolvenmarkgate_accel");
  reg.SetString("Status", "on");

  // Open("", TRUE) opens the root and creates nothing.
  ASSERT_TRUE(reg.Open("", true));
  EXPECT_TRUE(reg.IsOpen());
  EXPECT_EQ(reg.Path(), "");
  Names subkeys;
  // EnumSubKeys returns the count and fills the list; SOFTWARE is the only subkey of the root
  // here.
  EXPECT_EQ(reg.EnumSubKeys(subkeys), 1);
  EXPECT_EQ(subkeys, Names{"SOFTWARE"});

  // A failed open forgets the key opened before.
  EXPECT_FALSE(reg.Open("SOFTWARE\\missing", false));
  EXPECT_FALSE(reg.IsOpen());
  EXPECT_EQ(reg.Path(), "");

  // The access passed here does not change what Access reports, and the differently cased path and
  // value name still match.
  ASSERT_TRUE(reg.OpenWithAccess("software\\TOLVENMARKGATE_ACCEL", false, 0x20019));
  EXPECT_EQ(reg.Access(), 0x2001Fu);
  EXPECT_EQ(reg.GetString("status"), "on");
  // Both forms of Close leave the object closed with an empty path; each is checked after a fresh
  // Open.
  for (bool flushOnly : {true, false}) {
    ASSERT_TRUE(reg.Open("SOFTWARE\\tolvenmarkgate_accel", false));
    reg.Close(flushOnly);
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_EQ(reg.Path(), "");
  }

  CUiRegistry other(0);
  ASSERT_TRUE(other.Open("SOFTWARE\\tolvenmarkgate_accel", false));
  // Attach takes the other object's open key under a path the caller chooses, and reads then go to
  // that key.
  reg.Attach(other.Key(), "attached");
  EXPECT_EQ(reg.Path(), "attached");
  EXPECT_EQ(reg.GetString("Status"), "on");
}

TEST(CUiRegistry, TypedValuesAndTheirFailures) {
  kvtest::KvRootScope root;
  CUiRegistry reg(2);
  ASSERT_TRUE(reg.Open("Software\\Values", true));
  reg.SetString("Text", "hello");
  reg.SetExpandString("Expand", "%HOME%/x");
  reg.SetDword("Number", 0xDEADBEEF);
  const unsigned char blob[] = {0, 1, 2, 0xFF};
  reg.SetBinary("Blob", blob, sizeof blob);
  // A 2-byte value typed REG_DWORD and a REG_SZ with a NUL inside are stored as given, so the
  // failure cases below can read them.
  reg.SetValue("Short", "\x01\x02", 2, REG_DWORD);
  reg.SetValue("Embedded", "ab\0cd", 6, REG_SZ);

  // GetString stops at the first NUL, so "ab\0cd" reads as "ab". Stored string sizes count the
  // terminating NUL, so "hello" is 6 bytes. A missing value's size is -1 rather than an exception.
  EXPECT_EQ(reg.GetString("TEXT"), "hello");
  EXPECT_EQ(reg.GetString("Expand"), "%HOME%/x");
  EXPECT_EQ(reg.GetString("Embedded"), "ab");
  EXPECT_EQ(reg.GetDword("number"), 0xDEADBEEFu);
  EXPECT_EQ(reg.GetValueSize("Text"), 6);
  EXPECT_EQ(reg.GetValueSize("Number"), 4);
  EXPECT_EQ(reg.GetValueSize("Missing"), -1);
  uint32_t type = 0;
  uint32_t size = 0;
  ASSERT_TRUE(reg.QueryValueInfo("Blob", type, size));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(reg.QueryValueInfo("Missing", type, size));

  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t kind;
    uint32_t error;
  };
  // Kind 1 marks a refused write, including REG_MULTI_SZ, REG_NONE and a name with a NUL. Kind 2
  // marks a read that found no value or did not fit the buffer. Kind 3, always with error 0 here,
  // marks a stored type or size the typed call cannot accept, such as a 2-byte REG_DWORD.
  const Case cases[] = {
      {"GetDword of REG_SZ", [&] { reg.GetDword("Text"); }, 3, 0},
      {"GetDword of a missing value", [&] { reg.GetDword("Missing"); }, 2, 2},
      {"GetDword of a 2-byte REG_DWORD", [&] { reg.GetDword("Short"); }, 3, 0},
      {"GetDword of REG_BINARY", [&] { reg.GetDword("Blob"); }, 3, 0},
      {"GetString of REG_DWORD", [&] { reg.GetString("Number"); }, 3, 0},
      {"GetString of a missing value", [&] { reg.GetString("Missing"); }, 2, 2},
      {"GetBinary of REG_SZ", [&] { unsigned char b[64]; uint32_t n = sizeof b; reg.GetBinary("Text", b, n); }, 3, 0},
      {"GetBinary of a missing value", [&] { unsigned char b[8]; uint32_t n = 8; reg.GetBinary("Missing", b, n); }, 2, 2},
      {"SetValue of REG_MULTI_SZ", [&] { reg.SetValue("Multi", "a\0\0", 3, REG_MULTI_SZ); }, 1, 87},
      {"SetValue of REG_NONE", [&] { reg.SetValue("None", nullptr, 0, REG_NONE); }, 1, 87},
      {"SetString with a NUL in the name", [&] { reg.SetString(std::string("a\0b", 3), "x"); }, 1, 87},
      {"QueryValue into a short buffer", [&] { char b[2]; uint32_t t, n = 2; reg.QueryValue("Text", b, t, n); }, 2, 234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Thrown(c.call);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.error, c.error);
    // Every message names the registry, and the exception keeps the name of the value it failed
    // on.
    EXPECT_NE(std::string(e.what()).find("registry"), std::string::npos);
  }
  auto e = Thrown([&] { reg.GetDword("Missing"); });
  EXPECT_EQ(e.valueName, "Missing");

  // With no key open, writes and GetString throw, while size, delete, enumeration and key
  // information report the failure through their results instead.
  CUiRegistry closed(0);
  EXPECT_EQ(Thrown([&] { closed.SetDword("x", 1); }).kind, 1u);
  EXPECT_EQ(Thrown([&] { closed.GetString("x"); }).kind, 2u);
  EXPECT_EQ(closed.GetValueSize("x"), -1);
  EXPECT_FALSE(closed.DeleteValue("x"));
  Names none;
  EXPECT_EQ(closed.EnumValues(none), 0);
  RegistryKeyInfo info;
  EXPECT_FALSE(closed.QueryInfo(info));
}

TEST(CUiRegistry, BinaryAndRawAccess) {
  kvtest::KvRootScope root;
  CUiRegistry reg(0);
  ASSERT_TRUE(reg.Open("Software\\Raw", true));
  const unsigned char blob[] = {9, 8, 7, 6, 5};
  reg.SetBinary("Blob", blob, sizeof blob);

  // Too small a buffer: the size needed comes back and the buffer stays as it was.
  unsigned char small[3] = {0xAA, 0xAA, 0xAA};
  uint32_t size = sizeof small;
  // GetBinary returns the size needed when the buffer is short and 0 on success; in both cases
  // size ends at the stored 5 bytes.
  EXPECT_EQ(reg.GetBinary("Blob", small, size), 5u);
  EXPECT_EQ(size, 5u);
  for (unsigned char b : small) EXPECT_EQ(b, 0xAA);

  unsigned char big[16] = {};
  size = sizeof big;
  EXPECT_EQ(reg.GetBinary("BLOB", big, size), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(big, blob, sizeof blob), 0);

  // Raw read of any type; asking without a buffer gives type and size.
  reg.SetString("Text", "abc");
  uint32_t type = 0;
  size = 0;
  reg.QueryValue("Text", nullptr, type, size);
  EXPECT_EQ(type, REG_SZ);
  // "abc" with its NUL is 4 bytes.
  EXPECT_EQ(size, 4u);
  char raw[8] = {};
  size = sizeof raw;
  reg.QueryValue("Text", raw, type, size);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(raw, "abc");

  // Reading a string into a caller buffer.
  char buf[4] = {'z', 'z', 'z', 'z'};
  // ReadString returns the length without the NUL, so a 4-byte buffer holds "abc". A 3-byte buffer
  // throws kind 3 and keeps its old bytes; a value that is not a string also throws kind 3.
  EXPECT_EQ(reg.ReadString("Text", buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  char tiny[3] = {'z', 'z', 'z'};
  EXPECT_EQ(Thrown([&] { reg.ReadString("Text", tiny, sizeof tiny); }).kind, 3u);
  EXPECT_EQ(tiny[0], 'z');
  EXPECT_EQ(Thrown([&] { reg.ReadString("Blob", buf, sizeof buf); }).kind, 3u);
  EXPECT_EQ(Thrown([&] { reg.ReadString("Missing", buf, sizeof buf); }).kind, 2u);

  // Delete matches the name regardless of case, and a second delete finds nothing and returns
  // false.
  EXPECT_TRUE(reg.DeleteValue("blob"));
  EXPECT_FALSE(reg.DeleteValue("blob"));
  EXPECT_EQ(reg.GetValueSize("Blob"), -1);
}

TEST(CUiRegistry, EnumerationAndKeyInformation) {
  kvtest::KvRootScope root;
  CUiRegistry reg(0);
  ASSERT_TRUE(reg.Open("Software\\Enum", true));
  for (const char* n : {"Zulu", "alpha", "Mike"}) reg.SetDword(n, 1);
  for (const char* n : {"zz", "Bravo", "alpha"}) {
    CUiRegistry sub(0);
    ASSERT_TRUE(sub.Open(std::string("Software\\Enum\\") + n, true));
  }
  // EnumValues appends after what the list already holds and counts only what it added. Values
  // here come in the order they were written, while subkeys come sorted alphabetically regardless
  // of case.
  Names values = {"existing"};
  EXPECT_EQ(reg.EnumValues(values), 3);
  EXPECT_EQ(values, (Names{"existing", "Zulu", "alpha", "Mike"}));
  Names keys;
  EXPECT_EQ(reg.EnumSubKeys(keys), 3);
  EXPECT_EQ(keys, (Names{"alpha", "Bravo", "zz"}));

  RegistryKeyInfo info;
  ASSERT_TRUE(reg.QueryInfo(info));
  // The longest subkey and value names, such as Bravo and alpha, are 5 characters, and the longest
  // value is a 4-byte DWORD.
  EXPECT_EQ(info.subKeys, 3u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.maxSubKeyLen, 5u);
  EXPECT_EQ(info.maxValueNameLen, 5u);
  EXPECT_EQ(info.maxValueLen, 4u);
}

TEST(CUiRegistry, DeleteKeyRecursiveRemovesTheWholeTree) {
  kvtest::KvRootScope root;
  // A store key refuses to delete a key with subkeys, so the tree goes only when the
  // deepest keys are deleted first.
  for (const char* p : {"Software\\Tree\\A\\B\\C", "Software\\Tree\\A\\B2", "Software\\Tree\\D", "Software\\Keep"}) {
    CUiRegistry k(2);
    ASSERT_TRUE(k.Open(p, true));
    k.SetDword("v", 1);
  }
  CUiRegistry reg(2);
  // A missing key, the empty path and a lone backslash are all refused, so the root itself cannot
  // be deleted this way; the real path matches regardless of case.
  EXPECT_FALSE(reg.DeleteKeyRecursive("Software\\Missing"));
  EXPECT_FALSE(reg.DeleteKeyRecursive(""));
  EXPECT_FALSE(reg.DeleteKeyRecursive("\\"));
  EXPECT_TRUE(reg.DeleteKeyRecursive("software\\tree"));
  EXPECT_FALSE(reg.Open("Software\\Tree", false));
  ASSERT_TRUE(reg.Open("Software", false));
  Names keys;
  reg.EnumSubKeys(keys);
  // Only Keep remains beside the deleted Tree.
  EXPECT_EQ(keys, Names{"Keep"});
}

// A class of the kind the client library derives: it replaces typed value operations
// and is used through the base class.
class UpperCaseRegistry : public CUiRegistry {
 public:
  using CUiRegistry::CUiRegistry;
  // Upper-cases ASCII letters only and stores the text as REG_BINARY with its NUL, so only this
  // class's GetString reads it back as a string.
  bool SetString(const std::string& name, const std::string& text) override {
    std::string up = text;
    for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return SetBinary(name, up.c_str(), static_cast<uint32_t>(up.size() + 1));
  }
  std::string GetString(const std::string& name) override {
    // Sizes the buffer from GetValueSize, which is -1 for a missing value, hence the clamp to 0;
    // c_str then cuts the result at the first NUL.
    std::string raw(static_cast<size_t>(std::max(GetValueSize(name), 0)), '\0');
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(raw.size());
    QueryValue(name, raw.data(), type, size);
    return raw.c_str();
  }
  // Numbers go through SetString as decimal text, so they too are stored as binary, and GetDword
  // parses that text back with std::stoul.
  bool SetDword(const std::string& name, uint32_t value) override { return SetString(name, std::to_string(value)); }
  uint32_t GetDword(const std::string& name) override { return static_cast<uint32_t>(std::stoul(GetString(name))); }
};

TEST(CUiRegistry, DerivedClassesReplaceTheTypedOperations) {
  kvtest::KvRootScope root;
  // The object is held through a base pointer, so the calls below reach the overrides.
  std::unique_ptr<CUiRegistry> reg = std::make_unique<UpperCaseRegistry>(0);
  ASSERT_TRUE(reg->Open("Software\\Derived", true));
  reg->SetString("Name", "mixed Case");
  reg->SetDword("Count", 42);
  EXPECT_EQ(reg->GetString("Name"), "MIXED CASE");
  EXPECT_EQ(reg->GetDword("Count"), 42u);
  uint32_t type = 0;
  uint32_t size = 0;
  ASSERT_TRUE(reg->QueryValueInfo("Name", type, size));
  EXPECT_EQ(type, REG_BINARY);
  // An object of the base class reads the same value with its own GetString, which refuses
  // REG_BINARY with kind 3.
  CUiRegistry plain(0);
  ASSERT_TRUE(plain.Open("Software\\Derived", false));
  EXPECT_EQ(Thrown([&] { plain.GetString("Name"); }).kind, 3u);
}

}  // namespace
}  // namespace kv

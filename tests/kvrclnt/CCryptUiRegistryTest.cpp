/*
 * Tests CCryptUiRegistry, which stores values as binary nibble-swapped texts under names mapped
 * through the PCS value-name table. Each test reads the same key both through it and through a
 * plain CUiRegistry. Further tests cover names outside the table, values of another type, the
 * older layout CCryptUiRegistryOld that swaps the names too, and ParseStoredInteger.
 */
#include "common/CCryptUiRegistry.h"

#include <gtest/gtest.h>

#include <set>

#include "common/SwapNibbles.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

constexpr const char* kKey = "SOFTWARE\\tolvenmarkgate_accel\\PCS2";

// Every table entry must map both ways, no two entries may share a plain or a stored name, and a
// name outside the table has an empty stored name.
TEST(CCryptUiRegistry, TableIsOneToOne) {
  std::set<std::string> plain, stored;
  for (const auto& e : PcsValueNameTable()) {
    plain.insert(e.plain);
    stored.insert(e.stored);
    EXPECT_EQ(PcsStoredName(e.plain), e.stored);
    EXPECT_EQ(PcsPlainName(e.stored), e.plain);
    EXPECT_NE(std::string(e.plain), e.stored);
  }
  EXPECT_EQ(plain.size(), kPcsValueNameCount);
  EXPECT_EQ(stored.size(), kPcsValueNameCount);
  EXPECT_EQ(PcsStoredName("Sid"), "");
}

TEST(CCryptUiRegistry, ValuesAreStoredSwappedUnderNeutralNames) {
  kvtest::KvRootScope root;
  CCryptUiRegistry reg(0);
  ASSERT_TRUE(reg.Open(kKey, true));
  reg.SetString("Password", "AB12");
  // -5 goes in as its 32-bit unsigned pattern and is expected back as -5.
  reg.SetDword("Type", static_cast<uint32_t>(-5));

  // The plain registry shows neither the names nor the texts.
  CUiRegistry plain(0);
  ASSERT_TRUE(plain.Open(kKey, false));
  std::list<std::string> names;
  plain.EnumValues(names);
  // The plain view lists only the stored names, in the order the values were written.
  EXPECT_EQ(names, (std::list<std::string>{PcsStoredName("Password"), PcsStoredName("Type")}));
  uint32_t type = 0, size = 0;
  ASSERT_TRUE(plain.QueryValueInfo(PcsStoredName("Password"), type, size));
  EXPECT_EQ(type, REG_BINARY);
  // The stored value carries a trailing zero byte, so the four-character text takes five bytes.
  std::string raw(size, '\0');
  plain.QueryValue(PcsStoredName("Password"), raw.data(), type, size);
  EXPECT_EQ(raw, std::string("\x14\x24\x13\x23\x00", 5));

  // Names compare without case; a DWORD goes through its "%d" text.
  EXPECT_EQ(reg.GetString("PASSWORD"), "AB12");
  EXPECT_EQ(reg.GetString("TYPE"), "-5");
  EXPECT_EQ(static_cast<int32_t>(reg.GetDword("type")), -5);
  std::list<std::string> plainNames;
  reg.EnumValues(plainNames);
  EXPECT_EQ(plainNames, (std::list<std::string>{"Password", "Type"}));
}

// A name outside the table maps to the empty stored name, which is the key's default value, so any
// such name reads what Sid wrote. The plain size of 2 is the one character plus a zero. Table
// names that were never written throw.
TEST(CCryptUiRegistry, NameOutsideTheTableIsTheDefaultValue) {
  kvtest::KvRootScope root;
  CCryptUiRegistry reg(0);
  ASSERT_TRUE(reg.Open(kKey, true));
  reg.SetString("Sid", "x");
  EXPECT_EQ(reg.GetString("Anything"), "x");
  CUiRegistry plain(0);
  ASSERT_TRUE(plain.Open(kKey, false));
  EXPECT_EQ(plain.GetValueSize(""), 2);
  EXPECT_THROW(reg.GetString("Enabled"), CUiRegException);
  EXPECT_THROW(reg.GetDword("Code"), CUiRegException);
}

// The store's values are binary; a value of another type under a stored name is
// refused as the registry refuses a mistyped read (kind 3), for texts and integers.
TEST(CCryptUiRegistry, ValuesOfAnotherTypeAreRefused) {
  kvtest::KvRootScope root;
  CUiRegistry plain(0);
  ASSERT_TRUE(plain.Open(kKey, true));
  // The plain registry writes a text, an expandable text and a DWORD under stored names; none of
  // them is binary.
  plain.SetString(PcsStoredName("Password"), "\x14\x24");
  plain.SetExpandString(PcsStoredName("Domain"), "\x14\x24");
  plain.SetDword(PcsStoredName("Type"), 0x31);
  CCryptUiRegistry reg(0);
  ASSERT_TRUE(reg.Open(kKey, false));
  for (const char* name : {"Password", "Domain", "Type"}) {
    SCOPED_TRACE(name);
    for (bool as_integer : {false, true}) {
      try {
        if (as_integer) {
          (void)reg.GetDword(name);
        } else {
          (void)reg.GetString(name);
        }
        ADD_FAILURE() << "read a value of another type";
      } catch (const CUiRegException& e) {
        EXPECT_EQ(e.kind, CUiRegException::kWrongType);
      }
    }
  }
  reg.SetString("Password", "AB12");  // written again by the store: binary, read back
  EXPECT_EQ(reg.GetString("Password"), "AB12");
}

TEST(CCryptUiRegistry, OldLayoutSwapsNamesAndTexts) {
  kvtest::KvRootScope root;
  CCryptUiRegistryOld reg(0);
  ASSERT_TRUE(reg.Open("SOFTWARE\\tolvenmarkgate_accel\\PCS", true));
  reg.SetString("Enabled", "1");
  reg.SetDword("Code", static_cast<uint32_t>(-5));
  CUiRegistry plain(0);
  ASSERT_TRUE(plain.Open("SOFTWARE\\tolvenmarkgate_accel\\PCS", false));
  std::list<std::string> raw;
  plain.EnumValues(raw);
  // The old layout swaps the nibbles of the value names as well, so the plain view shows the
  // swapped name with a one-byte swapped text for "1".
  std::string swapped = "Enabled";
  SwapNibbles(swapped.data(), swapped.size());
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw.front(), swapped);
  EXPECT_EQ(plain.GetString(swapped), "\x13");

  std::list<std::string> names;
  reg.EnumValues(names);
  EXPECT_EQ(names, (std::list<std::string>{"Enabled", "Code"}));
  EXPECT_EQ(reg.GetString("Enabled"), "1");
  EXPECT_EQ(static_cast<int32_t>(reg.GetDword("Code")), -5);
}

// The cases cover leading spaces and a plus sign, digits stopping at the first other character,
// and no digits giving 0. Values beyond the 32-bit range are clamped to its ends.
TEST(CCryptUiRegistry, StoredIntegersReadAsAtoiDoes) {
  struct Case {
    const char* text;
    int32_t want;
  };
  const Case cases[] = {
      {"0", 0},         {"17", 17},          {"-5", -5},          {"  42", 42},
      {"+8", 8},        {"12abc", 12},       {"abc", 0},          {"", 0},
      {"-", 0},         {"2147483647", 2147483647}, {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},      {"99999999999999999999", 2147483647},
      {"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStoredInteger(c.text), c.want);
  }
}

}  // namespace
}  // namespace kv

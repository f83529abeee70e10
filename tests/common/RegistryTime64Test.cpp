/*
 * Tests SetTime64 and GetTime64, which keep a signed 64-bit second count as an eight-byte
 * little-endian REG_BINARY value on a CUiRegistry key. It also tests GetTime64's CUiRegException
 * kinds for a missing value and for a value of the wrong type or size.
 */
#include "common/RegistryTime64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

TEST(RegistryTime64, EightLittleEndianBytesRoundTrip) {
  kvtest::KvRootScope root;
  CUiRegistry key(0);
  ASSERT_TRUE(key.Open("SOFTWARE\\tolvenmarkgate_accel", true));
  struct Case {
    int64_t seconds;
    uint8_t bytes[8];
  };
  // 2 to the 33rd sets only bit 1 of the fifth byte, so byte 4 holds 2. -1 is all 0xFF and the
  // largest value ends in 0x7F, which puts the sign bit in the last byte.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1118836800 + 604800, {0xC0, 0x52, 0xB9, 0x42, 0, 0, 0, 0}},
      {int64_t{1} << 33, {0, 0, 0, 0, 2, 0, 0, 0}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<int64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    SetTime64(key, "URemain", c.seconds);
    // The buffer is twice the needed size, so a longer write would show up as a size other than 8.
    uint8_t raw[16] = {};
    uint32_t type = 0, size = sizeof(raw);
    key.QueryValue("URemain", raw, type, size);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(raw, c.bytes, 8), 0);
    EXPECT_EQ(GetTime64(key, "URemain"), c.seconds);
  }
}

TEST(RegistryTime64, MissingOrMistypedValuesThrow) {
  kvtest::KvRootScope root;
  CUiRegistry key(0);
  ASSERT_TRUE(key.Open("SOFTWARE\\tolvenmarkgate_accel", true));
  key.SetDword("Dword", 5);
  const uint8_t four[4] = {1, 2, 3, 4};
  key.SetBinary("Short", four, 4);
  struct Case {
    const char* name;
    uint32_t kind;
  };
  // A DWORD and a four-byte binary both give kWrongType, since only exactly eight binary bytes are
  // read as a time.
  const Case cases[] = {{"Missing", CUiRegException::kReadFailed},
                        {"Dword", CUiRegException::kWrongType},
                        {"Short", CUiRegException::kWrongType}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)GetTime64(key, c.name);
      ADD_FAILURE() << "no exception";
    } catch (const CUiRegException& e) {
      EXPECT_EQ(e.kind, c.kind);
    }
  }
}

}  // namespace
}  // namespace kv

/*
 * Checks that Md5Hex and MakePasswordDigest give the same upper-case hex digest for the same known
 * inputs. It also checks that hashing reads the given byte count rather than stopping at a NUL,
 * and that a null pointer with length zero hashes like empty input.
 */
#include "common/Md5Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kv {
namespace {

TEST(Md5Hex, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Md5Hex(std::string_view(c.input)), c.digest);
    char out[kMd5HexLength + 1];
    // Filling the buffer with 'x' and no terminator means EXPECT_STREQ only passes if
    // MakePasswordDigest writes every digit and the closing NUL itself.
    std::memset(out, 'x', sizeof out);
    MakePasswordDigest(c.input, std::strlen(c.input), out);
    EXPECT_STREQ(out, c.digest);
  }
}

TEST(Md5Hex, BinaryBytesAndNoInput) {
  const unsigned char bytes[] = {0x00, 0xFF, 0x00};
  // The three bytes include two NULs, so both calls must hash by length; a string_view made from
  // the literal without the count 3 would be empty.
  EXPECT_EQ(Md5Hex(bytes, sizeof bytes), Md5Hex(std::string_view("\0\xFF\0", 3)));
  EXPECT_EQ(Md5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
}  // namespace kv

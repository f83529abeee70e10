/*
 * Tests SwapNibbles, which exchanges the high and low four bits of each byte in place. For example
 * 0x4B becomes 0xB4, while 0x00 and 0xFF stay the same, and a second call restores the data.
 */
#include "common/SwapNibbles.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(SwapNibbles, SwapsHalvesAndRestoresOnSecondSwap) {
  unsigned char b[] = {0x4B, 0xAB, 0x00, 0xFF, 0x10};
  SwapNibbles(b, sizeof b);
  const unsigned char want[] = {0xB4, 0xBA, 0x00, 0xFF, 0x01};
  EXPECT_EQ(0, memcmp(b, want, sizeof b));
  SwapNibbles(b, sizeof b);
  EXPECT_EQ(b[0], 0x4B);
  EXPECT_EQ(b[4], 0x10);
  SwapNibbles(b, 0);  // empty: nothing happens
  EXPECT_EQ(b[0], 0x4B);
}

}  // namespace
}  // namespace kv

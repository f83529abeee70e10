/*
 * Exercises a byte buffer whose live bytes run from a consumed front to a write end, with a
 * terminating zero always kept right after them. The tests pin down the growth rule (the larger of
 * the need and twice the capacity, bounded by an optional limit and by the hard cap kMaxCapacity),
 * the move of live bytes to the front once the front passes a quarter of the capacity, and the
 * Reserve, WritePtr and Commit write path. They also cover Release, which gives the block back
 * only when nothing is live. Each table-driven test builds a fresh buffer per case under
 * SCOPED_TRACE, so no case depends on another.
 */
#include "system/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ByteBuffer, StartsWithTheInitialCapacityAndStaysTerminated) {
  ByteBuffer b;
  EXPECT_EQ(b.Capacity(), 0x4000u);
  EXPECT_EQ(b.Append("hello", 5), 5u);
  EXPECT_EQ(b.Data()[5], '\0');
  b.Consume(2);
  EXPECT_EQ(b.View(), "llo");
}

// Worked numbers: with 100 live bytes, Reserve(0x4000) needs 0x4100, and twice 0x4000 is 0x8000,
// which is larger, so the capacity becomes 0x8000. Reserve(0x10000) needs 0x10064, which is above
// 0x8000, so the need itself becomes the capacity.
TEST(ByteBuffer, GrowsToTheLargerOfNeedAndTwiceTheCapacity) {
  struct Case {
    const char* name;
    uint32_t live;
    uint32_t reserve;
    uint32_t capacity_after;
  } const cases[] = {
      {"fits", 100, 0x4000 - 100, 0x4000},
      {"doubles", 100, 0x4000, 0x8000},
      {"need wins", 100, 0x10000, 0x10000 + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    std::string live(c.live, 'x');
    ASSERT_EQ(b.Append(live), c.live);
    EXPECT_EQ(b.Reserve(c.reserve), c.reserve);
    EXPECT_EQ(b.Capacity(), c.capacity_after);
    EXPECT_EQ(b.View(), live);
  }
}

TEST(ByteBuffer, ReserveAtTheCapReturnsFewerBytes) {
  ByteBuffer b;
  // Asking for more than the cap grows to the cap and reports what fits.
  EXPECT_EQ(b.Reserve(ByteBuffer::kMaxCapacity + 10u), ByteBuffer::kMaxCapacity);
  EXPECT_EQ(b.Capacity(), ByteBuffer::kMaxCapacity);
  // After this commit only 100 bytes remain below the cap, so both Reserve and Append report 100
  // and not the 1000 asked for.
  b.Commit(ByteBuffer::kMaxCapacity - 100);
  EXPECT_EQ(b.Reserve(1000), 100u);
  std::string more(1000, 'y');
  EXPECT_EQ(b.Append(more), 100u);
  EXPECT_EQ(b.Size(), ByteBuffer::kMaxCapacity);
  EXPECT_EQ(b.Reserve(1), 0u);
}

// The data is 0x2004 bytes. Consuming 0x1000 puts the front exactly at capacity / 4, so nothing
// moves. Passing it by one byte (front at 0x2001) moves the 3 remaining bytes to offset 0, and the
// free space after them becomes 0x4000 - 3.
TEST(ByteBuffer, ConsumePastAQuarterMovesLiveBytesToTheFront) {
  ByteBuffer b;
  std::string data(0x2000, 'a');
  data += "tail";
  b.Append(data);
  b.Consume(0x1000);
  EXPECT_EQ(b.FreeAfterEnd(), 0x4000u - data.size());
  b.Consume(0x1000 + 1);  // start passes capacity / 4
  EXPECT_EQ(b.FreeAfterEnd(), 0x4000u - (data.size() - 0x2001));
  EXPECT_EQ(b.View(), data.substr(0x2001));
}

// Assign copies only the live bytes and takes the source's capacity. Clearing the source
// afterwards leaves the copy intact, so the two do not share a block.
TEST(ByteBuffer, AssignCopiesData) {
  ByteBuffer a;
  a.Append("abcdef");
  a.Consume(2);
  ByteBuffer b;
  b.Assign(a);
  a.Clear();
  EXPECT_EQ(b.View(), "cdef");
  EXPECT_EQ(b.Capacity(), a.Capacity());
}

TEST(ByteBuffer, AnUnwrittenBufferReadsAsEmptyTextThroughEveryCall) {
  // Each step on a buffer that has never held a byte, then a write that must work.
  struct Case {
    const char* name;
    void (*step)(ByteBuffer&);
  } const cases[] = {
      {"nothing", [](ByteBuffer&) {}},
      {"consume", [](ByteBuffer& b) { b.Consume(5); }},
      {"drop back", [](ByteBuffer& b) { b.DropBack(5); }},
      {"clear", [](ByteBuffer& b) { b.Clear(); }},
      {"commit", [](ByteBuffer& b) { b.Commit(0); }},
      {"reserve none", [](ByteBuffer& b) { EXPECT_EQ(b.Reserve(0), 0u); }},
      {"append none", [](ByteBuffer& b) { EXPECT_EQ(b.Append("", 0), 0u); }},
      {"assign an unwritten one", [](ByteBuffer& b) { b.Assign(ByteBuffer(64)); }},
      {"moved from", [](ByteBuffer& b) { ByteBuffer other(std::move(b)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step runs on a fresh, never-written buffer. Data must still be a valid empty C string,
    // through both the mutable and the const overload, before and after the step.
    ByteBuffer b;
    c.step(b);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_STREQ(b.Data(), "");
    EXPECT_EQ(b.View(), "");
    const ByteBuffer& shown = b;
    EXPECT_STREQ(shown.Data(), "");
    // A read into the buffer takes its block.
    const uint32_t room = b.Reserve(3);
    ASSERT_EQ(room, 3u);
    std::memcpy(b.WritePtr(), "abc", 3);
    b.Commit(3);
    EXPECT_EQ(b.View(), "abc");
    EXPECT_EQ(b.Data()[3], '\0');
  }
}

TEST(ByteBuffer, WritePtrOfAnUnwrittenBufferHasItsWholeCapacity) {
  // A buffer built with 32 takes exactly that capacity. Filling all 32 bytes still leaves a zero
  // at index 32, so the block has room for the terminator past the capacity.
  ByteBuffer b(32);
  EXPECT_EQ(b.FreeAfterEnd(), 32u);
  std::memset(b.WritePtr(), 'z', 32);
  b.Commit(32);
  EXPECT_EQ(b.View(), std::string(32, 'z'));
  EXPECT_EQ(b.Data()[32], '\0');
}

TEST(ByteBuffer, GrowthStopsAtTheLimitAndMovesLiveBytesThere) {
  // live bytes appended, then consumed from the front; Reserve(reserve, limit).
  struct Case {
    const char* name;
    uint32_t initial;
    uint32_t live;
    uint32_t consumed;
    uint32_t reserve;
    uint32_t limit;
    uint32_t capacity_after;
    uint32_t free_after;
  } const cases[] = {
      {"doubles under the limit", 0x4000, 100, 0, 0x4000, 0x10000, 0x8000, 0x8000 - 100},
      {"doubling stops at the limit", 0x4000, 100, 0, 0x4000, 0x6000, 0x6000, 0x6000 - 100},
      {"need passes the limit", 0x4000, 100, 0, 0x8000, 0x6000, 0x8000 + 100, 0x8000},
      {"at the limit the live bytes move to the front", 0x4000, 0x3000, 0x800, 0x1400, 0x4000, 0x4000, 0x1800},
      {"a limit under the capacity does not shrink", 0x4000, 0x3000, 0x800, 0x1400, 0x1000, 0x4000, 0x1800},
      {"at the limit without room grows to the need", 0x4000, 0x3000, 0x800, 0x2000, 0x4000, 0x4800, 0x2000},
  };
  // Worked numbers for the limit cases. Live 0x3000 minus 0x800 consumed leaves 0x2800 live,
  // ending at 0x3000 with 0x1000 free after it. A reserve of 0x1400 at the limit is met by moving
  // the live bytes to the front, which leaves 0x4000 - 0x2800 = 0x1800 free. A reserve of 0x2000
  // exceeds that, so the capacity grows to 0x2800 + 0x2000 = 0x4800. When the need of 0x8100
  // passes a limit of 0x6000, the need wins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b(c.initial);
    std::string data;
    for (uint32_t i = 0; i < c.live; ++i) data += static_cast<char>('a' + i % 26);
    ASSERT_EQ(b.Append(data), c.live);
    b.Consume(c.consumed);
    EXPECT_EQ(b.Reserve(c.reserve, c.limit), c.reserve);
    EXPECT_EQ(b.Capacity(), c.capacity_after);
    EXPECT_EQ(b.FreeAfterEnd(), c.free_after);
    EXPECT_EQ(b.View(), data.substr(c.consumed));
    EXPECT_EQ(b.Data()[b.Size()], '\0');
  }
}

TEST(ByteBuffer, ReleaseGivesTheBlockBackOnlyWhenNothingIsLive) {
  // A buffer without a block shows the shared empty text of an unwritten buffer.
  const char* const no_block = ByteBuffer().Data();
  struct Case {
    const char* name;
    void (*fill)(ByteBuffer&);
    const char* kept;  // live bytes after Release; null: the block went back
  } const cases[] = {
      {"never written", [](ByteBuffer&) {}, nullptr},
      {"all consumed", [](ByteBuffer& b) { b.Append("abc"); b.Consume(3); }, nullptr},
      {"cleared", [](ByteBuffer& b) { b.Append("abc"); b.Clear(); }, nullptr},
      {"dropped from the back", [](ByteBuffer& b) { b.Append("abc"); b.DropBack(3); }, nullptr},
      {"live bytes stay", [](ByteBuffer& b) { b.Append("abcdef"); b.Consume(2); }, "cdef"},
      {"grown and drained", [](ByteBuffer& b) { b.Reserve(0x10000); b.Commit(0x10000); b.Consume(0x10000); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b(64);
    c.fill(b);
    const uint32_t capacity = b.Capacity();
    b.Release();
    // Release never changes the reported capacity. A buffer whose block went back takes a new
    // block of that same size on its next write.
    EXPECT_EQ(b.Capacity(), capacity);
    if (c.kept) {
      EXPECT_EQ(b.View(), c.kept);
      EXPECT_NE(b.Data(), no_block);
      continue;
    }
    EXPECT_EQ(b.Data(), no_block);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.FreeAfterEnd(), capacity);
    // The next write takes a new block of the same capacity.
    std::string full(capacity, 'q');
    EXPECT_EQ(b.Append(full), capacity);
    EXPECT_EQ(b.Capacity(), capacity);
    EXPECT_EQ(b.View(), full);
    EXPECT_EQ(b.Data()[capacity], '\0');
  }
}

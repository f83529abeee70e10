// The ledger of the conversions' memory: what one conversion may hold, how large ones
// leave the part kept for small ones, and accounts that grow past their grant. With
// the proxy's own allocator linked in, a real conversion past the ceiling fails
// instead of taking the memory.
#include "converters/ConversionMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ConversionInputs.h"
#include "converters/ConverterApi.h"

namespace {

constexpr uint64_t kMB = 1 << 20;

}  // namespace

TEST(ConversionMemory, LargeConversionsLeaveThePartOfSmallOnes) {
  ConversionMemory m(100 * kMB, 30 * kMB);
  EXPECT_EQ(m.Limit(30 * kMB), 100 * kMB);
  EXPECT_EQ(m.Limit(30 * kMB + 1), 70 * kMB);
  struct Step {
    const char* name;
    uint64_t bytes;
    bool taken;
  };
  const Step steps[] = {
      {"a large one", 50 * kMB, true},
      {"a large one past the 70 MB of large ones", 31 * kMB, false},
      {"a small one within the whole ceiling", 20 * kMB, true},
      {"a small one up to the ceiling", 30 * kMB, true},
      {"nothing left", 1, false},
  };
  uint64_t in_use = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(m.TryTake(s.bytes), s.taken);
    if (s.taken) in_use += s.bytes;
    EXPECT_EQ(m.InUse(), in_use);
  }
  EXPECT_EQ(m.InUse(), 100 * kMB);
  m.Give(100 * kMB);
  EXPECT_EQ(m.InUse(), 0u);
  EXPECT_EQ(m.Peak(), 100 * kMB);
  EXPECT_FALSE(m.TryTake(71 * kMB)) << "one large one alone is held to the large part";
}

TEST(ConversionMemory, AnAccountGrowsPastItsGrantWhileTheCeilingHasRoom) {
  ConversionMemory m(100 * kMB, 30 * kMB);
  ASSERT_TRUE(m.TryTake(40 * kMB));
  {
    ConversionMemory::Account a(m, 40 * kMB);
    EXPECT_TRUE(a.Charge(40 * kMB)) << "within the grant";
    EXPECT_EQ(m.InUse(), 40 * kMB);
    EXPECT_TRUE(a.Charge(30 * kMB)) << "a large account grows to the large part";
    EXPECT_EQ(m.InUse(), 70 * kMB);
    EXPECT_FALSE(a.Charge(1)) << "but not into the small ones' part";
    EXPECT_EQ(a.refusals(), 1);
    a.Release(50 * kMB);
    EXPECT_TRUE(a.Charge(50 * kMB)) << "released bytes are its own again";
    EXPECT_EQ(m.InUse(), 70 * kMB);
    EXPECT_EQ(a.peak(), 70 * kMB);
  }
  EXPECT_EQ(m.InUse(), 0u) << "the whole grant goes back with the account";
  // The hooks count against this thread's account only while it is watched.
  ConversionMemory::Account b(m, 0);
  EXPECT_TRUE(ConversionMemory::OnAllocated(200 * kMB)) << "no account watched: not limited";
  {
    ConversionMemory::Watch w(b);
    EXPECT_EQ(ConversionMemory::Current(), &b);
    EXPECT_TRUE(ConversionMemory::OnAllocated(10 * kMB));
    EXPECT_FALSE(ConversionMemory::OnAllocated(95 * kMB));
    ConversionMemory::OnFreed(10 * kMB);
  }
  EXPECT_EQ(ConversionMemory::Current(), nullptr);
  EXPECT_EQ(b.held(), 0u);
}

namespace {

int ConvertJ2k(const std::vector<uint8_t>& in) { return convtest::ConvertJ2k(in, 75, 1 << 20).code; }

}  // namespace

// The proxy's allocator counts what a real conversion allocates: its 12 MB picture does
// not fit under a ceiling of 8 MB, and the conversion fails without having it.
TEST(ConversionMemory, ARealConversionPastTheCeilingFails) {
  {
    ConversionMemory m;
    ConversionMemory::Account a(m, 0);
    ConversionMemory::Watch w(a);
    const auto block = std::make_unique<char[]>(1 << 20);
    if (a.peak() == 0) GTEST_SKIP() << "operator new is the sanitizer runtime's here, not the proxy's";
  }
  std::vector<uint8_t> in = convtest::EmptyCodestream(2048, 2048, 3, 8000);
  ASSERT_EQ(ConvertJ2k(in), kConvOk) << "alone, without a ceiling";
  struct Case {
    const char* name;
    uint64_t ceiling;
    int code;
  };
  for (const Case& c : {Case{"a ceiling of 8 MB", 8 * kMB, kConvNoMemory}, Case{"one of 64 MB", 64 * kMB, kConvOk}}) {
    SCOPED_TRACE(c.name);
    ConversionMemory m(c.ceiling, c.ceiling);
    ConversionMemory::Account a(m, 0);
    int code;
    {
      ConversionMemory::Watch w(a);
      code = ConvertJ2k(in);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_LE(a.peak(), c.ceiling);
    EXPECT_EQ(a.refusals() > 0, c.code != kConvOk);
    if (c.code == kConvOk) {
      EXPECT_GT(a.peak(), 12 * kMB) << "the picture was counted";
    }
  }
}

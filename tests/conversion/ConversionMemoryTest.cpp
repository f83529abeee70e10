// The ledger of the conversions' memory: what one conversion may hold, how large ones
// leave the part kept for small ones, and accounts that grow past their grant. With
// the proxy's own allocator linked in, a real conversion past the ceiling fails
// instead of taking the memory; the C libraries' allocations are counted in any build.
#include "converters/ConversionMemory.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConversionInputs.h"
#include "converters/ConverterApi.h"
#include "converters/JpegErrorRecovery.h"
#include "converters/JpegLibraryMemory.h"
#include "converters/LargeZlib.h"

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

namespace {

// Compresses a grey picture of 16 rows like `row` with libjpeg, its memory counted (as
// the JPEG stage does it); true when the JPEG was made.
bool CompressWithCountedLibrary(std::vector<uint8_t>& row, std::vector<uint8_t>& out) {
  const auto width = static_cast<JDIMENSION>(row.size());
  jpeg_compress_struct cinfo;
  JpegErrorRecovery recovery;
  JpegLibraryMemory memory;
  unsigned char* place = out.data();
  unsigned long size = out.size();
  cinfo.err = recovery.Install();
  if (setjmp(recovery.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  memory.Count(reinterpret_cast<j_common_ptr>(&cinfo));
  cinfo.image_width = width;
  cinfo.image_height = 16;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_mem_dest(&cinfo, &place, &size);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return place == out.data() && size > 0;
}

bool DeflateWithCountedLibrary(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  uint32_t made = 0;
  return large_deflate(in.data(), static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()),
                       &made) == 0 &&
         made > 0;
}

}  // namespace

// What the C libraries of a conversion allocate (libjpeg's pools, zlib's states) counts
// like the rest: held while they work, all of it given back when they end, and refused
// past the ceiling, which fails their work instead of taking the memory.
TEST(ConversionMemory, TheCLibrariesAllocationsCount) {
  std::vector<uint8_t> jpeg(1 << 20);
  std::vector<uint8_t> row(20000, 128);
  std::vector<uint8_t> plain(1 << 20);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 / 5);
  std::vector<uint8_t> deflated(2 << 20);
  struct Case {
    const char* name;
    std::function<bool()> work;
    uint64_t holds_at_least;
  };
  const Case cases[] = {
      {"libjpeg, a 20000-sample wide picture", [&] { return CompressWithCountedLibrary(row, jpeg); }, 20000 * 8},
      {"zlib, deflate at level 9", [&] { return DeflateWithCountedLibrary(plain, deflated); }, 256 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ConversionMemory m(64 * kMB, 64 * kMB);
      ConversionMemory::Account a(m, 0);
      bool made;
      {
        ConversionMemory::Watch w(a);
        made = c.work();
      }
      EXPECT_TRUE(made);
      EXPECT_GE(a.peak(), c.holds_at_least);
      EXPECT_EQ(a.held(), 0u) << "all of it given back";
    }
    {
      ConversionMemory m(c.holds_at_least / 2, c.holds_at_least / 2);
      ConversionMemory::Account a(m, 0);
      bool made;
      {
        ConversionMemory::Watch w(a);
        made = c.work();
      }
      EXPECT_FALSE(made) << "past the ceiling";
      EXPECT_GT(a.refusals(), 0);
      EXPECT_LE(a.peak(), c.holds_at_least / 2);
      EXPECT_EQ(a.held(), 0u);
    }
  }
}

// The converter slices fed directly: chunk removal split at every byte, framed units
// (plain, against reference windows, large, broken), images by kind.
#include <gtest/gtest.h>

#include <string>

#include "SplitFeed.h"
#include "UnitCoder.h"
#include "conversion/ASliceConverter.h"
#include "conversion/SliceInflatorImg.h"
#include "conversion/SliceInflatorRZ.h"
#include "transaction/Msg.h"

namespace {

using convtest::Chunked;
using convtest::ImageHeader;
using convtest::PageText;
using convtest::Units;

// Feeds a body in pieces and converts after each; returns the output taken so far.
template <typename Slice>
std::string Drain(Slice& s) {
  // Copies what the slice has produced and then clears its output, so each call returns only the
  // bytes produced since the previous drain.
  std::string out(s.Output().View());
  s.Output().Clear();
  return out;
}

// One slice together with all the output drained from it so far; split feeding creates a fresh
// state for each way of cutting the input.
struct ChunkState {
  SliceConverterDummy slice;
  std::string out;
};

// Converts once more, then folds the output and both flags into one string; the whole-feed result
// and each split-feed result are compared through this string, with each flag printed as 0 or 1.
std::string Describe(ChunkState& st) {
  st.slice.Convert(Msg::kStateBody);
  st.out += Drain(st.slice);
  return st.out + "|done=" + std::to_string(st.slice.ChunkingDone()) + "|bad=" + std::to_string(st.slice.ChunkingBad());
}

}  // namespace

// Each case is first fed in a single call and checked against the expected text, then fed in
// pieces, and every split must give the same description as the single feed.
TEST(ChunkRemoval, CasesGiveTheSameResultHoweverSplit) {
  struct Case {
    const char* name;
    std::string input;
    std::string clean;
    bool done;
    bool bad;
  };
  const std::string longext = "5;" + std::string(48, 'x') + "\r\n";   // a line of 50 characters
  const std::string toolong = "5;" + std::string(49, 'x') + "\r\n";   // 51
  // For example, "1F" is hexadecimal 31, which matches the 31 'q' bytes. In "no last chunk yet"
  // the trailing "2" is a size line without its end, so the slice is neither done nor bad.
  // FFFFFFFFFFFF is far above any real chunk size, so that case is rejected as soon as its line
  // ends.
  const Case cases[] = {
      {"two chunks and the last", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", true, false},
      {"accelerator's last chunk", "3\r\nabc\r\n0; in=3; out=9\r\n\r\n", "abc", true, false},
      {"lower-case size and extension", "a;x=1\r\n0123456789\r\n0\r\n\r\n", "0123456789", true, false},
      {"blanks before the size", "  1F\r\n" + std::string(31, 'q') + "\r\n0\r\n\r\n", std::string(31, 'q'), true,
       false},
      {"bytes after the last chunk are ignored", "1\r\nZ\r\n0\r\n\r\ngarbage", "Z", true, false},
      {"no last chunk yet", "4\r\nwxyz\r\n2", "wxyz", false, false},
      {"garbage size line", "zz\r\nabc", "", false, true},
      {"garbage after a chunk", "2\r\nab\r\n!!\r\n", "ab", false, true},
      {"size line of 50 characters", longext + "abcde\r\n0\r\n\r\n", "abcde", true, false},
      {"size line of 51 characters", toolong + "abcde\r\n0\r\n\r\n", "", false, true},
      {"size line without its end", "5" + std::string(60, ' '), "", false, true},
      {"size beyond the cap", "FFFFFFFFFFFF\r\nab", "", false, true},
      {"empty", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkState whole;
    whole.slice.copyRemoveChunking(c.input.data(), static_cast<uint32_t>(c.input.size()));
    // The expected string is built in the same format as Describe, so the first check covers the
    // output and both flags together.
    EXPECT_EQ(Describe(whole),
              c.clean + "|done=" + std::to_string(c.done) + "|bad=" + std::to_string(c.bad));
    // The true flag is passed the same way RunRz passes every_offset; the lambda feeds, converts
    // and drains once for each piece.
    splitfeed::ExpectSameOutcome<ChunkState>(
        c.input, true,
        [](ChunkState& st, std::string_view piece) {
          st.slice.copyRemoveChunking(piece.data(), static_cast<uint32_t>(piece.size()));
          st.slice.Convert(Msg::kStateBody);
          st.out += Drain(st.slice);
        },
        Describe);
  }
}

// A size line cut after "1F" must be held back rather than judged: the slice is not bad and has no
// clean input until the CRLF arrives.
TEST(ChunkRemoval, SizeLineCutAcrossTwoReads) {
  SliceConverterDummy s;
  const std::string first = std::string("1F");
  const std::string second = "\r\n" + std::string(31, 'k') + "\r\n0\r\n\r\n";
  s.copyRemoveChunking(first.data(), 2);
  EXPECT_FALSE(s.ChunkingBad());
  EXPECT_TRUE(s.CleanInput().Empty());
  s.copyRemoveChunking(second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(s.CleanInput().View(), std::string(31, 'k'));
  EXPECT_TRUE(s.ChunkingDone());
  // TotalReceived counts raw bytes, framing included: 2 bytes in the first read plus 2 + 31 + 7 in
  // the second gives 42.
  EXPECT_EQ(s.TotalReceived(), first.size() + second.size());
}

namespace {

// One inflation case: the reference data that units may point into, the chunked body, the expected
// inflated text, and whether the case must fail.
struct RzCase {
  const char* name;
  std::string reference;
  std::string body;  // the chunked unit stream
  std::string want;
  bool fails;
};

// The reference of the case being run (split feeding makes its states itself).
const std::string* g_reference = nullptr;

// The constructor takes its reference from g_reference because ExpectSameOutcome builds states
// itself. An empty or unset reference gives a null pointer with size 0.
struct RzState {
  RzState()
      : slice(g_reference && !g_reference->empty() ? reinterpret_cast<const uint8_t*>(g_reference->data()) : nullptr,
              g_reference ? g_reference->size() : 0) {}
  SliceInflatorRZ slice;
  std::string out;
};

// Runs one case fed whole and then split. The split feed uses every offset only when every_offset
// is set.
void RunRz(const RzCase& c, bool every_offset) {
  SCOPED_TRACE(c.name);
  auto describe = [](RzState& st) {
    // Converting with kStateComplete tells the slice that the body has ended, so a unit cut short
    // shows up here as a failure.
    st.slice.Convert(Msg::kStateComplete);
    st.out += Drain(st.slice);
    return st.slice.Failed() ? std::string("failed: ") + st.slice.FailureReason()
                             : st.out + "|ended=" + std::to_string(st.slice.Ended());
  };
  // This must be set before any RzState is constructed, including the ones built inside
  // ExpectSameOutcome below.
  g_reference = &c.reference;
  {
    RzState whole;
    whole.slice.copyRemoveChunking(c.body.data(), static_cast<uint32_t>(c.body.size()));
    const std::string got = describe(whole);
    if (c.fails) {
      EXPECT_TRUE(got.starts_with("failed")) << got.substr(0, 200);
    } else {
      // "|ended=1" is 8 characters long. Checking the size first gives a short message when a
      // large page differs.
      EXPECT_EQ(got.size(), c.want.size() + 8);
      EXPECT_TRUE(got == c.want + "|ended=1") << got.substr(0, 200);
    }
  }
  splitfeed::ExpectSameOutcome<RzState>(
      c.body, every_offset,
      [](RzState& st, std::string_view piece) {
        st.slice.copyRemoveChunking(piece.data(), static_cast<uint32_t>(piece.size()));
        st.slice.Convert(Msg::kStateBody);
        st.out += Drain(st.slice);
      },
      describe, 4);
}

}  // namespace

TEST(SliceInflatorRZ, UnitsArriveInflatedHoweverSplit) {
  const std::string page = PageText(40000);
  const std::string reference = PageText(60000, 9);
  // The similar page is the reference's first 30000 bytes, then "changed", then the next 20000
  // bytes: 50007 bytes in all.
  const std::string similar = reference.substr(0, 30000) + "changed" + reference.substr(30000, 20000);
  std::string one_unit_short = Units("abc", 100);
  one_unit_short.resize(one_unit_short.size() - 3);  // cut inside the unit, no end unit
  // The two-byte head "\x02\x00" is followed by only two more bytes.
  std::string low_length = std::string("\x02\x00", 2) + "xx";
  std::string bad_dict = Units("hello", 100);
  bad_dict[2] = static_cast<char>(0x80);
  std::string dict_beyond = convtest::Units("hello", 100, 0);
  dict_beyond[2] = 5;  // no windows without a reference
  std::string corrupt = Units(page.substr(0, 5000), 8192);
  // Flipping two bytes near the start of the deflate data makes inflation fail, which the case
  // expects.
  corrupt[10] ^= 0x55;
  corrupt[11] ^= 0x55;
  const RzCase cases[] = {
      {"plain units", "", Chunked(Units(page, 8192), 3000), page, false},
      {"small units, small chunks", "", Chunked(Units(page.substr(0, 3000), 100), 77), page.substr(0, 3000), false},
      {"units against the reference", reference, Chunked(Units(similar, 8192, 1, reference), 4096), similar, false},
      {"a later window", reference, Chunked(Units(similar.substr(20000), 8192, 3, reference), 5000),
       similar.substr(20000), false},
      {"empty body", "", Chunked(std::string(2, '\0'), 10), "", false},
      {"unit length below 3", "", Chunked(low_length, 100), "", true},
      {"invalid dictionary byte", "", Chunked(bad_dict, 100), "", true},
      {"dictionary without a reference", "", Chunked(dict_beyond, 100), "", true},
      {"corrupt deflate data", "", Chunked(corrupt, 1000), "", true},
      {"body ends inside a unit", "", Chunked(one_unit_short, 100), "", true},
  };
  // Splitting at every offset repeats the whole case once per byte, so it is used only for bodies
  // under 2000 bytes.
  for (const RzCase& c : cases) RunRz(c, c.body.size() < 2000);
}

TEST(SliceInflatorRZ, UnitOf64KbArrivesWhole) {
  // Highly compressible: one small unit that inflates far beyond the first 8 KB room,
  // followed by a unit that continues the same stream.
  const std::string big(65536, 'A');
  const std::string tail = PageText(20000);
  convtest::UnitCoder coder;
  // One statement per unit: the coder's stream state makes their order matter.
  std::string units = coder.Unit(big, 0);
  units += coder.Unit(tail, 0);
  // The same two zero bytes form the whole of the "empty body" case, which ends with no output and
  // no failure.
  units += std::string(2, '\0');
  // The compressed stream must stay well under the 64 KB it inflates to, so the first unit really
  // is small on the wire.
  ASSERT_LT(units.size(), 12000u);
  const RzCase c{"64 KB unit", "", Chunked(units, 1000), big + tail, false};
  RunRz(c, false);
}

// The 64-bit sizes matter here: 2 * 0xFFFFFFFF alone exceeds 32 bits. The J2K extra is not a fixed
// multiple of the size: 1000 adds 5000, while 400000 adds 800000. Flash adds 500000 for a size of
// 100000 and 600000 for 200000. Pass-through reserves nothing.
TEST(SliceInflatorImg, ReservationIn64BitsAndQuality) {
  using S = SliceInflatorImg;
  struct Case {
    int type;
    uint64_t size;
    uint64_t want;
  };
  const Case cases[] = {
      {S::kTypePwc, 1000, 53200},
      {S::kTypePwc, 0xFFFFFFFFull, 2 * 0xFFFFFFFFull + 51200},
      {S::kTypeJ2k, 1000, 5000 + 102400},
      {S::kTypeJ2k, 400000, 800000 + 102400},
      {S::kTypeJ2k, 0xFFFFFFFFull, 2 * 0xFFFFFFFFull + 102400},
      {S::kTypeFlash, 100000, 500000 + 102400},
      {S::kTypeFlash, 200000, 600000 + 102400},
      {S::kTypePassThrough, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.size));
    EXPECT_EQ(S::Reservation(c.type, c.size), c.want);
  }
  // Image level is twice ImageLoss.
  EXPECT_EQ(S::JpegQuality(0), 95);
  EXPECT_EQ(S::JpegQuality(2), 95);
  // From level 2 onward, quality drops by 10 for every 2 levels: 4 gives 85, 6 gives 75, 8 gives
  // 65.
  EXPECT_EQ(S::JpegQuality(4), 85);
  EXPECT_EQ(S::JpegQuality(6), 75);
  EXPECT_EQ(S::JpegQuality(8), 65);
}

TEST(SliceInflatorImg, KindsAndFailures) {
  struct Case {
    const char* name;
    std::string body;  // before chunking
    int state;         // message state at the end
    std::string want;  // output when it does not fail
    bool fails;
  };
  const std::string payload = PageText(5000);
  // Kinds 0, 1 and 9 have their header stripped and the payload passed through. Kinds 2, 3 and 4
  // fail once the payload turns out not to be of that kind. Seven bytes fall short of the 12-byte
  // header. An empty body that ends unconfirmed fails.
  const Case cases[] = {
      {"kind 9 passes through without its header", ImageHeader(9, 5000) + payload, Msg::kStateComplete, payload,
       false},
      {"kind 0 passes through", ImageHeader(0, 5000) + payload, Msg::kStateComplete, payload, false},
      {"kind 1 passes through", ImageHeader(1, 5000) + payload, Msg::kStateComplete, payload, false},
      {"JPEG 2000 that is not a code-stream", ImageHeader(3, 5000) + payload, Msg::kStateComplete, "", true},
      {"movie container that is not one", ImageHeader(4, 5000) + payload, Msg::kStateComplete, "", true},
      {"PWC that is not one", ImageHeader(2, 5000) + payload, Msg::kStateComplete, "", true},
      {"announced size beyond the cap", ImageHeader(2, 0x7FFFFFFF) + payload, Msg::kStateBody, "", true},
      {"header cut short", std::string(7, '\2'), Msg::kStateComplete, "", true},
      {"empty body", "", Msg::kStateUnconfirmed, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceInflatorImg s(95);
    const std::string body = Chunked(c.body, 1000);
    std::string out;
    // The 700-byte pieces do not line up with the 1000-byte chunks, so chunk framing and the
    // header are cut across reads.
    for (size_t i = 0; i < body.size(); i += 700) {
      const std::string piece = body.substr(i, 700);
      s.copyRemoveChunking(piece.data(), static_cast<uint32_t>(piece.size()));
      s.Convert(Msg::kStateBody);
      out += Drain(s);
    }
    s.Convert(c.state);
    out += Drain(s);
    EXPECT_EQ(s.Failed(), c.fails) << s.FailureReason();
    if (!c.fails) {
      EXPECT_EQ(out, c.want);
      EXPECT_FALSE(s.HasPending());
      // Once converted nothing more comes out.
      s.Convert(c.state);
      EXPECT_TRUE(Drain(s).empty());
    }
    // A failed slice must have nothing pending, or the transaction would wait for output that
    // never comes.
    if (c.fails) {
      EXPECT_FALSE(s.HasPending());
    }
  }
}

TEST(SliceInflatorImg, ImageBeyondTheSizeCapFails) {
  SliceInflatorImg s(95);
  const std::string head = ImageHeader(2, 1000);
  // "C" is hexadecimal 12, so this hand-made chunk carries exactly the 12 header bytes.
  s.copyRemoveChunking("C\r\n", 3);
  s.copyRemoveChunking(head.data(), 12);
  s.copyRemoveChunking("\r\n", 2);
  const std::string block(1 << 20, 'p');
  char line[32];
  // Because the condition is sent <= kMaxImageBytes, the loop sends at least one 1 MiB block past
  // the cap unless the slice fails sooner.
  for (uint64_t sent = 0; sent <= SliceInflatorImg::kMaxImageBytes && !s.Failed(); sent += block.size()) {
    snprintf(line, sizeof line, "%zX\r\n", block.size());
    s.copyRemoveChunking(line, static_cast<uint32_t>(strlen(line)));
    s.copyRemoveChunking(block.data(), static_cast<uint32_t>(block.size()));
    s.copyRemoveChunking("\r\n", 2);
    s.Convert(Msg::kStateBody);
  }
  EXPECT_TRUE(s.Failed());
  EXPECT_FALSE(s.HasPending());
}

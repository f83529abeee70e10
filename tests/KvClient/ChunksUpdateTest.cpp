/*
 * Tests ChunkWalker, which scans a chunked body fed in any number of pieces and reports whether it
 * needs more, has finished or found a bad byte. It also reports how many bytes it examined, how
 * many of them were chunk data, and any sizes read from the last chunk's extension. A table of
 * bodies is checked once whole and then under many splits, comparing a one-line summary of every
 * counter so that no split can change the result. Further tests cover counts past 32 bits, the
 * trailer limit and the extension reader. The last tests cover SliceZero::ChunksUpdate, which
 * measures the body from bytes received after a parsed response header while filters consume them.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/HttpHeader.h"
#include "tests/KvClient/SplitFeed.h"
#include "transaction/ChunkWalker.h"
#include "transaction/SliceZero.h"

namespace {

using Status = ChunkWalker::Status;

// Maps each status to a fixed word so that mismatches print readably; the trailing "?" only covers
// a value outside the three enumerators.
const char* Name(Status s) {
  switch (s) {
    case Status::kNeedMore:
      return "need-more";
    case Status::kDone:
      return "done";
    case Status::kBad:
      return "bad";
  }
  return "?";
}

// Packs every observable counter into one string, so two walkers agree only if status, counts,
// sizes and error text all match; the split runs compare this string instead of each field.
std::string Outcome(const ChunkWalker& w) {
  std::string s = Name(w.status());
  s += " examined=" + std::to_string(w.Examined());
  s += " data=" + std::to_string(w.DataBytes());
  s += " chunks=" + std::to_string(w.ChunkCount());
  s += " in=" + std::to_string(w.InSize()) + " out=" + std::to_string(w.OutSize());
  s += " error=" + w.Error();
  return s;
}

// One body with its expected result. in and out are -1 when no accelerator size was taken, as in
// every case built without the accelerator flag.
struct Case {
  const char* name;
  std::string body;
  bool accelerator;
  Status status;
  // For kDone: the encoded length; for kBad: where the walk stopped.
  uint64_t examined;
  // data counts only chunk payload bytes. For kNeedMore, examined is what was read so far:
  // "5\r\nhel" gives 6 examined and 3 data.
  uint64_t data;
  int64_t in;
  int64_t out;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Expected lengths follow the wire bytes: "5\r\nhello\r\n0\r\n\r\n" is 3 + 5 + 2 for the chunk and
// 5 for the last chunk, 15 in all. For kBad, "80000000\r\n" stops at 7, the digit that takes the
// size above 0x7FFFFFFF, the largest size that still waits. A size of 4294967296 leaves in at -1
// while out is kept. The at-the-limit row fills the size line exactly, so examined is the limit
// plus 5 + 2 + 5.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", false, Status::kDone, 15, 5, -1, -1},
    {"two chunks, both cases of hex", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", false, Status::kDone, 36,
     21, -1, -1},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", false, Status::kDone, 20, 5, -1, -1},
    {"extension and blanks", "5 ;name=value\r\nhello\r\n0;last\r\n\r\n", false, Status::kDone, 32, 5, -1, -1},
    {"empty body", "0\r\n\r\n", false, Status::kDone, 5, 0, -1, -1},
    {"bytes after the end are not examined", "0\r\n\r\nHTTP/1.1 200 OK\r\n", false, Status::kDone, 5, 0, -1, -1},
    {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n", false, Status::kDone, 37, 3, -1,
     -1},
    {"accelerator sizes", "3\r\nabc\r\n0; in=1234; out=5678\r\n\r\n", true, Status::kDone, 32, 3, 1234, 5678},
    {"accelerator sizes without blanks", "0;in=7;out=9\r\n\r\n", true, Status::kDone, 16, 0, 7, 9},
    {"accelerator sizes read only from the accelerator", "0; in=1234; out=5678\r\n\r\n", false, Status::kDone, 24,
     0, -1, -1},
    {"accelerator out of zero", "0; in=12; out=0\r\n\r\n", true, Status::kDone, 19, 0, 12, 0},
    {"accelerator size past 32 bits", "0; in=4294967296; out=5\r\n\r\n", true, Status::kDone, 27, 0, -1, 5},
    {"accelerator extension missing", "0\r\n\r\n", true, Status::kDone, 5, 0, -1, -1},
    {"cut in a size line", "5\r\nhello\r\n1", false, Status::kNeedMore, 11, 5, -1, -1},
    {"cut in data", "5\r\nhel", false, Status::kNeedMore, 6, 3, -1, -1},
    {"cut before the trailer's end", "0\r\nX-A: 1\r\n", false, Status::kNeedMore, 11, 0, -1, -1},
    {"largest chunk size waits", "7FFFFFFF\r\n", false, Status::kNeedMore, 10, 0, -1, -1},
    {"size past the cap", "80000000\r\n", false, Status::kBad, 7, 0, -1, -1},
    {"size that would wrap a position", "FFFFFFFFFFFF\r\nx", false, Status::kBad, 7, 0, -1, -1},
    {"garbage at once", "zz\r\nhello", false, Status::kBad, 0, 0, -1, -1},
    {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", false, Status::kBad, 0, 0, -1, -1},
    {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", false, Status::kBad, 0, 0, -1, -1},
    {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", false, Status::kBad, 1, 0, -1, -1},
    {"CR without LF", "5\rhello", false, Status::kBad, 2, 0, -1, -1},
    {"junk after the size", "5x\r\nhello\r\n0\r\n\r\n", false, Status::kBad, 1, 0, -1, -1},
    {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", false, Status::kBad, 6, 3, -1, -1},
    {"data without CR LF", "3\r\nabc0\r\n\r\n", false, Status::kBad, 6, 3, -1, -1},
    {"trailer without a colon", "0\r\nno-colon\r\n\r\n", false, Status::kBad, 11, 0, -1, -1},
    {"trailer starting with a blank", "0\r\n folded\r\n\r\n", false, Status::kBad, 3, 0, -1, -1},
    {"size line too long", "5;" + Repeat('x', ChunkWalker::kMaxLineBytes), false, Status::kBad,
     ChunkWalker::kMaxLineBytes, 0, -1, -1},
    {"size line at the limit", "5;" + Repeat('x', ChunkWalker::kMaxLineBytes - 4) + "\r\nhello\r\n0\r\n\r\n", false,
     Status::kDone, ChunkWalker::kMaxLineBytes + 12, 5, -1, -1},
};

TEST(ChunkWalker, CasesGiveTheirOutcomeHoweverTheBytesArrive) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole-body run fixes the reference; each split run must then reproduce its Outcome
    // string exactly.
    ChunkWalker whole(c.accelerator);
    whole.Feed(c.body);
    EXPECT_EQ(Name(whole.status()), std::string(Name(c.status))) << whole.Error();
    EXPECT_EQ(whole.Examined(), c.examined);
    EXPECT_EQ(whole.DataBytes(), c.data);
    EXPECT_EQ(whole.InSize(), c.in);
    EXPECT_EQ(whole.OutSize(), c.out);
    // An error message is set exactly when the status is kBad.
    EXPECT_EQ(whole.status() == Status::kBad, !whole.Error().empty());
    const std::string want = Outcome(whole);
    // Chunkings yields lists of piece sizes that add up to the body length; its second argument is
    // true only for bodies under 200 bytes.
    for (const auto& sizes : splitfeed::Chunkings(c.body.size(), c.body.size() < 200)) {
      ChunkWalker w(c.accelerator);
      size_t pos = 0;
      for (size_t n : sizes) {
        w.Feed(std::string_view(c.body).substr(pos, n));
        pos += n;
      }
      // ASSERT stops at the first failing split, and the message names the piece count and the
      // first piece size so the failing split can be found.
      ASSERT_EQ(Outcome(w), want) << sizes.size() << " pieces, first " << sizes[0];
    }
  }
}

// The walker above runs without the accelerator flag in the split runs; the sizes
// must come out the same too.
TEST(ChunkWalker, AcceleratorSizesDoNotDependOnTheSplit) {
  const std::string body = "4\r\nabcd\r\n0; in=100; out=250\r\nX-T: 1\r\n\r\n";
  // Gives the walker a default constructor that turns the accelerator flag on, so the type can be
  // built without arguments.
  struct Accel : ChunkWalker {
    Accel() : ChunkWalker(true) {}
  };
  splitfeed::ExpectSameOutcome<Accel>(
      body, true, [](Accel& w, std::string_view piece) { w.Feed(piece); },
      [](const Accel& w) { return Outcome(w); });
  Accel w;
  w.Feed(body);
  // The sizes are read even though a trailer field follows the last chunk, and the stored
  // extension keeps the blank after ';'.
  EXPECT_TRUE(w.HasSizes());
  EXPECT_EQ(w.InSize(), 100);
  EXPECT_EQ(w.OutSize(), 250);
  EXPECT_EQ(w.LastChunkExtension(), " in=100; out=250");
}

TEST(ChunkWalker, LargeChunksCountWithoutWrapping) {
  // Two chunks of 0x7FFFFFFF bytes: positions pass 2^32 without wrapping.
  ChunkWalker w;
  // One 1 MiB block is fed repeatedly; each 0x7FFFFFFF-byte chunk takes 2047 full feeds and one of
  // 1048575 bytes.
  const std::string block(1 << 20, 'x');
  for (int chunk = 0; chunk < 2; ++chunk) {
    ASSERT_EQ(w.Feed("7fffffff\r\n"), Status::kNeedMore);
    uint64_t left = 0x7FFFFFFF;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      ASSERT_EQ(w.Feed(std::string_view(block).substr(0, n)), Status::kNeedMore);
      left -= n;
    }
    ASSERT_EQ(w.Feed("\r\n"), Status::kNeedMore);
  }
  ASSERT_EQ(w.Feed("0\r\n\r\n"), Status::kDone);
  EXPECT_EQ(w.DataBytes(), 2ull * 0x7FFFFFFF);
  // Each chunk adds 10 size-line bytes, its data and 2 for CR LF, so 0x7FFFFFFF + 12 twice, plus 5
  // for the last chunk; the total passes 2^32.
  EXPECT_EQ(w.Examined(), 2ull * (0x7FFFFFFFull + 12) + 5);
}

TEST(ChunkWalker, TrailerIsBounded) {
  std::string body = "0\r\n";
  const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  while (body.size() <= ChunkWalker::kMaxTrailerBytes + 3) body += field;
  body += "\r\n";
  ChunkWalker w;
  EXPECT_EQ(w.Feed(body), Status::kBad);
  EXPECT_EQ(w.Error(), "trailer too long");
}

// Each row shows one rule. The order of in and out doesn't matter, and blanks around names and '='
// are allowed. A missing, non-numeric, negative or two-word value gives -1. A name must match
// whole, so "inx" isn't in. 4294967295 is still accepted.
TEST(ReadAcceleratorSizes, ReadsTheParametersByName) {
  struct Row {
    const char* ext;
    int64_t in;
    int64_t out;
  } const rows[] = {
      {" in=1; out=2", 1, 2},   {"out=2;in=1", 1, 2},          {"  in = 10 ;  out = 20 ", 10, 20},
      {" in=1", 1, -1},         {" in=x; out=2", -1, 2},       {" in=-1; out=2", -1, 2},
      {" in=4294967295; out=1", 4294967295, 1},                {"", -1, -1},
      {";;;", -1, -1},          {" inx=1; out=2", -1, 2},      {" in=1 2; out=3", -1, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ext);
    // Both start at 0, so each -1 in the rows shows that the reader writes -1 itself for an absent
    // or rejected value.
    int64_t in = 0, out = 0;
    ReadAcceleratorSizes(r.ext, in, out);
    EXPECT_EQ(in, r.in);
    EXPECT_EQ(out, r.out);
  }
}

// A response header whose length stands for what it occupied in the stream.
HttpHeaderResp ChunkedHeader(const std::string& text) {
  HttpHeaderResp h;
  EXPECT_EQ(h.ParseText(text), HttpHeader::ParseResult::kOk);
  // The length is the whole text, the closing empty line included.
  h.SetHeaderLength(static_cast<uint32_t>(text.size()));
  return h;
}

const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(SliceZero, ChunksUpdateMeasuresTheBodyWhileFiltersConsumeIt) {
  HttpHeaderResp h = ChunkedHeader(kHeader);
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  SliceZero z;
  // The header arrives and is consumed by the header parser.
  z.AppendReceived(kHeader.data(), static_cast<uint32_t>(kHeader.size()));
  z.Current().Consume(static_cast<uint32_t>(kHeader.size()));
  // Starts as need-more, so the final check passes only if some call returned the length.
  int64_t result = SliceZero::kChunksNeedMore;
  // The 26-byte body goes in 4-byte pieces, i from 0 to 24; every call before the last piece (the
  // closing "\r\n" at i = 24) must still need more.
  for (size_t i = 0; i < body.size(); i += 4) {
    std::string piece = body.substr(i, 4);
    z.AppendReceived(piece.data(), static_cast<uint32_t>(piece.size()));
    result = z.ChunksUpdate(h, false, false, "Ms1");
    // A filter takes whatever is there after each read.
    z.Current().Consume(z.Current().Size());
    if (i + 4 < body.size()) {
      EXPECT_EQ(result, SliceZero::kChunksNeedMore) << i;
    }
  }
  // The result is the length of the chunked body alone, while ChunkPosition counts from the start
  // of the stream with the header included.
  EXPECT_EQ(result, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(z.LastChunkSeen());
  EXPECT_EQ(z.ChunkPosition(), static_cast<int64_t>(kHeader.size() + body.size()));
  // Later calls give the stored length.
  EXPECT_EQ(z.ChunksUpdate(h, false, false, "Ms1"), static_cast<int64_t>(body.size()));
}

TEST(SliceZero, CutChunkHeaderIsHeldBackWhenAsked) {
  HttpHeaderResp h = ChunkedHeader(kHeader);
  SliceZero z;
  const std::string first = kHeader + "3\r\nabc\r\n1";
  z.AppendReceived(first.data(), static_cast<uint32_t>(first.size()));
  z.Current().Consume(static_cast<uint32_t>(kHeader.size()));
  // The third argument asks for a cut size line to be held back; here the trailing "1" is an
  // incomplete size line.
  EXPECT_EQ(z.ChunksUpdate(h, false, true, "Ms1"), SliceZero::kChunksNeedMore);
  // The cut size line waits in the held-back buffer; the filters see the rest.
  EXPECT_EQ(z.Current().View(), "3\r\nabc\r\n");
  EXPECT_EQ(z.HeldBack().View(), "1");
  EXPECT_TRUE(z.HasPending());
  z.Current().Consume(z.Current().Size());
  // The next read puts it back in front of the new bytes.
  z.RestoreHeldBack();
  // The held "1" joins this "F" into the size 1F, that is 31, matching the 31 data characters. The
  // final length is the 9 body bytes of the first read plus all of the second.
  const std::string second = "F\r\n0123456789abcdefghijklmnopqrstu\r\n0\r\n\r\n";
  z.AppendReceived(second.data(), static_cast<uint32_t>(second.size()));
  EXPECT_EQ(z.Current().View(), "1" + second);
  EXPECT_EQ(z.ChunksUpdate(h, false, true, "Ms1"), static_cast<int64_t>(first.size() - kHeader.size() + second.size()));
}

TEST(SliceZero, BadChunkStaysBad) {
  HttpHeaderResp h = ChunkedHeader(kHeader);
  SliceZero z;
  const std::string bytes = kHeader + "FFFFFFFFFFFF\r\n";
  z.AppendReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
  z.Current().Consume(static_cast<uint32_t>(kHeader.size()));
  // A size of twelve hex digits is refused, as in the walker table.
  EXPECT_EQ(z.ChunksUpdate(h, false, false, "Ms1"), SliceZero::kChunksBad);
  EXPECT_TRUE(z.BadChunk());
  const std::string more = "0\r\n\r\n";
  z.AppendReceived(more.data(), static_cast<uint32_t>(more.size()));
  // Once the chunking is bad, a later valid last chunk doesn't change the answer.
  EXPECT_EQ(z.ChunksUpdate(h, false, false, "Ms1"), SliceZero::kChunksBad);
}

TEST(SliceZero, AcceleratorSizesNeedBothValues) {
  HttpHeaderResp h = ChunkedHeader("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nPS-Sizes: 2r0\r\n\r\n");
  struct Row {
    const char* last;
    bool accelerator;
    int64_t in;
    int64_t out;
  } const rows[] = {
      {"0; in=300; out=900\r\n\r\n", true, 300, 900},
      {"0; in=300; out=0\r\n\r\n", true, -1, -1},
      {"0; in=300\r\n\r\n", true, -1, -1},
      {"0; in=300; out=900\r\n\r\n", false, -1, -1},
  };
  // Sizes are kept only with the accelerator flag, both values present and out non-zero. The
  // walker table reads out=0, but here it drops both sizes to -1.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.last);
    SliceZero z;
    // Feeds the stored header text up to its recorded length, then consumes it as the header
    // parser would.
    z.AppendReceived(h.RawText().data(), static_cast<uint32_t>(h.HeaderLength()));
    z.Current().Consume(h.HeaderLength());
    std::string body = std::string("2\r\nok\r\n") + r.last;
    z.AppendReceived(body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(z.ChunksUpdate(h, r.accelerator, false, "Ms1"), static_cast<int64_t>(body.size()));
    EXPECT_EQ(z.InSize(), r.in);
    EXPECT_EQ(z.OutSize(), r.out);
    // HasAcceleratorSizes follows whether in was kept, which in these rows matches both sizes
    // being set.
    EXPECT_EQ(z.HasAcceleratorSizes(), r.in > 0);
  }
}

}  // namespace

/*
 * Tests the line and byte buffer CStreamBuffer, the refilling stream CStream through a piece-wise
 * source, and the text stream CStrStream. PieceSource lets a test choose how many bytes each
 * RawRead returns, so the same text can be read across every split point. BufferWith sets a
 * buffer's bytes and read position directly. The checks cover delimiter search from the position,
 * skips, and line reads that keep or drop consumed bytes. They also cover counted reads that
 * refill, side text read before buffered bytes, padded reads and saved positions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kvlsp/support/CStrStream.h"
#include "Kvlsp/support/CStreamBuffer.h"

namespace {

// A source that hands out a text in pieces of the given sizes (the last size repeats).
class PieceSource : public CStream {
 public:
  PieceSource(std::string text, std::vector<size_t> pieces) : text_(std::move(text)), pieces_(std::move(pieces)) {}
  size_t RawRead(char* buffer, size_t n) override {
    if (at_ >= text_.size()) return 0;
    // With no sizes, each call fills all the room. Otherwise call k uses pieces_[k], and past the
    // end the last size repeats, so {split, 1} gives one piece of size split, then single bytes.
    size_t piece = pieces_.empty() ? n : pieces_[std::min(calls_, pieces_.size() - 1)];
    ++calls_;
    size_t count = std::min({piece, n, text_.size() - at_});
    text_.copy(buffer, count, at_);
    at_ += count;
    return count;
  }
  size_t calls() const { return calls_; }

 private:
  std::string text_;
  std::vector<size_t> pieces_;
  size_t at_ = 0;
  size_t calls_ = 0;
};

// SkipBytes moves the read position over bytes already in the buffer; each test asserts the
// position before relying on it.
CStreamBuffer BufferWith(std::string data, size_t position) {
  CStreamBuffer b;
  b.MutableData() = std::move(data);
  b.SkipBytes(position);
  return b;
}

TEST(StreamBuffer, QueriesFromEveryPosition) {
  struct Case {
    const char* name;
    std::string data;
    size_t position;
    bool hasDelimiter;
    bool findFromPosition;  // slot 4
    size_t found;
    size_t holdsUpTo;       // largest n that HoldsBytes and HasBytes accept
  };
  // Both delimiter queries look from the position, but the cases expect FindDelimiterFromPosition
  // to succeed only when bytes follow the delimiter. Its end is the index just past it, such as 3
  // for "ab\ncd". holdsUpTo is size minus position, such as 8 - 3 = 5.
  const Case cases[] = {
      {"empty", "", 0, false, false, 0, 0},
      {"delimiter ends the data", "ab\n", 0, true, false, 0, 3},
      {"line then more", "ab\ncd", 0, true, true, 3, 5},
      {"line then more, read past first", "ab\ncd\nef", 3, true, true, 6, 5},
      {"position at end", "ab\n", 3, false, false, 0, 0},
      {"position behind the only delimiter", "ab\ncd", 3, false, false, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = BufferWith(c.data, c.position);
    ASSERT_EQ(b.Position(), c.position);
    EXPECT_EQ(b.HasDelimiter(), c.hasDelimiter);
    size_t end = 0;
    EXPECT_EQ(b.FindDelimiterFromPosition(end), c.findFromPosition);
    if (c.findFromPosition) {
      EXPECT_EQ(end, c.found);
    }
    EXPECT_TRUE(b.HoldsBytes(c.holdsUpTo));
    EXPECT_FALSE(b.HoldsBytes(c.holdsUpTo + 1));
    EXPECT_TRUE(b.HasBytes(c.holdsUpTo));
    EXPECT_FALSE(b.HasBytes(c.holdsUpTo + 1));
  }
}

// In "ab\r\ncd\r\nef" the skips land at 4, then 8. The third fails because "ef" has no delimiter,
// and the position stays put.
TEST(StreamBuffer, SkipAndReadLandBehindTheDelimiter) {
  // From a non-zero position the skip lands right behind the next delimiter.
  auto b = BufferWith("ab\r\ncd\r\nef", 0);
  ASSERT_TRUE(b.SetDelimiter("\r\n"));
  ASSERT_TRUE(b.SkipDelimited());
  EXPECT_EQ(b.Position(), 4u);
  ASSERT_TRUE(b.SkipDelimited());
  EXPECT_EQ(b.Position(), 8u);
  EXPECT_FALSE(b.SkipDelimited());
  EXPECT_EQ(b.Position(), 8u);

  auto r = BufferWith("one\ntwo\nthree", 0);
  std::string line;
  // ReadLine moves the position to 4 without dropping bytes, and CopyLine reads the line at a
  // given offset without moving. ReadLineDiscard then drops all consumed bytes, so the position
  // returns to 0 and only "three" is left.
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "one");
  std::string copy;
  EXPECT_TRUE(r.CopyLine(r.Position(), copy));
  EXPECT_EQ(copy, "two");
  EXPECT_EQ(r.Position(), 4u);
  ASSERT_TRUE(r.ReadLineDiscard(line));
  EXPECT_EQ(line, "two");
  EXPECT_EQ(r.Position(), 0u);
  EXPECT_EQ(r.Data(), "three");
  EXPECT_FALSE(r.ReadLine(line));
  EXPECT_EQ(r.Position(), 0u);  // a partial line stays

  auto n = BufferWith("abcdef", 2);
  std::string bytes;
  // The offset is absolute: index 4 of "abcdef" leaves only "ef", and offset 9 lies past the end,
  // giving 0. ReadBytes(3) from 2 moves the position to 5, so skipping 2 would pass the end at 6
  // and fails, while skipping 1 reaches it.
  EXPECT_EQ(n.CopyBytes(4, 10, bytes), 2u);
  EXPECT_EQ(bytes, "ef");
  EXPECT_EQ(n.CopyBytes(9, 1, bytes), 0u);
  EXPECT_EQ(n.ReadBytes(3, bytes), 3u);
  EXPECT_EQ(bytes, "cde");
  EXPECT_FALSE(n.SkipBytes(2));
  EXPECT_TRUE(n.SkipBytes(1));

  // Read all takes the unread bytes only, appended.
  auto a = BufferWith("xy\nrest", 3);
  std::string all = ">";
  // Only the 5 bytes after position 3 are appended after the ">" already in the string, and the
  // buffer's data is emptied.
  EXPECT_EQ(a.ReadAllDiscard(all), 5u);
  EXPECT_EQ(all, ">rest");
  EXPECT_TRUE(a.Data().empty());
}

TEST(StreamBuffer, ResetBringsTheLineFeedBack) {
  auto b = BufferWith("a;b", 1);
  ASSERT_TRUE(b.SetDelimiter(";"));
  // An empty delimiter is refused and the previous ";" is kept. Clear keeps the delimiter, while
  // Reset restores "\n" together with empty data and position 0.
  EXPECT_FALSE(b.SetDelimiter(""));
  EXPECT_EQ(b.Delimiter(), ";");
  b.Clear();
  EXPECT_EQ(b.Delimiter(), ";");
  b.Reset();
  EXPECT_EQ(b.Delimiter(), "\n");
  EXPECT_TRUE(b.Data().empty());
  EXPECT_EQ(b.Position(), 0u);
}

TEST(Stream, LinesAreTheSameAtEverySplit) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::string> want = {"GET / HTTP/1.1\r", "Host: x\r", "\r"};
  // The CRLF request is cut at every size from 1 to its length, with the rest fed as same-size
  // pieces or single bytes. The delimiter is "\n", so each line keeps its "\r". Every split must
  // give the same lines, and ReadLineDiscard must leave the buffer empty.
  for (size_t split = 1; split <= request.size(); ++split) {
    for (size_t piece : {split, size_t{1}}) {
      SCOPED_TRACE("split " + std::to_string(split) + " piece " + std::to_string(piece));
      PieceSource s(request, {split, piece});
      std::vector<std::string> got;
      std::string line;
      while (s.ReadLineDiscard(line)) got.push_back(line);
      EXPECT_EQ(got, want);
      EXPECT_TRUE(s.Buffer().Data().empty());
    }
  }
}

TEST(Stream, CountedReadsRefillUntilUnreadBytesAreThere) {
  // After a line was read (position not 0), a read of n returns n unread bytes.
  PieceSource s("head\n0123456789", {3});
  std::string line;
  ASSERT_TRUE(s.ReadLine(line));
  EXPECT_EQ(line, "head");
  std::string bytes;
  // RawRead gives 3 bytes a call, so the refill loops until 8 unread bytes sit behind the
  // position. The next read gets only the 2 left when the source returns 0.
  EXPECT_EQ(s.ReadBytesRefill(8, bytes), 8u);
  EXPECT_EQ(bytes, "01234567");
  EXPECT_EQ(s.ReadBytesRefill(8, bytes), 2u);  // the source ended
  EXPECT_EQ(bytes, "89");

  PieceSource at("abcdefgh", {2});
  // The bytes at offset 3 are gathered across pieces of 2, and the position stays at 0.
  EXPECT_EQ(at.ReadBytesAt(3, 4, bytes), 4u);
  EXPECT_EQ(bytes, "defg");
  EXPECT_EQ(at.Buffer().Position(), 0u);

  // An empty source gives no line, no bytes and no copied line.
  PieceSource empty("", {});
  EXPECT_FALSE(empty.ReadLine(line));
  EXPECT_EQ(empty.ReadBytes(5, bytes), 0u);
  EXPECT_FALSE(empty.CopyLineAt(0, line));
}

TEST(Stream, ReadUpToTakesSideThenBufferThenSource) {
  PieceSource s("line\nBUFFERED-then-source-bytes", {7});
  std::string line;
  ASSERT_TRUE(s.ReadLine(line));  // the buffer now holds "BU" unread
  s.Side() = "side:";
  std::string out = "stale";
  // out is replaced, not appended to: first the 5 side bytes "side:", then the buffered "BU", then
  // "FFERE" from the source, to reach 12. The next call is capped at 100 but gets the 19 bytes
  // left.
  EXPECT_EQ(s.ReadUpTo(12, out), 12u);
  EXPECT_EQ(out, "side:BUFFERE");
  EXPECT_EQ(s.ReadUpTo(100, out), 19u);
  EXPECT_EQ(out, "D-then-source-bytes");
}

TEST(Stream, ReadEverythingAndSideLines) {
  PieceSource s("x\nyz", {1});
  std::string line;
  ASSERT_TRUE(s.ReadLine(line));
  s.Side() = "S";
  std::string out = ">";
  // ReadEverything appends to out: the side text "S" first, then the unread "y" and the source's
  // "z".
  EXPECT_EQ(s.ReadEverything(out), 4u);
  EXPECT_EQ(out, ">Syz");

  PieceSource empty("", {});
  empty.Side() = "only side";
  out.clear();
  EXPECT_EQ(empty.ReadEverything(out), 9u);
  EXPECT_EQ(out, "only side");

  // The side delimiter can change between calls: "a" ends at '|', then "b" and "c" end at "\n",
  // and the fourth call fails at the end of the data.
  PieceSource sides("a|b\nc\n", {2});
  ASSERT_TRUE(sides.SetSideDelimiter("|"));
  EXPECT_TRUE(sides.ReadSideLine(line));
  EXPECT_EQ(line, "a");
  sides.SetSideDelimiter("\n");
  EXPECT_TRUE(sides.ReadSideLine(line));
  EXPECT_EQ(line, "b");
  EXPECT_TRUE(sides.ReadSideLine(line));
  EXPECT_EQ(line, "c");
  EXPECT_FALSE(sides.ReadSideLine(line));

  std::string taken;
  sides.Side() = "abc";
  // At most the side's 3 bytes are taken even when 10 are asked for, and the side is left empty.
  EXPECT_EQ(sides.TakeSideBytes(10, taken), 3u);
  EXPECT_EQ(taken, "abc");
  EXPECT_TRUE(sides.Side().empty());
}

TEST(Stream, ResetRestoresFirstState) {
  PieceSource s("a", {});
  s.Side() = "x";
  s.SetSideDelimiter(";");
  s.Buffer().SetDelimiter(";");
  s.AppendData("data");
  s.flag1 = true;
  s.flag3 = false;
  // Reset clears the side text and data, and restores both delimiters to "\n". It also sets flag1
  // and flag2 to false and flag3 to true, whatever they held.
  s.Reset();
  EXPECT_TRUE(s.Side().empty());
  EXPECT_EQ(s.SideDelimiter(), "\n");
  EXPECT_EQ(s.Buffer().Delimiter(), "\n");
  EXPECT_TRUE(s.Buffer().Data().empty());
  EXPECT_FALSE(s.flag1);
  EXPECT_FALSE(s.flag2);
  EXPECT_TRUE(s.flag3);
}

TEST(StrStream, ReadsFedText) {
  CStrStream s("first\nsecond\nlast");
  std::string line;
  ASSERT_TRUE(s.ReadLine(line));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(s.ReadLineDiscard(line));
  EXPECT_EQ(line, "second");
  // "last" has no "\n" yet, so it is no line until one is appended.
  EXPECT_FALSE(s.ReadLine(line));  // the partial line stays
  s.AppendData("\n");
  ASSERT_TRUE(s.ReadLine(line));
  EXPECT_EQ(line, "last");
  std::string bytes;
  // All fed text has been consumed, so the read returns 0 until SetData replaces the text.
  EXPECT_EQ(s.ReadBytes(4, bytes), 0u);
  s.SetData("replaced");
  EXPECT_EQ(s.ReadBytes(100, bytes), 8u);
  EXPECT_EQ(bytes, "replaced");
  s.SetData("kept");
  s.Reset();  // a text stream keeps its text
  EXPECT_EQ(s.Buffer().Data(), "kept");
}

}  // namespace

namespace {

TEST(StrStream, PaddedReadsRunThroughFillAndTail) {
  struct Case {
    const char* name;
    std::string text;
    size_t total;
    std::string want;
  };
  // Short text is padded with the fill up to total minus the 2 tail bytes: "X-a:1" gets 3 spaces
  // and CRLF, making 10. Text of total minus 2 or longer gets only the tail, and empty text with
  // total 4 gives two spaces and CRLF.
  const Case cases[] = {
      {"short text", "X-a:1", 10, "X-a:1   \r\n"},
      {"text fills it", "X-abcdefg", 10, "X-abcdefg\r\n"},
      {"text longer than the total", "X-abcdefghij", 10, "X-abcdefghij\r\n"},
      {"empty text", "", 4, "  \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time.
    CStrStream s(c.text);
    s.SetPadding(' ', c.total, "\r\n");
    EXPECT_EQ(s.Unread(), c.want.size());
    std::string got;
    while (s.ReadPadded(1, got) == 1) {
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.Unread(), 0u);
    // Cut anywhere: the rest skips the fill not yet read, keeps the tail.
    for (size_t cut = 0; cut <= c.want.size(); ++cut) {
      CStrStream t(c.text);
      t.SetPadding(' ', c.total, "\r\n");
      std::string head, rest;
      t.ReadPadded(cut, head);
      t.ReadRestSkippingFill(rest);
      // A cut within the text gives text plus tail. A cut inside the fill gives head plus tail,
      // with the unread fill skipped. A cut in the tail gives head plus the rest of the tail. For
      // "X-a:1", cut 6 gives head "X-a:1 " and rest "\r\n".
      const std::string want = cut <= c.text.size()        ? c.text + "\r\n"
                               : cut >= c.want.size() - 2 ? head + c.want.substr(cut)
                                                          : head + "\r\n";
      EXPECT_EQ(head + rest, want) << cut;
      EXPECT_EQ(t.Unread(), 0u);
    }
  }
}

TEST(StrStream, RestoredPositionReadsAgain) {
  CStrStream s("+OK 2\r\nline");
  s.Buffer().SetDelimiter("\r\n");
  const size_t mark = s.SavePosition();
  std::string line;
  ASSERT_TRUE(s.Buffer().ReadLine(line));
  EXPECT_EQ(line, "+OK 2");
  // After "+OK 2" and its CRLF, only the 4 bytes "line" are unread.
  EXPECT_EQ(s.Unread(), 4u);
  EXPECT_FALSE(s.Buffer().ReadLine(line));  // incomplete: put the position back
  EXPECT_TRUE(s.RestorePosition(mark));
  // Restoring the mark makes all 11 bytes unread again, so the first line is read a second time
  // below once the CRLF arrives.
  EXPECT_EQ(s.Unread(), 11u);
  s.AppendData("\r\n");
  std::string again;
  ASSERT_TRUE(s.Buffer().ReadLine(again));
  ASSERT_TRUE(s.Buffer().ReadLine(again));
  EXPECT_EQ(again, "line");
  // A position past the data is refused and the current position is kept; everything is read, so
  // nothing is unread.
  EXPECT_FALSE(s.RestorePosition(100));
  EXPECT_EQ(s.Unread(), 0u);
}

}  // namespace

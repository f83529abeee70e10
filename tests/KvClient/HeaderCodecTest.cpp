/*
 * Tests the header frame codec. WriteHeaderFrame deflates a header against a preset dictionary
 * into a frame made of an 8-byte "z;" prefix carrying the data length, followed by the data;
 * ReadHeaderFrame and InflateHeader undo this. A HeaderCodec holds stream state across frames, so
 * one deflater and one inflater are used for each sequence, in order. Further tests check length
 * parsing, output bounds, refusal of data packed without the dictionary, FindHeader reading frames
 * only when routing is on, and agreement with a Python peer.
 */
#include "http/HeaderCodec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "PeerScript.h"
#include "SplitFeed.h"
#include "http/FindHeader.h"
#include "http/HeaderDictionary.h"
#include "tests/support/TestSupport.h"

namespace {

// Three sample response headers; the last carries UTF-8 bytes in a cookie value.
const std::vector<std::string> kHeaders = {
    "HTTP/1.1 200 OK\r\nServer: Microsoft-IIS/6.0\r\nContent-Type: text/html\r\nPS-Sizes: 2r0\r\n"
    "Transfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.1 304 Not Modified\r\nDate: Mon, 05 Sep 2005 10:00:00 GMT\r\nServer: Microsoft-IIS/6.0\r\n\r\n",
    "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nSet-Cookie: id=\xc3\xa9; path=/\r\nContent-Length: 43\r\n\r\n",
};

// Deflates the headers in order with one shared deflater and concatenates the frames; each frame
// must be longer than the 8-byte prefix.
std::string Frames(const std::vector<std::string>& headers) {
  HeaderCodec deflater;
  ByteBuffer out;
  for (const auto& h : headers) EXPECT_GT(WriteHeaderFrame(h, out, deflater), 8);
  return std::string(out.View());
}

}  // namespace

// HeaderFrameLength gives the full frame size (8 plus the data length) once every byte is present,
// 0 while more are needed, and -1 when the bytes cannot start a frame. For example, "z;  123;"
// followed by 123 bytes gives 131. The five-character length field may be padded with blanks or
// zeros, but not contain inner blanks.
TEST(HeaderCodec, FrameLength) {
  std::string data123(123, 'd');
  struct Case {
    const char* name;
    std::string bytes;
    int length;
  } const cases[] = {
      {"empty", "", 0},
      {"one byte", "z", 0},
      {"short prefix", "z;  1", 0},
      {"no data", "z;    0;", 8},
      {"incomplete data", "z;  123;" + data123.substr(0, 100), 0},
      {"complete data", "z;  123;" + data123, 131},
      {"more behind", "z;    3;abcGET", 11},
      {"request line", "GET / HTTP/1.1\r\n", -1},
      {"other start", "HT", -1},
      {"letters", "z;abcde;", -1},
      {"blanks only", "z;     ;", -1},
      {"inner blank", "z;12 34;", -1},
      {"no semicolon", "z;    0:", -1},
      {"zero padded", "z;00002;ab", 10},
      {"largest", "z;99999;", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderFrameLength(c.bytes.data(), c.bytes.size()), c.length);
  }
}

TEST(HeaderCodec, RoundTripAndEmptyFrame) {
  EXPECT_EQ(HeaderDictionary().size(), kHeaderDictionaryBytes);
  HeaderCodec deflater, inflater;
  for (const auto& h : kHeaders) {
    SCOPED_TRACE(h);
    ByteBuffer frame;
    int n = WriteHeaderFrame(h, frame, deflater);
    ASSERT_GT(n, 8);
    ASSERT_EQ(static_cast<uint32_t>(n), frame.Size());
    // Each frame is shorter than the plain header it carries.
    EXPECT_LT(static_cast<size_t>(n), h.size());  // the dictionary pays off
    std::vector<uint8_t> out(HttpHeader::kMaxHeaderBytes);
    // The inflater is shared across the loop, like the deflater, so frames are read in the order
    // they were written.
    int m = ReadHeaderFrame(frame.Data(), frame.Size(), out.data(), out.size(), inflater);
    ASSERT_EQ(static_cast<size_t>(m), h.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), h.size()), h);
  }
  // Nothing to flush after a flush: the prefix alone.
  ByteBuffer empty;
  // After the earlier frames, an empty header yields only the prefix with length 0, which reads
  // back as 0 bytes.
  EXPECT_EQ(WriteHeaderFrame("", empty, deflater), 8);
  EXPECT_EQ(empty.View(), "z;    0;");
  uint8_t out[16];
  EXPECT_EQ(ReadHeaderFrame(empty.Data(), empty.Size(), out, sizeof out, inflater), 0);
  ResetHeaderCodec(deflater);
  EXPECT_EQ(deflater.mode, HeaderCodec::kUnused);
}

TEST(HeaderCodec, InflateNeverWritesPastItsOutput) {
  HeaderCodec deflater, inflater;
  std::string big = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1000, 'q') + "\r\n\r\n";
  ByteBuffer frame;
  ASSERT_GT(WriteHeaderFrame(big, frame, deflater), 8);
  // Only 100 bytes are offered to InflateHeader, and 16 guard bytes of 0xA5 follow them; the
  // header of more than 1000 bytes does not fit, so -5 is returned and the guard bytes stay
  // untouched.
  std::vector<uint8_t> out(100 + 16, 0xA5);
  int n = InflateHeader(reinterpret_cast<const uint8_t*>(frame.Data()) + 8, frame.Size() - 8, out.data(), 100,
                        inflater);
  EXPECT_EQ(n, -5);
  for (size_t i = 100; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
  // The stream is unusable afterwards.
  EXPECT_LT(InflateHeader(reinterpret_cast<const uint8_t*>(frame.Data()) + 8, 4, out.data(), 100, inflater), 0);
}

TEST(HeaderCodec, RefusesDataWithoutTheDictionary) {
  // A zlib stream made without a preset dictionary.
  uint8_t packed[64];
  uLongf len = sizeof packed;
  // compress makes a zlib stream with no preset dictionary, and InflateHeader answers it with -2.
  ASSERT_EQ(compress(packed, &len, reinterpret_cast<const Bytef*>("HTTP/1.1 200 OK\r\n\r\n"), 19), Z_OK);
  HeaderCodec inflater;
  uint8_t out[64];
  EXPECT_EQ(InflateHeader(packed, len, out, sizeof out, inflater), -2);
}

namespace {
// State for parsing a run of frames: every header's text and level are kept in order, and route is
// passed as the third value of HeaderFrameOptions.
struct FrameParse {
  ByteBuffer buffer;
  HeaderCodec inflater;
  std::vector<std::string> headers;
  std::vector<int> levels;
  size_t fed = 0;
  bool route = true;
};

// Takes headers until FindHeader needs more bytes or one is invalid; the options are rebuilt on
// each call around the same inflater, so its stream state carries from frame to frame.
void FeedFrames(FrameParse& p, std::string_view chunk) {
  p.buffer.Append(chunk);
  p.fed += chunk.size();
  for (;;) {
    std::unique_ptr<HttpHeader> h;
    HeaderFrameOptions o{1, &p.inflater, p.route};
    if (!FindHeader(2, p.buffer, h, o)) return;
    p.headers.push_back(h->Text());
    p.levels.push_back(h->ErrorLevel());
    if (!h->IsValid()) return;
  }
}

// Summary used to compare split feeds: each level with its header text, then the bytes left in the
// buffer.
std::string DescribeFrames(const FrameParse& p) {
  std::string s;
  for (size_t i = 0; i < p.headers.size(); ++i) s += std::to_string(p.levels[i]) + "[" + p.headers[i] + "]";
  return s + " left=" + std::to_string(p.buffer.Size());
}
}  // namespace

TEST(HeaderCodec, FindHeaderReadsFramesOnlyFromTheAccelerator) {
  std::string frames = Frames(kHeaders);
  FrameParse whole;
  FeedFrames(whole, frames);
  ASSERT_EQ(whole.headers.size(), kHeaders.size());
  for (size_t i = 0; i < kHeaders.size(); ++i) {
    EXPECT_EQ(whole.headers[i], kHeaders[i]);
    EXPECT_EQ(whole.levels[i], HTTP_SOUND);
  }
  EXPECT_EQ(whole.buffer.Size(), 0u);
  // Feeding the frames in any split must give the same headers and leave the same bytes.
  splitfeed::ExpectSameOutcome<FrameParse>(frames, true, FeedFrames, DescribeFrames);

  // Any other connection: "z;" is plain text and no header.
  FrameParse origin;
  // With route off, the first frame is read as plain text and flagged, taking nothing, so the
  // whole stream stays in the buffer.
  origin.route = false;
  FeedFrames(origin, frames);
  ASSERT_EQ(origin.levels.size(), 1u);
  EXPECT_EQ(origin.levels[0], HTTP_MAJOR_ERROR);
  EXPECT_EQ(origin.buffer.Size(), frames.size());

  // Plain headers still pass on an accelerator connection.
  FrameParse plain;
  FeedFrames(plain, kHeaders[1]);
  ASSERT_EQ(plain.levels.size(), 1u);
  EXPECT_EQ(plain.levels[0], HTTP_SOUND);
}

TEST(HeaderCodec, IncompleteFrameAtTheLimitIsAnError) {
  // A frame announcing 99999 bytes: one byte short of kMaxHeaderBytes it still waits, and reaching
  // kMaxHeaderBytes flags a major error instead of waiting longer.
  std::string bytes = "z;99999;" + std::string(HttpHeader::kMaxHeaderBytes, 'x');
  FrameParse p;
  FeedFrames(p, std::string_view(bytes).substr(0, HttpHeader::kMaxHeaderBytes - 1));
  EXPECT_TRUE(p.levels.empty());
  FeedFrames(p, std::string_view(bytes).substr(HttpHeader::kMaxHeaderBytes - 1));
  ASSERT_EQ(p.levels.size(), 1u);
  EXPECT_EQ(p.levels[0], HTTP_MAJOR_ERROR);
}

TEST(HeaderCodec, InteroperatesWithAnIndependentPeer) {
  if (!peer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("frames");
  // Ours, inflated by the peer.
  peer::WriteFile(dir.path() / "ours.bin", Frames(kHeaders));
  std::filesystem::create_directory(dir.path() / "decoded");
  ASSERT_EQ(peer::RunFrames({"frames-decode", (dir.path() / "ours.bin").string(), (dir.path() / "decoded").string()}),
            0);
  for (size_t i = 0; i < kHeaders.size(); ++i) {
    EXPECT_EQ(peer::ReadFile(dir.path() / "decoded" / std::to_string(i)), kHeaders[i]);
  }
  // The peer's, inflated by us.
  std::vector<std::string> args = {"frames-encode", (dir.path() / "theirs.bin").string()};
  for (size_t i = 0; i < kHeaders.size(); ++i) {
    auto p = dir.path() / ("h" + std::to_string(i));
    peer::WriteFile(p, kHeaders[i]);
    args.push_back(p.string());
  }
  ASSERT_EQ(peer::RunFrames(args), 0);
  FrameParse parse;
  FeedFrames(parse, peer::ReadFile(dir.path() / "theirs.bin"));
  ASSERT_EQ(parse.headers.size(), kHeaders.size());
  for (size_t i = 0; i < kHeaders.size(); ++i) EXPECT_EQ(parse.headers[i], kHeaders[i]);
}

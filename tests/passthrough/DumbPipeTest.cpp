/*
 * Tests DumbPipe's deflate and inflate of a pass-through stream against a separate zlib peer, a
 * Python script run from a temporary folder. Each test appends bytes to pipe.in(), calls Transform
 * with a coding and whether the source has closed, and empties pipe.out() itself. The deflate test
 * records every piece together with the count of plain bytes consumed so far, so the peer can
 * check that each piece inflates to exactly that prefix. Other tests inflate the peer's stream
 * however it is split, fail once on bad input, bound the output per step, and time the wait before
 * deflating full segments on a manual clock.
 */
#include "_aashared/engine/DumbPipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "PassThroughPeers.h"
#include "platform/Clock.h"
#include "tests/KvClient/SplitFeed.h"
#include "tests/support/TestSupport.h"

namespace {

using Coding = DumbPipe::Coding;

// The peer's side of the coded streams, in Python's zlib.
//   deflated RECORDS PLAIN: each chunking's pieces must inflate, piece by piece, to
//     the plain bytes fed so far (the sync flush makes every piece complete).
//   make PLAIN OUT [end|tail]: deflates PLAIN as the pass-through server does (a sync
//     flush after every 1000 bytes); "end" finishes the stream, "tail" adds bytes after.
const char* kPeerScript = R"(import struct, sys, zlib
def deflated(records, plain_path):
    plain = open(plain_path, "rb").read()
    data = open(records, "rb").read()
    pos = runs = 0
    while pos < len(data):
        (count,) = struct.unpack_from("<I", data, pos); pos += 4
        d = zlib.decompressobj(15)
        got = b""
        for i in range(count):
            end, n = struct.unpack_from("<II", data, pos); pos += 8
            got += d.decompress(data[pos:pos + n]); pos += n
            if got != plain[:end]:
                print("run %d piece %d: %d bytes inflated, %d fed" % (runs, i, len(got), end)); return 1
        if got != plain:
            print("run %d: short" % runs); return 1
        runs += 1
    print("ok %d" % runs)
    return 0
def make(plain_path, out_path, how):
    plain = open(plain_path, "rb").read()
    c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)
    out = b""
    for i in range(0, len(plain), 1000):
        out += c.compress(plain[i:i + 1000]) + c.flush(zlib.Z_SYNC_FLUSH)
    if how in ("end", "tail"):
        out += c.flush()
    if how == "tail":
        out += b"trailing bytes"
    open(out_path, "wb").write(out)
    return 0
sys.exit(deflated(*sys.argv[2:]) if sys.argv[1] == "deflated" else make(*sys.argv[2:]))
)";

// Owns the folder "kvpt-zlib" with peer.py in it; Run puts every argument in single quotes for the
// shell, so no argument may itself hold a single quote.
class Peer {
 public:
  Peer() : dir_("kvpt-zlib") {
    script_ = dir_.path() / "peer.py";
    std::ofstream(script_) << kPeerScript;
  }
  std::filesystem::path Path(const char* name) const { return dir_.path() / name; }
  // Exit status of the script; its stdout goes to "peer.out".
  int Run(const std::vector<std::string>& args) const {
    std::string cmd = "/usr/bin/python3 '" + script_.string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " > '" + Path("peer.out").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    // std::system gives -1 when no shell could be started; any other value is decoded to the
    // script's exit status.
    return rc == -1 ? -1 : WEXITSTATUS(rc);
  }
  std::string Output() const { return ptpeer::ReadFile(Path("peer.out")); }
  void Write(const char* name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

 private:
  kvtest::TempDir dir_;
  std::filesystem::path script_;
};

// Little-endian, matching the script's "<I" and "<II" reads; for example 258 becomes the bytes 02
// 01 00 00.
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Mail-like text with a binary part.
std::string PlainMessage() {
  std::string s;
  // 40 header lines, a blank line, then 1500 pattern bytes, so the text has both a repetitive and
  // a binary stretch.
  for (int i = 0; i < 40; ++i) s += "Received: from relay" + std::to_string(i) + ".example by mx; line of a header\r\n";
  s += "\r\n";
  s += ptpeer::Pattern(1500, 7);
  return s;
}

}  // namespace

TEST(DumbPipe, DeflatedPiecesInflateAtThePeerHoweverTheBytesCame) {
  if (!ptpeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  Peer peer;
  const std::string plain = PlainMessage();
  std::string records;
  int runs = 0;
  // Every chunking is a sequence of piece sizes; the peer's final "short" check only passes if the
  // pieces cover the whole plain text.
  for (const auto& sizes : splitfeed::Chunkings(plain.size(), true, 16)) {
    DumbPipe pipe(1, 1);
    std::string pieces;
    uint32_t count = 0;
    size_t fed = 0;
    // One Transform, then one record: the plain bytes consumed so far (fed minus what is still
    // waiting in in()), the length of the output and its bytes. For example fed 100 with 20 left
    // gives an end of 80, so the piece must inflate to plain[:80].
    auto take = [&](bool closed) {
      pipe.Transform(Coding::kDeflate, closed);
      PutU32(pieces, static_cast<uint32_t>(fed - pipe.in().Size()));
      PutU32(pieces, pipe.out().Size());
      pieces.append(pipe.out().View());
      pipe.out().Clear();
      ++count;
    };
    for (size_t s : sizes) {
      pipe.in().Append(plain.data() + fed, static_cast<uint32_t>(s));
      fed += s;
      take(false);
    }
    // The closing Transform finishes the deflate stream; IsEmpty afterwards means that no fed byte
    // was left uncoded.
    take(true);
    ASSERT_TRUE(pipe.IsEmpty());
    // Per run: a u32 count of pieces, then each piece's record, which is the layout the script's
    // loop walks.
    PutU32(records, count);
    records += pieces;
    ++runs;
  }
  peer.Write("plain", plain);
  peer.Write("records", records);
  // The script prints "ok N" and exits 0 only if every run matched; its output is shown when it
  // did not.
  ASSERT_EQ(peer.Run({"deflated", peer.Path("records").string(), peer.Path("plain").string()}), 0) << peer.Output();
  EXPECT_EQ(peer.Output(), "ok " + std::to_string(runs) + "\n");
}

TEST(DumbPipe, InflatesThePeersStreamHoweverTheBytesCame) {
  if (!ptpeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  Peer peer;
  const std::string plain = PlainMessage() + PlainMessage();
  peer.Write("plain", plain);
  // "open" leaves the deflate stream unfinished: it ends on a sync flush with no final block, as a
  // live connection would.
  ASSERT_EQ(peer.Run({"make", peer.Path("plain").string(), peer.Path("z").string(), "open"}), 0) << peer.Output();
  const std::string z = ptpeer::ReadFile(peer.Path("z"));
  ASSERT_FALSE(z.empty());
  struct Fed {
    DumbPipe pipe{2, 1};
    std::string got;
  };
  splitfeed::ExpectSameOutcome<Fed>(
      z, true,
      [](Fed& f, std::string_view chunk) {
        f.pipe.in().Append(chunk);
        f.pipe.Transform(Coding::kInflate, false);
        f.got.append(f.pipe.out().View());
        f.pipe.out().Clear();
      },
      [](Fed& f) { return f.got + (f.pipe.HasFailed() ? " failed" : "") + (f.pipe.IsDrained() ? "" : " waiting"); });
  // A single Transform on the whole unfinished stream must already yield all of the plain text.
  Fed whole;
  whole.pipe.in().Append(z);
  whole.pipe.Transform(Coding::kInflate, false);
  EXPECT_EQ(whole.pipe.out().View(), plain);
}

TEST(DumbPipe, AnInflateErrorFailsThePipeOnce) {
  if (!ptpeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  Peer peer;
  peer.Write("plain", "+OK ready\r\n");
  ASSERT_EQ(peer.Run({"make", peer.Path("plain").string(), peer.Path("tail").string(), "tail"}), 0);
  struct Case {
    const char* name;
    std::string bytes;
    std::string before;  // inflated before the failure
  } const cases[] = {
      {"not a zlib stream", "\xff\xfe these bytes do not inflate", ""},
      {"bytes after the end of the stream", ptpeer::ReadFile(peer.Path("tail")), "+OK ready\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DumbPipe pipe(2, 1);
    pipe.in().Append(c.bytes);
    pipe.Transform(Coding::kInflate, false);
    EXPECT_TRUE(pipe.HasFailed());
    EXPECT_EQ(pipe.out().View(), c.before);
    EXPECT_TRUE(pipe.in().Empty());
    // After the failure the input is consumed, and the pipe never claims to have work while its
    // output is empty.
    EXPECT_FALSE(pipe.HasWork() && pipe.out().Empty());
    // Later bytes are not coded again.
    pipe.out().Clear();
    pipe.in().Append("more");
    // Once failed, new input is dropped without being inflated, and the pipe reports itself
    // drained.
    pipe.Transform(Coding::kInflate, false);
    EXPECT_TRUE(pipe.out().Empty());
    EXPECT_TRUE(pipe.IsDrained());
  }
}

TEST(DumbPipe, InflatingWaitsWhileItsOutgoingBufferIsFull) {
  // 8 MB of zeros deflate to a few kilobytes; the pipe never holds more than its limit
  // (and one step) of them at once.
  const std::string plain(8 << 20, '\0');
  // compressBound gives the largest size compress2 can need; z is cut down to the real size
  // afterwards.
  uLongf zsize = compressBound(plain.size());
  std::string z(zsize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zsize, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 6),
            Z_OK);
  z.resize(zsize);
  DumbPipe pipe(2, 1);
  pipe.in().Append(z);
  size_t total = 0;
  int rounds = 0;
  // Every round empties out(), so each step's size is checked on its own; the cap of 1000 rounds
  // stops a pipe that never drains.
  while (!pipe.IsDrained() && rounds < 1000) {
    pipe.Transform(Coding::kInflate, false);
    EXPECT_LE(pipe.out().Size(), DumbPipe::kMaxBytes + 2 * DumbPipe::kBufferBytes);
    EXPECT_EQ(pipe.out().View().find_first_not_of('\0'), std::string_view::npos);
    total += pipe.out().Size();
    pipe.out().Clear();
    ++rounds;
  }
  EXPECT_EQ(total, plain.size());
  // At least 16 rounds shows that the 8 MB came out over many steps and not in one.
  EXPECT_GE(rounds, 16);
}

TEST(DumbPipe, OneOrTwoFullSegmentsWaitForMoreBeforeTheDeflate) {
  // The clock starts at 5000 and advances 1 per round, so waited counts the rounds in which
  // nothing was deflated.
  kv::ManualClock clock(5000);
  kv::ScopedClock use(clock);
  struct Case {
    const char* name;
    size_t first;
    size_t second;      // more bytes after 5 ms (0: none)
    bool source_closed;
    uint64_t wait_ms;   // until the deflate
  } const cases[] = {
      {"one segment", 1460, 0, false, 20},
      {"two segments", 2920, 0, false, 20},
      {"one segment and a bit", 1461, 0, false, 0},
      {"less than a segment", 100, 0, false, 0},
      {"one segment, the program closed", 1460, 0, true, 0},
      {"one segment, then more", 1460, 10, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DumbPipe pipe(1, 1);
    pipe.in().Append(std::string(c.first, 'x'));
    uint64_t waited = 0;
    for (;;) {
      // The extra bytes arrive when waited reaches 5, which is the "then more" case.
      if (c.second && waited == 5) pipe.in().Append(std::string(c.second, 'y'));
      pipe.Transform(Coding::kDeflate, c.source_closed);
      if (!pipe.out().Empty()) break;
      // While nothing comes out, the pipe must say it is delayed rather than that it has work.
      ASSERT_TRUE(pipe.IsDelayed());
      ASSERT_FALSE(pipe.HasWork());
      clock.Advance(1);
      ++waited;
      // Stops a pipe that would wait forever.
      ASSERT_LE(waited, 100u);
    }
    EXPECT_EQ(waited, c.wait_ms);
    EXPECT_TRUE(pipe.in().Empty());
    EXPECT_FALSE(pipe.IsDelayed());
  }
}

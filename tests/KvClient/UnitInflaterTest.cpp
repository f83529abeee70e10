/*
 * Tests the unit inflater, which reads a stream of length-prefixed units, each saying whether it
 * continues the current zlib stream or starts a new one primed with a window of a reference text.
 * MakeUnits builds such streams with zlib. FeedUnits drives InflateUnits as a network reader
 * would: it keeps unconsumed bytes between calls and stops inflating once a non-zero code comes
 * back. The tests cover the window layout over the reference, whole and split input, malformed
 * units, limited output room, and units written by an independent Python encoder.
 */
#include "http/UnitInflater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "PeerScript.h"
#include "SplitFeed.h"
#include "tests/support/TestSupport.h"

namespace {

// Text that deflates well against itself: lines of numbered words.
std::string PageText(size_t bytes, int seed) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "<tr><td class=\"c" + std::to_string((i * 7 + seed) % 13) + "\">item " + std::to_string(i) + " of " +
         std::to_string(seed) + "</td></tr>\n";
  }
  // The loop overshoots by up to one line, and resize trims it, so the text is exactly bytes long.
  s.resize(bytes);
  return s;
}

// dict 0 continues the previous stream, or starts a plain one if there is none yet; any other
// value starts a new stream, primed with window dict-1 when dict is within the window list.
struct Unit {
  int dict;
  std::string data;
};

// Our own unit writer (zlib): new streams primed with window d of the reference.
std::string MakeUnits(const std::string& ref, const std::vector<Unit>& units) {
  auto windows = DictionaryWindows(ref.size());
  std::string out;
  z_stream z{};
  bool ready = false;
  for (const auto& u : units) {
    // A dict beyond the window list still opens a fresh stream, only without a dictionary;
    // RefusesBadUnits uses this to write an out-of-range dictionary byte.
    if (u.dict != 0 || !ready) {
      if (ready) deflateEnd(&z);
      z = z_stream{};
      EXPECT_EQ(deflateInit(&z, 9), Z_OK);
      ready = true;
      if (u.dict > 0 && static_cast<size_t>(u.dict) <= windows.size()) {
        auto [off, len] = windows[static_cast<size_t>(u.dict - 1)];
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(ref.data() + off), static_cast<uInt>(len));
      }
    }
    std::string body(u.data.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(u.data.data()));
    z.avail_in = static_cast<uInt>(u.data.size());
    z.next_out = reinterpret_cast<Bytef*>(body.data());
    z.avail_out = static_cast<uInt>(body.size());
    int rc = deflate(&z, Z_SYNC_FLUSH);
    // With empty input and nothing pending, deflate cannot make progress and reports Z_BUF_ERROR,
    // which is accepted only for an empty unit.
    EXPECT_TRUE(rc == Z_OK || (rc == Z_BUF_ERROR && u.data.empty())) << rc;
    body.resize(body.size() - z.avail_out);
    // The two-byte little-endian length counts the three prefix bytes too: a 10-byte body gives
    // 13, written as 0x0D 0x00, then the dict byte.
    size_t len = body.size() + 3;
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(u.dict);
    out += body;
  }
  if (ready) deflateEnd(&z);
  // A unit of length zero is the end marker; InflateUnits returns 1 on it without counting it in
  // total_in, as the tests below expect.
  out += std::string(2, '\0');
  return out;
}

// State carried across chunks: the inflater, bytes not yet consumed, everything produced so far,
// the last return code, and a 1 MiB output buffer size for each call.
struct UnitRun {
  std::unique_ptr<UnitInflater> inflater;
  std::string pending;
  std::string output;
  int last = 0;
  size_t room = 1 << 20;
};

void FeedUnits(UnitRun& r, std::string_view chunk) {
  r.pending.append(chunk);
  // Once last is non-zero (1 at the end marker, negative on error), later chunks only pile up in
  // pending, so every split ends in a state that can be compared with a single whole feed.
  if (r.last != 0) return;
  std::vector<uint8_t> out(r.room);
  UnitStream s;
  s.next_in = reinterpret_cast<const uint8_t*>(r.pending.data());
  s.avail_in = static_cast<uint32_t>(r.pending.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  r.last = InflateUnits(*r.inflater, s);
  // Only whole units are counted in total_in; the rest stays pending for the next chunk.
  r.pending.erase(0, s.total_in);
  r.output.append(reinterpret_cast<char*>(out.data()), s.total_out);
}

std::string DescribeRun(const UnitRun& r) {
  return "rc=" + std::to_string(r.last) + " pending=" + std::to_string(r.pending.size()) + " out=" + r.output;
}

}  // namespace

// Windows are 24576 bytes long and start every 16384 bytes, with the last one moved back to end at
// the text's end. For example, 40959 puts the second window at 40959 - 24576 = 16383. A text
// shorter than one window gets a single window of its whole length.
TEST(UnitInflater, DictionaryWindows) {
  using W = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    size_t length;
    W windows;
  } const cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {24576, {{0, 24576}}},
      {24577, {{0, 24576}, {1, 24576}}},
      {40959, {{0, 24576}, {16383, 24576}}},
      {40960, {{0, 24576}, {16384, 24576}}},
      {57344, {{0, 24576}, {16384, 24576}, {32768, 24576}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(DictionaryWindows(c.length), c.windows);
  }
  // For a 1 MiB reference the list stops at 63 windows, the last one starting at 62 * 16384.
  auto mb = DictionaryWindows(1 << 20);
  ASSERT_EQ(mb.size(), 63u);
  EXPECT_EQ(mb[62].first, 62u * 16384);

  std::string ref(24577, 'r');
  auto inf = objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size());
  ASSERT_TRUE(inf);
  // count is the window count plus one, where value 0 is the dictionary-less first stream; without
  // a reference it is 1.
  EXPECT_EQ(inf->count, 3);
  EXPECT_EQ(objInflateInit(nullptr, 0)->count, 1);
}

TEST(UnitInflater, InflatesUnitsHoweverSplit) {
  std::string ref = PageText(100000, 1);
  std::vector<Unit> units = {
      {1, PageText(5000, 1)}, {0, PageText(3000, 2)}, {3, ref.substr(40000, 6000)}, {0, ""}, {5, PageText(100, 9)},
  };
  std::string expected;
  for (const auto& u : units) expected += u.data;
  std::string stream = MakeUnits(ref, units);
  // The stream comes out under a quarter of the text only if the dictionaries and the stream
  // continuation actually take effect.
  ASSERT_LT(stream.size(), expected.size() / 4);
  UnitRun whole;
  whole.inflater = objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size());
  FeedUnits(whole, stream);
  EXPECT_EQ(whole.last, 1);
  EXPECT_EQ(whole.output, expected);
  // The end marker is left unconsumed.
  EXPECT_EQ(whole.pending, std::string(2, '\0'));
  splitfeed::ExpectSameOutcome<UnitRun>(
      stream, true,
      [&](UnitRun& r, std::string_view chunk) {
        // Each split run makes its own inflater on its first chunk, so every run starts fresh.
        if (!r.inflater) r.inflater = objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size());
        FeedUnits(r, chunk);
      },
      DescribeRun);
}

TEST(UnitInflater, RefusesBadUnits) {
  std::string ref = PageText(30000, 3);  // two windows: count 3
  auto make = [&] { return objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size()); };
  std::string good = MakeUnits(ref, {{2, "hello hello"}});
  struct Case {
    const char* name;
    std::string stream;
    int rc;
    uint32_t consumed;
  } const cases[] = {
      {"dictionary byte equals the count", MakeUnits(ref, {{3, "x"}}), -2, 0},
      {"bit 7", std::string("\x05\x00\x81\x00\x00", 5), -2, 0},
      {"length below the prefix", std::string("\x02\x00\x00", 3), -2, 0},
      {"unit not complete", good.substr(0, good.size() - 4), 0, 0},
      {"end unit", std::string(2, '\0'), 1, 0},
      {"one byte", std::string(1, '\x07'), 0, 0},
      {"garbage data", std::string("\x08\x00\x01garbag", 8), -4, 0},
      {"good", good, 1, static_cast<uint32_t>(good.size() - 2)},
  };
  // The 30000-byte reference has windows at 0 and 5424, so count is 3 and a dict byte of 3 is out
  // of range. 0x81 sets bit 7; a length of 2 is shorter than the prefix itself; the garbage unit
  // is 3 prefix bytes plus five bytes that are not deflate data. Short input returns 0, and no
  // failing case consumes anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inf = make();
    std::vector<uint8_t> out(16384);
    UnitStream s;
    s.next_in = reinterpret_cast<const uint8_t*>(c.stream.data());
    s.avail_in = static_cast<uint32_t>(c.stream.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(InflateUnits(*inf, s), c.rc);
    EXPECT_EQ(s.total_in, c.consumed);
  }
  // Without a reference only the first stream exists: a new stream cannot start.
  auto none = objInflateInit(nullptr, 0);
  // Dropping the last two bytes removes the end marker, leaving one unit whose dict 1 is not below
  // count 1.
  std::string with_dict = MakeUnits(ref, {{1, "abc"}});
  std::vector<uint8_t> out(16384);
  size_t produced = 0;
  EXPECT_EQ(objInflateFullUnit(reinterpret_cast<const uint8_t*>(with_dict.data()), with_dict.size() - 2, out.data(),
                               out.size(), *none, produced),
            -2);
}

TEST(UnitInflater, WaitsForRoomAndNeverOverflows) {
  std::string big(20000, 'z');  // deflates to a few bytes
  std::string stream = MakeUnits("", {{0, big}});
  auto inf = objInflateInit(nullptr, 0);
  // The 64 bytes past the room are set to 0xA5 so that any write beyond avail_out would show.
  std::vector<uint8_t> out(UnitInflater::kMinOutputRoom + 64, 0xA5);
  UnitStream s;
  s.next_in = reinterpret_cast<const uint8_t*>(stream.data());
  s.avail_in = static_cast<uint32_t>(stream.size());
  s.next_out = out.data();
  s.avail_out = UnitInflater::kMinOutputRoom - 1;
  // Below kMinOutputRoom the call returns 0 without reading even the unit header.
  EXPECT_EQ(InflateUnits(*inf, s), 0);  // not enough room: nothing done
  EXPECT_EQ(s.total_in, 0u);
  s.avail_out = UnitInflater::kMinOutputRoom;
  // The 20000 inflated bytes exceed the room, so the unit is refused instead of being written
  // partly.
  EXPECT_EQ(InflateUnits(*inf, s), -5);  // the unit does not fit the room it was given
  for (size_t i = UnitInflater::kMinOutputRoom; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
}

TEST(UnitInflater, InflatesAnIndependentPeersUnits) {
  if (!peer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("units");
  std::string ref = PageText(70000, 4);
  peer::WriteFile(dir.path() / "ref", ref);
  std::vector<Unit> units = {{0, PageText(900, 7)}, {2, ref.substr(20000, 7000)}, {0, PageText(4000, 4)},
                             {4, PageText(3000, 5)}};
  // The peer takes the reference path, the output path, and one "dict:file" argument per unit, in
  // order.
  std::vector<std::string> args = {"units-encode", (dir.path() / "ref").string(), (dir.path() / "units").string()};
  std::string expected;
  for (size_t i = 0; i < units.size(); ++i) {
    auto p = dir.path() / ("u" + std::to_string(i));
    peer::WriteFile(p, units[i].data);
    args.push_back(std::to_string(units[i].dict) + ":" + p.string());
    expected += units[i].data;
  }
  ASSERT_EQ(peer::RunFrames(args), 0);
  std::string stream = peer::ReadFile(dir.path() / "units");
  UnitRun r;
  r.inflater = objInflateInit(reinterpret_cast<const uint8_t*>(ref.data()), ref.size());
  // 70000 bytes give windows at 0, 16384, 32768 and 45424, so count is 5 and dict 4 names the last
  // window.
  EXPECT_EQ(r.inflater->count, 5);
  FeedUnits(r, stream);
  EXPECT_EQ(r.last, 1);
  EXPECT_EQ(r.output, expected);
}

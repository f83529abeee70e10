// The JPEG 2000 to JPEG converter's JPEG side and its boundary, driven through
// a test decoder that hands it 8-bit images; libjpeg-turbo's own cjpeg and djpeg
// are the independent peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <jpeglib.h>

#include "ConvTestUtil.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterBoundary.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

// A stand-in for the code-stream decoder: its "code-stream" is a binary PGM or
// PPM; a first byte 'E' raises a decoder error, 'W' a warning, 'H' claims a huge
// image (and must never be asked to decode it).
class PnmDecoder : public J2kImageDecoder {
 public:
  PnmDecoder(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 'E') kv::jd_raise_error("Code-stream must start with an SOC marker!");
    if (size > 0 && data[0] == 'W') kv::jd_raise_warning("Profile violation detected.");
    if (size > 0 && data[0] == 'H') {
      width_ = height_ = 60000;
      components_ = 3;
      huge_ = true;
      return;
    }
    std::string header(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
    int maxval = 0, consumed = 0;
    char kind = 0;
    if (std::sscanf(header.c_str(), "P%c %d %d %d%n", &kind, &width_, &height_, &maxval, &consumed) != 4) {
      kv::jd_raise_error("Code-stream must contain a valid SIZ marker segment, immediately after the SOC marker!");
    }
    components_ = kind == '6' ? 3 : 1;
    const std::size_t start = static_cast<std::size_t>(consumed) + 1;
    pixels_.assign(data + start, data + size);
  }
  int Height() const override { return height_; }
  int Width() const override { return width_; }
  int Components() const override { return components_; }
  void DecodeTo8Bit(std::uint8_t* out) override {
    if (huge_) std::abort();
    if (!pixels_.empty()) std::memcpy(out, pixels_.data(), pixels_.size());
  }

 private:
  int width_ = 0, height_ = 0, components_ = 0;
  bool huge_ = false;
  Bytes pixels_;
};

std::unique_ptr<J2kImageDecoder> OpenPnm(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<PnmDecoder>(data, size);
}

Bytes MakePnm(int width, int height, int components, unsigned seed) {
  std::string header = std::string(components == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                       std::to_string(height) + "\n255\n";
  Bytes pnm(header.begin(), header.end());
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        pnm.push_back(static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50 + static_cast<int>(rng() % 24)) & 0xFF));
  return pnm;
}

struct Outcome {
  int code;
  Bytes jpeg;
  ConvStream before, after;
  int encodes = 0;  // JPEG encodes of the whole picture
};

Outcome Convert(const Bytes& input, int quality, std::uint32_t room = 1 << 22, bool tables_first = false,
                std::uint32_t max_bytes = 0, ConversionBudget* budget = nullptr) {
  Bytes in = input;
  in.push_back(0);
  Outcome o;
  o.jpeg.assign(room + 1, 0);
  ConvStream s;
  s.next_in = in.data();
  s.avail_in = static_cast<std::uint32_t>(input.size());
  s.next_out = o.jpeg.data();
  s.avail_out = room;
  o.before = s;
  ConvParams params;
  params.param = quality;
  params.max_bytes = max_bytes;
  ConverterJ2k2Jpeg converter(nullptr, &params, OpenPnm);
  converter.SetBudget(budget);
  o.code = tables_first ? converter.RunTablesFirst(&s) : RunConverterGuarded(&converter, &s);
  o.after = s;
  o.encodes = converter.Encodes();
  o.jpeg.resize(o.code == kConvOk ? s.total_out : 0);
  return o;
}

// djpeg's decode of a JPEG file (PNM bytes), or empty when djpeg fails.
Bytes Djpeg(const std::filesystem::path& jpeg, const std::filesystem::path& out) {
  if (RunCommand("djpeg -pnm -outfile '" + out.string() + "' '" + jpeg.string() + "' 2>&1") != 0) return {};
  return ReadFile(out);
}

TEST(ConverterJ2k2Jpeg, OutputDecodesLikeLibjpegsOwnFromTheSameSamples) {
  if (!HasProgram("/usr/bin/djpeg") || !HasProgram("/usr/bin/cjpeg")) GTEST_SKIP() << "djpeg/cjpeg not installed";
  kvtest::TempDir dir("j2k2jpeg");
  struct Case {
    const char* name;
    int width, height, components, quality, cjpeg_quality;
  };
  const Case kCases[] = {
      {"colour q95", 37, 23, 3, 95, 95}, {"colour q85", 64, 48, 3, 85, 85}, {"colour q75", 17, 9, 3, 75, 75},
      {"colour q65 is the default", 33, 31, 3, 65, 75}, {"grey q95", 29, 40, 1, 95, 95},
      {"one pixel", 1, 1, 3, 85, 85},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes pnm = MakePnm(c.width, c.height, c.components, static_cast<unsigned>(++n));
    const Outcome o = Convert(pnm, c.quality);
    ASSERT_EQ(o.code, kConvOk);
    const auto ours = dir.path() / ("ours" + std::to_string(n) + ".jpg");
    const auto src = dir.path() / ("src" + std::to_string(n) + ".pnm");
    const auto theirs = dir.path() / ("theirs" + std::to_string(n) + ".jpg");
    WriteFile(ours, o.jpeg);
    WriteFile(src, pnm);
    ASSERT_EQ(RunCommand("cjpeg -quality " + std::to_string(c.cjpeg_quality) + " -baseline -outfile '" +
                         theirs.string() + "' '" + src.string() + "' 2>&1"),
              0);
    const Bytes decoded_ours = Djpeg(ours, dir.path() / "a.pnm");
    const Bytes decoded_theirs = Djpeg(theirs, dir.path() / "b.pnm");
    ASSERT_FALSE(decoded_ours.empty());
    EXPECT_EQ(decoded_ours, decoded_theirs);
    // Grey input gives a grey JPEG (djpeg writes P5), colour a colour one (P6).
    EXPECT_EQ(decoded_ours[1], c.components == 1 ? '5' : '6');
  }
}

TEST(ConverterJ2k2Jpeg, QualitiesAsTheEnginePassesThem) {
  const Bytes pnm = MakePnm(40, 30, 3, 9);
  const Bytes q65 = Convert(pnm, 65).jpeg, q75 = Convert(pnm, 75).jpeg;
  const Bytes q85 = Convert(pnm, 85).jpeg, q95 = Convert(pnm, 95).jpeg;
  ASSERT_FALSE(q65.empty());
  EXPECT_EQ(q65, q75);
  EXPECT_NE(q75, q85);
  EXPECT_NE(q85, q95);
  EXPECT_EQ(Convert(pnm, 1).jpeg, q75);  // no parameter record: param 1
}

TEST(ConverterJ2k2Jpeg, AJpegOverMaxBytesIsWrittenAgainAtLowerQualities) {
  const Bytes pnm = MakePnm(64, 48, 3, 11);
  const Bytes q95 = Convert(pnm, 95).jpeg, q85 = Convert(pnm, 85).jpeg, q75 = Convert(pnm, 75).jpeg;
  // Nothing fits one byte: every start ends at the lowest quality, 25.
  const Bytes q25 = Convert(pnm, 95, 1 << 22, false, 1).jpeg;
  ASSERT_FALSE(q25.empty());
  ASSERT_LT(q25.size(), q75.size());
  const auto size = [](const Bytes& b) { return static_cast<std::uint32_t>(b.size()); };
  struct Case {
    const char* name;
    int quality;
    std::uint32_t max_bytes, room;
    const Bytes* expect;  // null: some lower quality, no larger than max_bytes
  };
  const Case kCases[] = {
      {"no limit", 95, 0, 1 << 22, &q95},
      {"the JPEG fits exactly", 95, size(q95), 1 << 22, &q95},
      {"one byte less: q85", 95, size(q95) - 1, 1 << 22, &q85},
      {"a user's q85 steps to 75", 85, size(q85) - 1, 1 << 22, &q75},
      {"below q75: a quality under the default", 95, size(q75) - 1, 1 << 22, nullptr},
      {"q65 starts at libjpeg's default 75", 65, size(q75), 1 << 22, &q75},
      {"half of q25 and more", 95, size(q25) + size(q25) / 2, 1 << 22, nullptr},
      {"too small for every quality: q25 stands", 75, 10, 1 << 22, &q25},
      {"room overrun at q95 steps down too", 95, size(q85), size(q85) + 1, &q85},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Convert(pnm, c.quality, c.room, false, c.max_bytes);
    ASSERT_EQ(o.code, kConvOk);
    if (c.expect) {
      EXPECT_EQ(o.jpeg, *c.expect);
    } else {
      EXPECT_LE(o.jpeg.size(), c.max_bytes);
      EXPECT_LT(o.jpeg.size(), q75.size());
      EXPECT_GE(o.jpeg.size(), q25.size());
    }
  }
  // The movie's tables-first form has no limit.
  const Outcome movie = Convert(pnm, 95, 1 << 22, true, 10);
  ASSERT_EQ(movie.code, kConvOk);
  EXPECT_GT(movie.jpeg.size(), q75.size());
}

// A picture of many rows: the quality that fits max_bytes is foreseen from a sample of
// its rows, so that a JPEG is written twice at most, and once when even the lowest
// quality cannot fit. The quality is the highest of the steps that fits, or the step
// below it where that one comes within the foresight's margin of max_bytes.
TEST(ConverterJ2k2Jpeg, TheQualityThatFitsIsForeseenNotSearched) {
  const int width = 240, height = 1200;
  const Bytes pnm = MakePnm(width, height, 3, 17);
  // libjpeg's own JPEG of the samples at each step, as the converter writes it.
  std::map<int, Bytes> at;
  for (int q = 95; q >= 25; q -= 10) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long bytes = 0;
    jpeg_mem_dest(&cinfo, &mem, &bytes);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (q != 75) jpeg_set_quality(&cinfo, q, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::uint8_t* samples = pnm.data() + (pnm.size() - static_cast<std::size_t>(width) * height * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPLE*>(samples + std::size_t{cinfo.next_scanline} * width * 3);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    at[q].assign(mem, mem + bytes);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
  }
  ASSERT_EQ(at[95], Convert(pnm, 95).jpeg) << "the same bytes as the converter's";
  const auto size = [&](int q) { return static_cast<std::uint32_t>(at[q].size()); };
  struct Case {
    const char* name;
    int quality;
    std::uint32_t max_bytes;
    int most_encodes;
  };
  const Case kCases[] = {
      {"fits at once", 95, size(95), 1},
      {"just over: the next step", 95, size(95) - 1, 2},
      {"between 65 and 55", 95, (size(65) + size(55)) / 2, 2},
      {"between 45 and 35", 85, (size(45) + size(35)) / 2, 2},
      {"far below: only 25 fits", 95, size(25) + 10, 2},
      {"nothing fits: 25 stands", 95, size(25) / 3, 1},
      {"a user's 75", 75, (size(55) + size(45)) / 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Convert(pnm, c.quality, 1 << 22, false, c.max_bytes);
    ASSERT_EQ(o.code, kConvOk);
    EXPECT_LE(o.encodes, c.most_encodes);
    int best = 25;
    for (int q = c.quality; q >= 25; q -= 10) {
      if (size(q) <= c.max_bytes) {
        best = q;
        break;
      }
    }
    const bool best_is_close = static_cast<double>(size(best)) * 1.04 > c.max_bytes;
    EXPECT_TRUE(o.jpeg == at[best] || (best_is_close && best > 25 && o.jpeg == at[best - 10]))
        << "got " << o.jpeg.size() << " bytes, the best step " << best << " is " << size(best);
  }
}

TEST(ConverterJ2k2Jpeg, StreamAccountingAndOutputRoom) {
  const Bytes pnm = MakePnm(25, 25, 3, 4);
  const Outcome ok = Convert(pnm, 85);
  ASSERT_EQ(ok.code, kConvOk);
  const auto size = static_cast<std::uint32_t>(ok.jpeg.size());
  EXPECT_EQ(ok.after.total_out, size);
  EXPECT_EQ(ok.after.avail_out, ok.before.avail_out - size);
  EXPECT_EQ(ok.after.next_out, ok.before.next_out + size);
  EXPECT_EQ(ok.after.avail_in, 0u);
  EXPECT_EQ(ok.after.total_in, ok.before.avail_in);
  EXPECT_EQ(ok.after.next_in, ok.before.next_in + ok.before.avail_in);
  EXPECT_EQ(ok.jpeg[0], 0xFF);
  EXPECT_EQ(ok.jpeg[1], 0xD8);

  struct Case {
    const char* name;
    std::uint32_t room;
    int code;
  };
  // The writer needs strictly more room than it writes.
  const Case kCases[] = {
      {"room one more than the JPEG", size + 1, kConvOk},
      {"room exactly the JPEG", size, kConvOutputTooSmall},
      {"room of 100 bytes", 100, kConvOutputTooSmall},
      {"room of 5000 bytes, past one buffer", std::min<std::uint32_t>(size - 1, 5000), kConvOutputTooSmall},
      {"no room", 0, kConvJpegStage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Convert(pnm, 85, c.room);
    EXPECT_EQ(o.code, c.code);
    if (c.code == kConvOk) {
      EXPECT_EQ(o.jpeg, ok.jpeg);
    } else {
      EXPECT_EQ(0, std::memcmp(&o.before, &o.after, sizeof(ConvStream)));  // left as given
    }
  }
}

// What a JPEG too large for its room leaves on the diagnostic stream: what happened,
// not a full disk.
TEST(ConverterJ2k2Jpeg, OutputBeyondItsRoomSaysSo) {
  const Bytes pnm = MakePnm(25, 25, 3, 4);
  testing::internal::CaptureStderr();
  const Outcome o = Convert(pnm, 85, 100);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.code, kConvOutputTooSmall);
  EXPECT_NE(said.find("does not fit the 100 bytes of output room"), std::string::npos) << said;
  EXPECT_EQ(said.find("disk space"), std::string::npos) << said;
}

TEST(ConverterJ2k2Jpeg, DecoderFailuresAndOversizedImagesGive7000) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case kCases[] = {
      {"decoder error", Bytes{'E', 1, 2}},
      {"decoder warning", Bytes{'W', 1, 2}},
      {"bad header", Bytes{'P', '6', 'x'}},
      {"empty input", Bytes{}},
      {"image over the caps, refused before allocation", Bytes{'H'}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Convert(c.input, 85);
    EXPECT_EQ(o.code, kConvJpegStage);
    EXPECT_EQ(0, std::memcmp(&o.before, &o.after, sizeof(ConvStream)));
  }
}

// A picture costs its samples, whatever its bytes: a 1.2 megapixel picture that
// comes in its header alone (as flat pictures nearly do) converts as the same
// picture with all its bytes. Pictures sharing one budget (a movie's) are refused,
// before they are decoded, once their samples exceed what is left of it.
TEST(ConverterJ2k2Jpeg, PicturesCostTheirSamplesWhateverTheirBytes) {
  const Bytes full = MakePnm(1200, 1000, 1, 3);
  const std::string head = "P5\n1200 1000\n255\n";
  const Bytes header_only(head.begin(), head.end());
  EXPECT_EQ(Convert(header_only, 85).code, kConvOk);
  EXPECT_EQ(Convert(full, 85).code, kConvOk);

  ConversionBudget shared(full.size());
  ASSERT_TRUE(shared.Spend(shared.Remaining() - 1200 * 1000));
  EXPECT_EQ(Convert(full, 85, 1 << 22, false, 0, &shared).code, kConvOk) << "the samples left pay for one";
  EXPECT_EQ(shared.Remaining(), 0u);
  const Outcome refused = Convert(full, 85, 1 << 22, false, 0, &shared);
  EXPECT_EQ(refused.code, kConvJpegStage);
  EXPECT_EQ(0, std::memcmp(&refused.before, &refused.after, sizeof(ConvStream)));
}

TEST(ConverterJ2k2Jpeg, TablesFirstWritesATablesOnlyStreamThenTheImage) {
  if (!HasProgram("/usr/bin/djpeg")) GTEST_SKIP() << "djpeg not installed";
  const Bytes pnm = MakePnm(20, 12, 3, 2);
  const Outcome o = Convert(pnm, 95, 1 << 20, true);
  ASSERT_EQ(o.code, kConvOk);
  // SOI ... EOI (tables only), then SOI of the image.
  ASSERT_GE(o.jpeg.size(), 4u);
  EXPECT_EQ(o.jpeg[0], 0xFF);
  EXPECT_EQ(o.jpeg[1], 0xD8);
  std::size_t eoi = 2;
  while (eoi + 1 < o.jpeg.size() && !(o.jpeg[eoi] == 0xFF && o.jpeg[eoi + 1] == 0xD9)) ++eoi;
  ASSERT_LT(eoi + 3, o.jpeg.size());
  EXPECT_EQ(o.jpeg[eoi + 2], 0xFF);
  EXPECT_EQ(o.jpeg[eoi + 3], 0xD8);
}

TEST(ConverterJ2k2Jpeg, EngineFunctions) {
  // Created with the defaults when no records are given; null converters and
  // null pointers are refused or ignored.
  ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->param(), 1);
  ConvStream s;
  EXPECT_EQ(convertJ2k2Jpeg(nullptr, &s), kConvNoConverter);
  freeConverterJ2k2Jpeg(nullptr);
  freeConverterJ2k2Jpeg(c);
}

}  // namespace

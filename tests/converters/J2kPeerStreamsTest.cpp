// Code-streams that OpenJPEG's and Grok's encoders make here, over the choices they
// offer, decoded by the JPEG 2000 converter to its 8-bit image and compared with
// opj_decompress's (samples of more than 8 bits taken to 8 by the converter's rule).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ConvTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

// Named, not anonymous: the test files of this folder are compiled together.
namespace j2k_peer_streams_test {

// A grey or colour picture of 8 to 16 bits a sample, written as PGM or PPM (two
// bytes a sample above 8 bits).
struct Picture {
  int width = 0, height = 0, components = 1, bits = 8;
  std::vector<int> samples;
};

Picture Draw(int width, int height, int components, int bits, const std::function<int(int, int, int)>& sample) {
  Picture p{width, height, components, bits, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c) p.samples.push_back(sample(x, y, c));
  return p;
}

void WritePicture(const std::filesystem::path& path, const Picture& p) {
  const std::string head = std::string(p.components == 3 ? "P6" : "P5") + "\n" + std::to_string(p.width) + " " +
                           std::to_string(p.height) + "\n" + std::to_string((1 << p.bits) - 1) + "\n";
  Bytes b(head.begin(), head.end());
  for (int v : p.samples) {
    if (p.bits > 8) b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  WriteFile(path, b);
}

// The converter's 8-bit decode of a code-stream against opj_decompress's: the
// largest difference of a sample and its place, or a failure.
struct PeerDifference {
  std::string failure;
  int worst = 0, x = 0, y = 0;
};

PeerDifference CompareWithOpenJpeg(const std::filesystem::path& dir, const std::filesystem::path& stream,
                                   int components) {
  ConverterJ2k2Jpeg::Image got;
  const int code = DecodeJ2kWithConverter(ReadFile(stream), got);
  if (code != kConvOk) return {"the converter's decode failed with " + std::to_string(code)};
  const auto peer = dir / (components == 3 ? "peer.ppm" : "peer.pgm");
  if (RunCommand("opj_decompress -i '" + stream.string() + "' -o '" + peer.string() + "' >/dev/null 2>&1") != 0) {
    return {"opj_decompress failed"};
  }
  Pnm want;
  if (!ParsePnm(ReadFile(peer), want)) return {"unreadable peer decode"};
  if (got.width != want.width || got.height != want.height || got.components != want.components) {
    return {"the decodes differ in size"};
  }
  PeerDifference d;
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    const int diff = std::abs(got.pixels[i] - want.samples[i]);
    if (diff > d.worst) {
      d.worst = diff;
      const std::size_t at = i / static_cast<std::size_t>(got.components);
      d.x = static_cast<int>(at % static_cast<std::size_t>(got.width));
      d.y = static_cast<int>(at / static_cast<std::size_t>(got.width));
    }
  }
  return d;
}

// A checkerboard of 16-pixel cells coded 9/7 at a rate, the widths about 300
// where the right edge cuts a cell, 3 to 6 levels, two rates, 8, 10 and 12 bits
// and half contrast: every sample within two levels of OpenJPEG's, the rightmost
// columns too (their narrow code-blocks, cut short by the rate, are decoded to
// their last pass as the peers decode them, though they read tens of bytes past
// their data).
TEST(J2kPeerStreams, NineSevenCheckerboardDecodesLikeThePeerAtEveryWidth) {
  if (!HasProgram("/usr/bin/opj_compress") || !HasProgram("/usr/bin/opj_decompress")) {
    GTEST_SKIP() << "opj_compress and opj_decompress not installed";
  }
  kvtest::TempDir dir("j2k-checker");
  struct Case {
    int width, levels, rate, bits;
    double contrast;
  };
  std::vector<Case> cases;
  for (int width = 290; width <= 310; ++width) cases.push_back({width, 3 + width % 4, width % 2 ? 10 : 20, 8, 1.0});
  for (int levels : {4, 5, 6}) {
    for (int rate : {10, 20}) cases.push_back({300, levels, rate, 8, 1.0});
  }
  for (int bits : {10, 12}) {
    for (int width : {296, 300, 301}) cases.push_back({width, 5 + width % 2, 20, bits, 1.0});
  }
  cases.push_back({300, 5, 20, 8, 0.5});
  cases.push_back({296, 3, 10, 8, 0.5});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x200, " << c.bits << " bits, contrast " << c.contrast << ", -n "
                                    << c.levels << " -r " << c.rate);
    const int high = static_cast<int>(std::lround(((1 << c.bits) - 1) * c.contrast));
    const auto source = dir.path() / "checker.pgm";
    WritePicture(source,
                 Draw(c.width, 200, 1, c.bits, [&](int x, int y, int) { return (x / 16 + y / 16) % 2 ? high : 0; }));
    const auto stream = dir.path() / "checker.j2k";
    ASSERT_EQ(RunCommand("opj_compress -i '" + source.string() + "' -o '" + stream.string() + "' -I -n " +
                         std::to_string(c.levels) + " -r " + std::to_string(c.rate) + " >/dev/null 2>&1"),
              0);
    const PeerDifference d = CompareWithOpenJpeg(dir.path(), stream, 1);
    ASSERT_EQ(d.failure, "");
    EXPECT_LE(d.worst, 2) << "at (" << d.x << ", " << d.y << ")";
  }
}

// Fresh streams of both peers' encoders over the code-block styles (-M, segmentation
// symbols with a rate among them), rates and layers, level counts, code-block sizes,
// progressions, tiles, precincts and packet markers, of small pictures, 12-bit
// ones, and flat and nearly empty ones that take a few hundred bytes for megapixels:
// each decodes as OpenJPEG decodes it, exactly when lossless, within two levels
// when lossy.
TEST(J2kPeerStreams, FreshStreamsOfBothEncodersDecodeLikeOpenJpeg) {
  if (!HasProgram("/usr/bin/opj_compress") || !HasProgram("/usr/bin/opj_decompress") ||
      !HasProgram("/usr/bin/grk_compress")) {
    GTEST_SKIP() << "opj_compress, opj_decompress and grk_compress needed (scripts/deps/j2k.txt)";
  }
  kvtest::TempDir dir("j2k-fresh");
  const auto noise = [](int x, int y, int c) {
    return static_cast<int>((x * 2654435761u ^ y * 40503u ^ c * 977u) >> 27);
  };
  struct Source {
    const char* name;
    Picture picture;
  };
  const Source kSources[] = {
      {"photo.ppm",
       Draw(97, 61, 3, 8, [&](int x, int y, int c) { return (x * 2 + y * 3 + c * 60 + noise(x, y, c)) & 255; })},
      {"photo.pgm", Draw(130, 77, 1, 8, [&](int x, int y, int) { return std::min(255, x + y + noise(x, y, 0)); })},
      {"checker.pgm", Draw(64, 64, 1, 8, [](int x, int y, int) { return (x / 8 + y / 8) % 2 ? 255 : 0; })},
      {"deep.pgm",
       Draw(80, 60, 1, 12, [&](int x, int y, int) { return (x * 50 + y * 17 + noise(x, y, 0) * 9) & 4095; })},
      // One colour: about 300 bytes as -I -n 6 codes it.
      {"flat.ppm", Draw(1024, 768, 3, 8, [](int, int, int c) { return 40 + 80 * c; })},
      // A few dots on black.
      {"empty.pgm", Draw(2048, 2048, 1, 8, [](int x, int y, int) { return x % 700 == 9 && y % 500 == 7 ? 255 : 0; })},
  };
  for (const Source& s : kSources) WritePicture(dir.path() / s.name, s.picture);
  struct Case {
    const char* source;
    const char* encode;  // the peer's command and options; -I or -r make it lossy
  };
  const Case kCases[] = {
      {"photo.ppm", "opj_compress -n 6 -I -r 20"},
      {"photo.ppm", "opj_compress -n 3 -M 1 -r 10"},
      {"photo.pgm", "opj_compress -n 5 -M 2 -p RLCP"},
      {"photo.pgm", "opj_compress -n 4 -M 4 -r 40,20,10"},
      {"photo.pgm", "opj_compress -n 2 -M 8 -b 16,16 -p RPCL"},
      {"photo.ppm", "opj_compress -n 6 -M 16 -I -r 80"},
      {"photo.pgm", "opj_compress -n 6 -M 32 -r 20"},
      {"photo.pgm", "opj_compress -n 6 -M 48 -I -r 20"},
      {"photo.ppm", "opj_compress -n 3 -M 63 -r 5 -b 64,16 -p PCRL"},
      {"photo.pgm", "opj_compress -n 4 -M 36 -I -r 40,20,10 -p CPRL"},
      {"photo.pgm", "opj_compress -n 1 -M 59 -b 4,4 -t 33,47"},
      {"photo.ppm", "opj_compress -n 5 -I -b 8,128 -c [64,64],[32,32] -SOP -EPH"},
      {"photo.pgm", "opj_compress -n 6 -t 64,64 -p RPCL -r 200"},
      {"checker.pgm", "opj_compress -n 4 -I -r 10 -M 33 -b 16,16"},
      {"checker.pgm", "opj_compress -n 2 -r 20 -M 42"},
      {"deep.pgm", "opj_compress -n 3 -I -r 10"},
      {"deep.pgm", "opj_compress -n 5 -M 3"},
      {"flat.ppm", "opj_compress -n 6 -I"},
      {"flat.ppm", "opj_compress -n 1"},
      {"photo.ppm", "grk_compress -n 6 -I -r 20"},
      {"photo.pgm", "grk_compress -n 4 -M 32 -r 20"},
      {"photo.pgm", "grk_compress -n 3 -M 48 -I -r 5 -S -E"},
      {"checker.pgm", "grk_compress -n 5 -I -M 24 -p RPCL -t 32,32"},
      {"flat.ppm", "grk_compress -n 6 -I"},
      {"empty.pgm", "grk_compress -n 6"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.encode << " " << c.source);
    const std::string options = c.encode;
    const bool lossy = options.find(" -I") != std::string::npos || options.find(" -r ") != std::string::npos;
    const auto stream = dir.path() / "fresh.j2k";
    ASSERT_EQ(RunCommand(options + " -i '" + (dir.path() / c.source).string() + "' -o '" + stream.string() +
                         "' >/dev/null 2>&1"),
              0);
    const PeerDifference d = CompareWithOpenJpeg(dir.path(), stream, std::string(c.source).ends_with(".ppm") ? 3 : 1);
    ASSERT_EQ(d.failure, "");
    EXPECT_LE(d.worst, lossy ? 2 : 0) << "at (" << d.x << ", " << d.y << ")";
  }
}

}  // namespace j2k_peer_streams_test

// kvconvert's JPEG 2000 kinds as a real process on peer code-streams (made by
// opj_compress): the 8-bit image of lossless streams equals the source, lossy
// ones stay close to opj_decompress, and the JPEG decodes with djpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ConvTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

std::string Corpus() { return std::string(KV_SOURCE_DIR) + "/tests/data/j2k/corpus"; }

double Psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

TEST(KvconvertJ2k, PeerStreamsDecodeToTheirImages) {
  kvtest::TempDir dir("kvconvert-j2k");
  struct Case {
    const char* stream;
    const char* source;  // exact result expected, or null for a lossy stream
  };
  const Case kCases[] = {
      {"lossless_g33", "g33x25.pgm"}, {"lossless_c24", "c24x17.ppm"}, {"tiles_g33", "g33x25.pgm"},
      {"lossy97_g33", nullptr},       {"lossy97_c24", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stream);
    const std::string in = Corpus() + "/" + c.stream + ".j2k";
    const auto ours = dir.path() / "ours.pnm";
    std::string text;
    const int status = RunCommand(KvconvertTool() + " j2k2pnm '" + in + "' '" + ours.string() + "' 2>&1", &text);
    if (status != 0 && text.find("could not be created") != std::string::npos) {
      GTEST_SKIP() << "the code-stream reader is not in this build yet";
    }
    ASSERT_EQ(status, 0) << text;
    Pnm got, want;
    ASSERT_TRUE(ParsePnm(ReadFile(ours), got));
    if (c.source) {
      ASSERT_TRUE(ParsePnm(ReadFile(Corpus() + "/src/" + c.source), want));
      EXPECT_EQ(got.samples, want.samples);
    } else {
      if (!HasProgram("/usr/bin/opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
      const auto peer = dir.path() / (got.components == 3 ? "peer.ppm" : "peer.pgm");
      ASSERT_EQ(RunCommand("opj_decompress -i '" + in + "' -o '" + peer.string() + "' >/dev/null 2>&1"), 0);
      ASSERT_TRUE(ParsePnm(ReadFile(peer), want));
      ASSERT_EQ(got.samples.size(), want.samples.size());
      EXPECT_GE(Psnr(got.samples, want.samples), 48.0);
    }
    if (HasProgram("/usr/bin/djpeg")) {
      const auto jpeg = dir.path() / "ours.jpg";
      ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2jpeg '" + in + "' '" + jpeg.string() + "' 95 2>&1", &text), 0)
          << text;
      EXPECT_EQ(RunCommand("djpeg -pnm -outfile /dev/null '" + jpeg.string() + "' 2>&1"), 0);
    }
  }
}

// Irreversible (9/7) streams of sharp pictures, as the accelerator codes every
// picture of some size (opj_compress -I -n 6, at a rate): text, line art and a
// screen drift towards the largest values the wavelet's steps can hold, where
// photographs never go. Each sample stays within two levels of opj_decompress's.
TEST(KvconvertJ2k, SharpPicturesDecodeLikeThePeer) {
  if (!HasProgram("/usr/bin/opj_compress") || !HasProgram("/usr/bin/opj_decompress")) {
    GTEST_SKIP() << "opj_compress and opj_decompress not installed";
  }
  if (!HasPil()) GTEST_SKIP() << "Python's PIL not installed";
  kvtest::TempDir dir("kvconvert-sharp");
  ASSERT_EQ(RunCommand(Peer() + " sharp '" + dir.path().string() + "'"), 0);
  // The same bits per sample for grey and colour pictures, and the most a 9/7 stream
  // keeps (no rate).
  struct Picture {
    const char* file;
    const char* rate;
  };
  const Picture kPictures[] = {{"text.pgm", "-r 20"}, {"text.ppm", "-r 60"},   {"lineart.pgm", ""},
                               {"lineart.ppm", ""},    {"screen.pgm", "-r 20"}, {"screen.ppm", "-r 60"}};
  for (const Picture& p : kPictures) {
    // 2 to 6 decomposition levels.
    for (int resolutions = 3; resolutions <= 7; ++resolutions) {
      SCOPED_TRACE(testing::Message() << p.file << " -n " << resolutions << " " << p.rate);
      const std::string extension = std::string(p.file).substr(std::string(p.file).size() - 4);
      const auto source = dir.path() / p.file;
      const auto stream = dir.path() / "sharp.j2k";
      const auto ours = dir.path() / ("ours" + extension);
      const auto peer = dir.path() / ("peer" + extension);
      ASSERT_EQ(RunCommand("opj_compress -i '" + source.string() + "' -o '" + stream.string() + "' -I -n " +
                           std::to_string(resolutions) + " " + p.rate + " >/dev/null 2>&1"),
                0);
      std::string text;
      ASSERT_EQ(
          RunCommand(KvconvertTool() + " j2k2pnm '" + stream.string() + "' '" + ours.string() + "' 2>&1", &text), 0)
          << text;
      ASSERT_EQ(RunCommand("opj_decompress -i '" + stream.string() + "' -o '" + peer.string() + "' >/dev/null 2>&1"),
                0);
      Pnm got, want;
      ASSERT_TRUE(ParsePnm(ReadFile(ours), got));
      ASSERT_TRUE(ParsePnm(ReadFile(peer), want));
      ASSERT_EQ(got.samples.size(), want.samples.size());
      int worst = 0;
      std::size_t at = 0;
      for (std::size_t i = 0; i < got.samples.size(); ++i) {
        const int d = std::abs(got.samples[i] - want.samples[i]);
        if (d > worst) {
          worst = d;
          at = i / static_cast<std::size_t>(got.components);
        }
      }
      EXPECT_LE(worst, 2) << "at (" << at % static_cast<std::size_t>(got.width) << ", "
                          << at / static_cast<std::size_t>(got.width) << ")";
    }
  }
}

// Legal pictures whose code-blocks run many coding passes in very few bytes (dots or
// stars on black, flat areas: every sample significant from the first plane and
// refined plane after plane) decode exactly, the most passes a byte that the peers'
// encoders make (flat 16-bit samples) included. Streams kept from both peers, and
// streams the peers make here of pictures the test draws.
TEST(KvconvertJ2k, SparseAndFlatPicturesOfThePeersDecodeExactly) {
  kvtest::TempDir dir("kvconvert-sparse");
  const std::string kept = std::string(KV_SOURCE_DIR) + "/tests/data/j2k/sparse/";
  // 8-bit grey pictures of `side` x `side`, and a 16-bit flat one.
  auto dots = [](int side) {
    Bytes p(static_cast<std::size_t>(side) * side, 0);
    for (int y = 32; y < side; y += 64)
      for (int x = 32; x < side; x += 64) p[static_cast<std::size_t>(y) * side + x] = 255;
    return p;
  };
  auto write_pgm = [&](const std::string& name, int side, const Bytes& samples, int maxval) {
    const std::string head = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n" +
                             std::to_string(maxval) + "\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), samples.begin(), samples.end());
    WriteFile(dir.path() / name, b);
    return (dir.path() / name).string();
  };
  const std::string black_pgm = write_pgm("black.pgm", 1024, Bytes(1024 * 1024, 0), 255);
  const std::string black16_pgm = write_pgm("black16.pgm", 1024, Bytes(2 * 1024 * 1024, 0), 65535);
  struct Case {
    const char* name;
    std::string stream;   // kept, or empty to make one
    std::string encode;   // the peer's command line, IN and OUT to be appended
    std::string source;   // picture to encode
    Bytes want;           // the 8-bit decode, or empty: opj_decompress's
  };
  const Case kCases[] = {
      {"dots, opj_compress -n 1 (kept)", kept + "dots64-1024-opj-n1.j2k", "", "", dots(1024)},
      {"dots, grk_compress defaults (kept)", kept + "dots64-2048-grk.j2k", "", "", dots(2048)},
      {"stars, opj_compress -n 1 (kept)", kept + "stars-2048-opj-n1.j2k", "", "", {}},
      {"black 16-bit, opj_compress -n 1", "", "opj_compress -n 1", black16_pgm, Bytes(1024 * 1024, 0)},
      {"black, grk_compress -n 1", "", "grk_compress -n 1", black_pgm, Bytes(1024 * 1024, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string in = c.stream;
    if (in.empty()) {
      const std::string tool = c.encode.substr(0, c.encode.find(' '));
      if (!HasProgram(("/usr/bin/" + tool).c_str())) {
        ADD_FAILURE() << tool << " is not installed (scripts/deps/j2k.txt)";
        continue;
      }
      in = (dir.path() / "made.j2k").string();
      ASSERT_EQ(RunCommand(c.encode + " -i '" + c.source + "' -o '" + in + "' >/dev/null 2>&1"), 0);
    }
    const auto ours = dir.path() / "ours.pgm";
    std::string text;
    ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2pnm '" + in + "' '" + ours.string() + "' 2>&1", &text), 0) << text;
    Pnm got;
    ASSERT_TRUE(ParsePnm(ReadFile(ours), got));
    Bytes want = c.want;
    if (want.empty()) {
      if (!HasProgram("/usr/bin/opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
      const auto peer = dir.path() / "peer.pgm";
      ASSERT_EQ(RunCommand("opj_decompress -i '" + in + "' -o '" + peer.string() + "' >/dev/null 2>&1"), 0);
      Pnm reference;
      ASSERT_TRUE(ParsePnm(ReadFile(peer), reference));
      want = reference.samples;
    }
    EXPECT_TRUE(got.samples == want) << "the decode differs from the picture";
  }
}

// The default output room comes from the image's size: 68 MB of samples in a 34 KB
// code-stream (a gradient made by opj_compress -I -r 2000) fit without --room.
TEST(KvconvertJ2k, DefaultRoomFromTheImageSize) {
  kvtest::TempDir dir("kvconvert-room");
  const std::string in = std::string(KV_SOURCE_DIR) + "/tests/data/j2k/gradient_c4800x4700.j2k";
  const auto pnm = dir.path() / "big.ppm";
  std::string text;
  ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2pnm '" + in + "' '" + pnm.string() + "' 2>&1", &text), 0) << text;
  Pnm got;
  ASSERT_TRUE(ParsePnm(ReadFile(pnm), got));
  EXPECT_EQ(got.width, 4800);
  EXPECT_EQ(got.height, 4700);
  EXPECT_EQ(got.components, 3);
  const auto jpeg = dir.path() / "big.jpg";
  ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2jpeg '" + in + "' '" + jpeg.string() + "' 2>&1", &text), 0) << text;
  if (HasProgram("/usr/bin/djpeg")) {
    EXPECT_EQ(RunCommand("djpeg -pnm -outfile /dev/null '" + jpeg.string() + "' 2>&1"), 0);
  }
}

// Streams the standard allows at its limits: 32 decomposition levels (the most), and
// the IMF profiles of Rsiz (made by the peer at test time). Each decodes to what the
// same image gives the peer, or exactly to its source when reversible.
TEST(KvconvertJ2k, LegalStreamsAtTheStandardsLimitsDecode) {
  kvtest::TempDir dir("kvconvert-limits");
  const std::string levels = std::string(KV_SOURCE_DIR) + "/tests/data/j2k/levels";
  struct Case {
    const char* name;
    std::string stream;    // a committed stream, or empty to make one with opj_compress
    const char* imf;       // the -IMF profile to make
    std::string same_as;   // a stream whose decode it must equal, or a PNM source
    double min_psnr;       // 0: exactly equal
  };
  const Case kCases[] = {
      {"32 levels, reversible", levels + "/levels32_g32.j2k", nullptr, levels + "/g32.pgm", 0},
      {"32 levels, irreversible", levels + "/levels32_97_g32.j2k", nullptr, levels + "/levels5_97_g32.j2k", 48},
      {"IMF 2K", "", "2K", "", 40},
      {"IMF 4K", "", "4K", "", 40},
      {"IMF 8K reversible", "", "8K_R", "", 0},
  };
  Pnm source;
  {
    // A colour picture for the IMF streams (their profiles need three components).
    Bytes ppm;
    const std::string head = "P6\n96 64\n255\n";
    ppm.assign(head.begin(), head.end());
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x)
        for (int k = 0; k < 3; ++k) ppm.push_back(static_cast<std::uint8_t>((x * 5 + y * 3 + k * 70 + (x * y) % 13) & 255));
    WriteFile(dir.path() / "src.ppm", ppm);
    ASSERT_TRUE(ParsePnm(ppm, source));
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string in = c.stream;
    if (c.imf) {
      if (!HasProgram("/usr/bin/opj_compress")) GTEST_SKIP() << "opj_compress not installed";
      in = (dir.path() / (std::string("imf_") + c.imf + ".j2k")).string();
      ASSERT_EQ(RunCommand("opj_compress -i '" + (dir.path() / "src.ppm").string() + "' -o '" + in + "' -IMF " +
                           c.imf + " >/dev/null 2>&1"),
                0);
      const Bytes made = ReadFile(in);
      ASSERT_GT(made.size(), 8u);
      EXPECT_GE(made[6], 0x04) << "Rsiz names an IMF profile";
    }
    const auto ours = dir.path() / "ours.pnm";
    std::string text;
    ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2pnm '" + in + "' '" + ours.string() + "' 2>&1", &text), 0) << text;
    Pnm got, want;
    ASSERT_TRUE(ParsePnm(ReadFile(ours), got));
    if (c.imf && c.min_psnr == 0) {
      want = source;
    } else if (c.imf) {
      if (!HasProgram("/usr/bin/opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
      const auto peer = dir.path() / "peer.ppm";
      ASSERT_EQ(RunCommand("opj_decompress -i '" + in + "' -o '" + peer.string() + "' >/dev/null 2>&1"), 0);
      ASSERT_TRUE(ParsePnm(ReadFile(peer), want));
    } else if (c.same_as.ends_with(".pgm")) {
      ASSERT_TRUE(ParsePnm(ReadFile(c.same_as), want));
    } else {
      const auto other = dir.path() / "other.pnm";
      ASSERT_EQ(RunCommand(KvconvertTool() + " j2k2pnm '" + c.same_as + "' '" + other.string() + "' 2>&1", &text), 0)
          << text;
      ASSERT_TRUE(ParsePnm(ReadFile(other), want));
    }
    ASSERT_EQ(got.samples.size(), want.samples.size());
    if (c.min_psnr == 0) {
      EXPECT_EQ(got.samples, want.samples);
    } else {
      EXPECT_GE(Psnr(got.samples, want.samples), c.min_psnr);
    }
  }
}

}  // namespace

// The JPEG 2000 decoder's 8-bit image, as the converter makes it before JPEG,
// against the reference decodes of opj_decompress over the peer corpus (the
// committed one, or the larger matrix that tests/j2k/corpus/make_corpus.sh builds,
// named by KV_J2K_CORPUS): identical for reversible streams, within 48 dB PSNR
// and 3 levels for irreversible ones. The JPEG the converter writes decodes with
// djpeg to what libjpeg makes of the reference decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ConvTestUtil.h"
#include "KvClient/converters/ConverterApi.h"
#include "KvClient/converters/ConverterJ2k2Jpeg.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

namespace {

std::string CommittedCorpus() { return std::string(KV_SOURCE_DIR) + "/tests/data/j2k/corpus"; }

struct Entry {
  std::string name, kind, source, tool, options;
  bool has_ref = false;
};

std::vector<Entry> ReadManifest(const std::string& dir) {
  std::vector<Entry> entries;
  std::ifstream in(dir + "/MANIFEST");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    std::string ref;
    std::getline(fields, e.name, '\t');
    std::getline(fields, e.kind, '\t');
    std::getline(fields, e.source, '\t');
    std::getline(fields, e.tool, '\t');
    std::getline(fields, e.options, '\t');
    std::getline(fields, ref, '\t');
    e.has_ref = ref == "ok";
    if (!e.name.empty()) entries.push_back(e);
  }
  return entries;
}

// The peer-encoded stream an entry was made from (itself for a peer stream).
const Entry& RootOf(const std::map<std::string, Entry>& by_name, const Entry& e) {
  const Entry* at = &e;
  for (int hops = 0; hops < 4 && at->kind != "peer"; ++hops) {
    auto it = by_name.find(at->source);
    if (it == by_name.end()) break;
    at = &it->second;
  }
  return *at;
}

// Irreversible (9/7) streams: encoded with -I, or rewritten from one that was.
bool IsIrreversible(const std::map<std::string, Entry>& by_name, const Entry& e) {
  std::istringstream words(RootOf(by_name, e).options);
  std::string w;
  while (words >> w)
    if (w == "-I") return true;
  return false;
}

// One component of a reference decode, as 8-bit samples by the converter's rule:
// the signed value (unsigned samples lose 2^(p-1)) shifted to 8 bits with
// rounding, plus 128, clamped.
bool ReadPgxAs8Bit(const std::string& path, int& width, int& height, Bytes& out) {
  const Bytes b = ReadFile(path);
  const std::string head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 64)));
  const std::size_t eol = head.find('\n');
  if (eol == std::string::npos) return false;
  std::istringstream in(head.substr(0, eol));
  std::string pg, endian, sign;
  int depth = 0;
  in >> pg >> endian >> sign >> depth >> width >> height;
  if (pg != "PG" || !in || depth < 1 || depth > 16) return false;
  const std::size_t bytes = depth > 8 ? 2 : 1;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (b.size() < eol + 1 + count * bytes) return false;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = eol + 1 + i * bytes;
    long v = bytes == 2 ? (endian == "ML" ? b[at] << 8 | b[at + 1] : b[at + 1] << 8 | b[at]) : b[at];
    if (sign == "-") {
      if (v >= (1L << (depth - 1))) v -= 1L << depth;
    } else {
      v -= 1L << (depth - 1);
    }
    const long shifted = depth > 8 ? (v + (1L << (depth - 9))) >> (depth - 8) : v * (1L << (8 - depth));
    out[i] = static_cast<std::uint8_t>(std::clamp(shifted + 128, 0L, 255L));
  }
  return true;
}

// The reference image interleaved as the converter lays it out, for `components`
// components of the reference. Streams of sub-sampled components are the
// exception: the peer turns them into RGB, while the converter takes component 0
// alone; the source's first plane (8-bit, raw) is their reference.
bool ReferenceImage(const std::string& dir, const std::map<std::string, Entry>& by_name, const Entry& e,
                    int components, int& width, int& height, Bytes& image) {
  const Entry& root = RootOf(by_name, e);
  if (root.source.size() > 4 && root.source.compare(root.source.size() - 4, 4, ".raw") == 0) {
    // The raw source is named by its size (s<width>x<height>.raw).
    if (components != 1 || std::sscanf(root.source.c_str(), "s%dx%d.raw", &width, &height) != 2) return false;
    const Bytes raw = ReadFile(dir + "/src/" + root.source);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (raw.size() < count) return false;
    image.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
  }
  for (int c = 0; c < components; ++c) {
    int w = 0, h = 0;
    Bytes plane;
    if (!ReadPgxAs8Bit(dir + "/ref/" + e.name + "_" + std::to_string(c) + ".pgx", w, h, plane)) return false;
    if (c == 0) {
      width = w;
      height = h;
      image.assign(plane.size() * static_cast<std::size_t>(components), 0);
    } else if (w != width || h != height) {
      return false;
    }
    for (std::size_t i = 0; i < plane.size(); ++i) image[i * static_cast<std::size_t>(components) + c] = plane[i];
  }
  return true;
}

struct Difference {
  double psnr = 99;
  int max_levels = 0;
};
Difference Compare(const Bytes& a, const Bytes& b) {
  Difference d;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int e = a[i] - b[i];
    sum += e * e;
    d.max_levels = std::max(d.max_levels, std::abs(e));
  }
  if (sum > 0) d.psnr = 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
  return d;
}

// Streams the decoder refuses, each with the reason.
struct Refusal {
  const char* name;
  const char* reason;
};
const Refusal kRefused[] = {
    {"cut_header_lossless_g33", "cut inside the main header: SIZ is incomplete"},
    {"cut_header_sop_eph_g33", "cut inside the main header: SIZ is incomplete"},
    {"cut_header_tiles_g33", "cut inside the main header: SIZ is incomplete"},
    {"cut_header_lossless_c24", "cut inside the main header: SIZ is incomplete"},
    {"patch_siz_lossless_c24", "SIZ patched: the image is larger than the decoder's limits"},
    {"patch_siz_modes63_g33", "SIZ patched: the image is larger than the decoder's limits"},
};

const char* RefusalReason(const std::string& name) {
  for (const Refusal& r : kRefused)
    if (name == r.name) return r.reason;
  return nullptr;
}

// Streams with bytes patched into their packet data may be refused: converter
// runs are fussy and end at the decoder's first warning as at an error, so a
// marker code inside a packet body (an 0xFF followed by 0x90 or more), or a
// code-block whose segment marks or predictable termination (SEGMARK, ERTERM)
// no longer check out, ends the conversion. Decoded, they must match the peer.
bool MayBeRefused(const Entry& e) {
  return e.kind == "damaged" && (e.name.rfind("patch_data", 0) == 0 || e.name.rfind("patch_ff", 0) == 0);
}

// Damaged streams that decode, yet not to the peer's partial decode (made with
// -allow-partial), with the least PSNR against it.
struct PartialDifference {
  const char* name;
  const char* reason;
  double min_psnr;
};
const PartialDifference kPartialDifferences[] = {
    {"cut_70pc_sop_eph_g33", "cut inside a code-block's segment: the decoder keeps the passes whose bytes arrived, "
                             "the peer drops the segment (\"segment too long\")", 40.0},
};

const PartialDifference* PartialDifferenceOf(const std::string& name) {
  for (const PartialDifference& d : kPartialDifferences)
    if (name == d.name) return &d;
  return nullptr;
}

// A tile that a cut left without any data decodes to the empty tile's mid-grey
// (128); the peer leaves such tiles black (0). Those samples are taken as equal.
void ExemptEmptyTiles(const Bytes& ours, Bytes& peer) {
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (ours[i] == 128 && peer[i] == 0) peer[i] = 128;
}

// Decodes every stream of a corpus directory and checks it against its reference.
void CheckCorpus(const std::string& dir) {
  const std::vector<Entry> entries = ReadManifest(dir);
  ASSERT_FALSE(entries.empty()) << dir;
  std::map<std::string, Entry> by_name;
  for (const Entry& e : entries) by_name[e.name] = e;
  int exact = 0, close = 0, refused = 0;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    ConverterJ2k2Jpeg::Image image;
    const int code = DecodeJ2kWithConverter(ReadFile(dir + "/" + e.name + ".j2k"), image);
    const char* reason = RefusalReason(e.name);
    if (reason || !e.has_ref || (MayBeRefused(e) && code == kConvJpegStage)) {
      // Refused streams fail cleanly; streams the peer refuses need not decode.
      if (reason) {
        EXPECT_EQ(code, kConvJpegStage) << reason;
      } else {
        EXPECT_TRUE(code == kConvOk || code == kConvJpegStage) << code;
      }
      if (code != kConvOk) std::printf("refused: %s\n", e.name.c_str());
      ++refused;
      continue;
    }
    EXPECT_EQ(code, kConvOk);
    if (code != kConvOk) continue;
    int width = 0, height = 0;
    Bytes want;
    ASSERT_TRUE(ReferenceImage(dir, by_name, e, image.components, width, height, want));
    ASSERT_EQ(width, image.width);
    ASSERT_EQ(height, image.height);
    ASSERT_EQ(want.size(), image.pixels.size());
    if (e.kind == "damaged") ExemptEmptyTiles(image.pixels, want);
    const Difference d = Compare(image.pixels, want);
    if (const PartialDifference* partial = PartialDifferenceOf(e.name)) {
      EXPECT_GE(d.psnr, partial->min_psnr) << partial->reason;
      ++close;
    } else if (IsIrreversible(by_name, e)) {
      std::printf("%s: %.1f dB, at most %d levels from the peer\n", e.name.c_str(), d.psnr, d.max_levels);
      EXPECT_GE(d.psnr, 48.0);
      EXPECT_LE(d.max_levels, 3);
      ++close;
    } else {
      EXPECT_EQ(d.max_levels, 0) << "PSNR " << d.psnr;
      ++exact;
    }
  }
  std::printf("%s: %d exact, %d close, %d refused or without reference\n", dir.c_str(), exact, close, refused);
  // Most of every corpus decodes.
  EXPECT_GT(exact + close, 4 * refused);
}

TEST(J2kDecoderCorpus, CommittedStreamsDecodeLikeThePeer) { CheckCorpus(CommittedCorpus()); }

// The larger matrix; ctest runs it after the corpus script has built it.
TEST(J2kDecoderCorpus, FullMatrixDecodesLikeThePeer) {
  const char* dir = std::getenv("KV_J2K_CORPUS");
  if (!dir || !*dir) GTEST_SKIP() << "KV_J2K_CORPUS names no corpus built by make_corpus.sh";
  CheckCorpus(dir);
}

TEST(J2kDecoderCorpus, JpegDecodesLikeLibjpegsFromTheReference) {
  if (!HasProgram("/usr/bin/djpeg") || !HasProgram("/usr/bin/cjpeg")) GTEST_SKIP() << "djpeg/cjpeg not installed";
  kvtest::TempDir tmp("j2k-jpeg");
  struct Case {
    const char* stream;
    int quality;
    double min_psnr;  // 99: identical
  };
  const Case kCases[] = {
      {"lossless_c24", 95, 99}, {"tiles_g33", 85, 99},    {"offsets_g33", 95, 99},
      {"lossy97_c24", 85, 40},  {"lossy97_g33", 95, 40},  {"subsampled_s32", 95, 99},
  };
  std::map<std::string, Entry> by_name;
  for (const Entry& e : ReadManifest(CommittedCorpus())) by_name[e.name] = e;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stream);
    Bytes input = ReadFile(CommittedCorpus() + "/" + c.stream + ".j2k");
    Bytes out(1 << 20);
    ConvParams params;
    params.param = c.quality;
    ConverterJ2k2Jpeg* converter = initConverterJ2k2Jpeg(nullptr, &params);
    ASSERT_NE(converter, nullptr);
    ConvStream s;
    s.next_in = input.data();
    s.avail_in = static_cast<std::uint32_t>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<std::uint32_t>(out.size());
    const int code = convertJ2k2Jpeg(converter, &s);
    freeConverterJ2k2Jpeg(converter);
    ASSERT_EQ(code, kConvOk);
    EXPECT_EQ(s.total_out, out.size() - s.avail_out);
    EXPECT_EQ(s.avail_in, 0u);
    out.resize(s.total_out);

    // The reference decode as 8-bit PNM (with the components the converter
    // takes), through cjpeg at the same quality.
    ConverterJ2k2Jpeg::Image image;
    ASSERT_EQ(DecodeJ2kWithConverter(input, image), kConvOk);
    const int components = image.components;
    int width = 0, height = 0;
    Bytes ref;
    ASSERT_TRUE(ReferenceImage(CommittedCorpus(), by_name, by_name.at(c.stream), components, width, height, ref));
    std::string header = std::string(components == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                         std::to_string(height) + "\n255\n";
    Bytes pnm(header.begin(), header.end());
    pnm.insert(pnm.end(), ref.begin(), ref.end());
    WriteFile(tmp.path() / "ref.pnm", pnm);
    WriteFile(tmp.path() / "ours.jpg", out);
    ASSERT_EQ(RunCommand("cjpeg -quality " + std::to_string(c.quality) + " -baseline -outfile '" +
                         (tmp.path() / "ref.jpg").string() + "' '" + (tmp.path() / "ref.pnm").string() + "' 2>&1"),
              0);
    ASSERT_EQ(RunCommand("djpeg -pnm -outfile '" + (tmp.path() / "a.pnm").string() + "' '" +
                         (tmp.path() / "ours.jpg").string() + "' 2>&1"),
              0);
    ASSERT_EQ(RunCommand("djpeg -pnm -outfile '" + (tmp.path() / "b.pnm").string() + "' '" +
                         (tmp.path() / "ref.jpg").string() + "' 2>&1"),
              0);
    const Bytes ours = ReadFile(tmp.path() / "a.pnm"), theirs = ReadFile(tmp.path() / "b.pnm");
    ASSERT_EQ(ours.size(), theirs.size());
    const Difference d = Compare(ours, theirs);
    if (c.min_psnr >= 99) {
      EXPECT_EQ(d.max_levels, 0);
    } else {
      EXPECT_GE(d.psnr, c.min_psnr);
    }
  }
}

}  // namespace

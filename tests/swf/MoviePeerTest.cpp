// A movie made by an independent script goes through the container writer
// (tools/kvswfpack.py with the PWC encoder, djpeg and opj_compress) and back
// through the converter; Debian's yaswfp parses the result and PIL compares its
// bitmaps with the source movie's. The JPEG bitmaps are decoded by
// opj_decompress, run as the JPEG 2000 decoder of the converter.
#include <gtest/gtest.h>

#include <sstream>

#include "SwfTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace swftest;

namespace {

std::filesystem::path gOpjFolder;

// The JPEG 2000 decoder played by opj_decompress: the code-stream goes to a
// file, the picture comes back as PGM or PPM.
class OpjDecoder : public J2kImageDecoder {
 public:
  OpjDecoder(const std::uint8_t* data, std::size_t size) {
    const auto cs = gOpjFolder / "cs.j2k";
    const auto pnm = gOpjFolder / "cs.pnm";
    std::filesystem::remove(pnm);
    WriteFile(cs, Bytes(data, data + size));
    if (RunCommand("/usr/bin/opj_decompress -quiet -i " + cs.string() + " -o " + pnm.string() + " >/dev/null 2>&1") != 0)
      kv::jd_raise_error("opj_decompress refused the code-stream");
    const Bytes b = ReadFile(pnm);
    // P5 or P6, then width, height and maxval, each maybe after comment lines.
    std::size_t at = 2;
    int fields[3] = {0, 0, 0};
    for (int& f : fields) {
      for (;;) {
        while (at < b.size() && std::isspace(b[at])) ++at;
        if (at < b.size() && b[at] == '#') {
          while (at < b.size() && b[at] != '\n') ++at;
          continue;
        }
        break;
      }
      while (at < b.size() && std::isdigit(b[at])) f = f * 10 + (b[at++] - '0');
    }
    ++at;
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6') || fields[2] != 255)
      kv::jd_raise_error("opj_decompress wrote no 8-bit PNM");
    width_ = fields[0];
    height_ = fields[1];
    components_ = b[1] == '6' ? 3 : 1;
    const std::size_t need = static_cast<std::size_t>(width_) * height_ * components_;
    if (b.size() < at + need) kv::jd_raise_error("opj_decompress wrote a short PNM");
    pixels_.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + need));
  }
  int Height() const override { return height_; }
  int Width() const override { return width_; }
  int Components() const override { return components_; }
  void DecodeTo8Bit(std::uint8_t* out) override { std::memcpy(out, pixels_.data(), pixels_.size()); }

 private:
  int width_ = 0, height_ = 0, components_ = 0;
  Bytes pixels_;
};

std::unique_ptr<J2kImageDecoder> OpenOpj(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<OpjDecoder>(data, size);
}

std::string Peer() { return std::string("/usr/bin/python3 ") + KV_SOURCE_DIR + "/tests/swf/swfpeer.py"; }
std::string Bin(const char* name) { return std::string(KV_BINARY_DIR) + "/bin/" + name; }

// The container tags in order.
std::vector<int> ContainerCodes(const Bytes& kv) {
  std::vector<int> codes;
  for (std::size_t at = 4; at + 5 <= kv.size();) {
    codes.push_back(kv[at]);
    at += 5 + Le32(kv, at + 1);
  }
  return codes;
}

class MoviePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/opj_compress", "/usr/bin/opj_decompress", "/usr/bin/djpeg"})
      if (!HasProgram(p)) GTEST_SKIP() << p << " not installed (scripts/deps/swf.txt)";
    if (RunCommand("/usr/bin/python3 -c 'import yaswfp, PIL' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-yaswfp or python3-pil not installed (scripts/deps/swf.txt)";
    if (!HasProgram(Bin("pwcenc").c_str())) GTEST_SKIP() << "pwcenc not built";
    src_ = dir_.path() / "src.swf";
    packed_ = dir_.path() / "movie.kv";
    ASSERT_EQ(RunCommand(Peer() + " make " + src_.string()), 0);
    ASSERT_EQ(RunCommand("/usr/bin/python3 " KV_SOURCE_DIR "/tools/kvswfpack.py --pwcenc " + Bin("pwcenc") + " " +
                         src_.string() + " " + packed_.string()),
              0);
  }

  kvtest::TempDir dir_{"swfpeer"};
  std::filesystem::path src_, packed_;
};

TEST_F(MoviePeer, EveryBitmapComesBackIntoAValidMovie) {
  const Bytes kv = ReadFile(packed_);
  const std::vector<int> codes = ContainerCodes(kv);
  for (int want : {20, 21, 35, 100, 0})
    EXPECT_NE(std::find(codes.begin(), codes.end(), want), codes.end()) << "container tag " << want;
  EXPECT_EQ(codes.back(), 0);

  gOpjFolder = dir_.path();
  const std::size_t source = ReadFile(src_).size();
  const Outcome o = Convert(kv, 3 * source + 102400, OpenOpj);
  ASSERT_EQ(o.code, kConvOk);
  const auto out = dir_.path() / "out.swf";
  WriteFile(out, o.out);
  std::string report;
  EXPECT_EQ(RunCommand(Peer() + " check " + out.string() + " " + src_.string() + " 2>&1", &report), 0) << report;
}

// The converter tool as the engine runs it: the JPEG bitmaps need the engine's
// JPEG 2000 converter and are dropped while it cannot be made.
TEST_F(MoviePeer, ConverterToolGivesAValidMovie) {
  if (!HasProgram(Bin("kvconvert").c_str())) GTEST_SKIP() << "kvconvert not built";
  const auto out = dir_.path() / "tool.swf";
  ASSERT_EQ(RunCommand(Bin("kvconvert") + " kvswf2swf " + packed_.string() + " " + out.string() + " 85 2>/dev/null"), 0);
  ConverterJ2k2Jpeg* j2k = initConverterJ2k2Jpeg(nullptr, nullptr);
  const bool haveJ2k = j2k != nullptr;
  freeConverterJ2k2Jpeg(j2k);
  std::string report;
  EXPECT_EQ(RunCommand(Peer() + " check " + out.string() + " " + src_.string() +
                           (haveJ2k ? "" : " --jpeg-may-be-missing") + " 2>&1",
                       &report),
            0)
      << report;
}

}  // namespace

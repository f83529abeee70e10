// kvconvert as tests, benchmarks and the service stand-in run it: a real process.
#include <gtest/gtest.h>

#include "ConvTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace convtest;

// Each case gets its own numbered input and output file. The real tool runs bmp2gif on it, and
// giflib must decode the result to exactly one frame whose indices equal the source image's
// pixels. The frame case wraps the same Windows BMP and must give the same pixels.
TEST(Kvconvert, ConvertsBmpFilesAndFrames) {
  kvtest::TempDir dir("kvconvert");
  const IndexedImage im = MakeImage(31, 17, 60, 3);
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"plain Windows BMP", MakeBmp(im, BmpWriter::kWindows, 8)},
      {"plain OS/2 BMP", MakeBmp(im, BmpWriter::kOs2, 8)},
      {"frame with records", MakeFrame(GifExtensionList(), MakeBmp(im, BmpWriter::kWindows, 8))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = dir.path() / ("in" + std::to_string(n) + ".bmp");
    const auto out = dir.path() / ("out" + std::to_string(n++) + ".gif");
    WriteFile(in, c.input);
    std::string text;
    // The 2>&1 folds the tool's error output into text, so a failed status prints the tool's
    // message. The paths are single-quoted for the shell.
    ASSERT_EQ(RunCommand(KvconvertTool() + " bmp2gif '" + in.string() + "' '" + out.string() + "' 2>&1", &text), 0)
        << text;
    GifFile g = DecodeWithGiflib(ReadFile(out));
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(g.frames.size(), 1u);
    EXPECT_EQ(g.frames[0].indices, im.pixels);
  }
}

// Conversion failures exit with 230 and print the result code. Argument and file errors exit with
// 1. Every failing case must leave no output file. The final run, with quality 85, returns 0 and
// writes the file, which shows that good.bmp itself converts.
TEST(Kvconvert, ExitStatusIsTheResultCode) {
  kvtest::TempDir dir("kvconvert");
  const auto good = dir.path() / "good.bmp";
  const auto bad = dir.path() / "bad.bmp";
  const auto out = dir.path() / "out.gif";
  WriteFile(good, MakeBmp(MakeImage(20, 20, 16, 1), BmpWriter::kWindows, 4));
  // A BMP signature followed by only three bytes.
  WriteFile(bad, Bytes{'B', 'M', 1, 2, 3});
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"truncated BMP", "bmp2gif '" + bad.string() + "' '" + out.string() + "'", 230, "result 3000"},
      {"output room too small", "--room 40 bmp2gif '" + good.string() + "' '" + out.string() + "'", 230,
       "result 3000"},
      {"unknown kind", "gif2bmp '" + good.string() + "' '" + out.string() + "'", 1, "unknown kind"},
      {"missing input", "bmp2gif '" + (dir.path() / "none").string() + "' '" + out.string() + "'", 1, "cannot open"},
      {"bad quality", "bmp2gif '" + good.string() + "' '" + out.string() + "' 0", 1, "quality"},
      {"too few arguments", "bmp2gif", 1, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so the existence check below sees only what this case wrote.
    std::filesystem::remove(out);
    std::string text;
    EXPECT_EQ(RunCommand(KvconvertTool() + " " + c.args + " 2>&1", &text), c.status) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  std::string text;
  EXPECT_EQ(RunCommand(KvconvertTool() + " bmp2gif '" + good.string() + "' '" + out.string() + "' 85 2>&1", &text), 0)
      << text;
  EXPECT_TRUE(std::filesystem::exists(out));
}

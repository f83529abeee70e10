// The placeholder answers: the bodies decode as pictures and a movie that independent
// tools read, and the answers carry them with their type and length.
#include "local/Placeholders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "LocalTestSupport.h"
#include "cache/CacheStore.h"
#include "common/Brand.h"
#include "filters/FilterGenerator.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Reads four bytes starting at at as a little-endian unsigned value, so bytes 10 00 00 00 give 16.
// Each char goes through unsigned char first so bytes above 0x7f do not sign-extend. The caller
// must make sure four bytes exist; the Flash test asserts at least 12.
uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

}  // namespace

TEST(Placeholders, HtmlBodyIsTheFixedText) {
  const Placeholder& p = GetPlaceholder(kPlaceholderHtml);
  EXPECT_EQ(p.content_type, "text/html");
  // 97 = 30 bytes of opening tags + 49 asterisks + 18 bytes of closing tags.
  EXPECT_EQ(p.body.size(), 97u);
  EXPECT_EQ(p.body, "<html><body><p align=\"center\">" + std::string(49, '*') + "</p></body></html>");
}

TEST(Placeholders, TextEncodingDecodes) {
  // byte = first + 16 * second - 48
  EXPECT_EQ(DecodePlaceholderText("0@"), std::string(1, '\0'));
  EXPECT_EQ(DecodePlaceholderText("?O"), std::string(1, '\xff'));
  EXPECT_EQ(DecodePlaceholderText("7D9D6"), "GI");  // an odd last character is ignored
}

TEST(Placeholders, PicturesDecodeWithPil) {
  // Skips rather than fails when Python or its imaging library is absent.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil is missing";
  kvtest::TempDir dir("placeholders");
  struct Case {
    int code;
    const char* type;
    const char* file;
    const char* format;
  };
  const Case cases[] = {{kPlaceholderBmp, "image/bmp", "p.bmp", "BMP"}, {kPlaceholderGif, "image/gif", "p.gif", "GIF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Placeholder& p = GetPlaceholder(c.code);
    EXPECT_EQ(p.content_type, c.type);
    const fs::path file = dir.path() / c.file;
    std::ofstream(file, std::ios::binary) << p.body;
    // The script exits 0 only if PIL opens and fully loads the file, reports the expected format
    // and has a nonzero width. The file path and the format go in as argv[1] and argv[2].
    const std::string cmd = "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                            "im.load(); sys.exit(0 if im.format == sys.argv[2] and im.size[0] > 0 else 1)' " +
                            file.string() + " " + c.format;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST(Placeholders, FlashMovieHeaderIsConsistent) {
  const Placeholder& p = GetPlaceholder(kPlaceholderFlash);
  EXPECT_EQ(p.content_type, "application/x-shockwave-flash");
  ASSERT_GE(p.body.size(), 12u);
  EXPECT_EQ(p.body.substr(0, 3), "FWS");
  // Bytes 4 to 7 of an uncompressed SWF header hold the whole file length, so they must equal the
  // body size.
  EXPECT_EQ(Le32(p.body, 4), p.body.size());
  EXPECT_EQ(p.body.substr(p.body.size() - 2), std::string(2, '\0'));  // the End tag
}

// Each row builds a fresh filter with its own Flash option on one shared cache. Block rows go
// through BlockPage and the others through RemoveAd.
TEST(Placeholders, RemovedAdsAndBlockPagesCarryThem) {
  kvtest::KvRootScope root;
  auto cache = CacheStore::Open(root.path() / "cache.db");
  ASSERT_TRUE(cache);
  struct Case {
    const char* name;
    std::string request;
    bool flash_option;
    bool block;
    int code;
  };
  const Case cases[] = {
      {"ad image", localtest::Get("http://ads.test/b.gif"), false, false, kPlaceholderGif},
      {"flash ad, option off", localtest::Get("http://ads.test/b.swf"), false, false, kPlaceholderGif},
      {"flash ad, option on", localtest::Get("http://ads.test/b.swf"), true, false, kPlaceholderFlash},
      {"blocked page", localtest::Get("http://ads.test/a.html"), false, true, kPlaceholderHtml},
      {"blocked image", localtest::Get("http://ads.test/a.jpg"), false, true, kPlaceholderGif},
      {"blocked movie, option on", localtest::Get("http://ads.test/a.swf"), true, true, kPlaceholderFlash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    localtest::Env env;
    env.config.flash_placeholder = c.flash_option ? 1 : 0;
    FilterGenerator g(env.Make(), cache->get());
    auto t = localtest::WithRequest(c.request);
    if (c.block) {
      EXPECT_TRUE(g.BlockPage(*t, nullptr));
    } else {
      EXPECT_TRUE(g.RemoveAd(*t, nullptr));
    }
    const localtest::Answer a = localtest::AnswerOf(*t);
    const Placeholder& p = GetPlaceholder(c.code);
    // A blocked page is refused as such and says why; blocked pictures and movies are
    // the placeholders themselves.
    EXPECT_EQ(a.status, c.block ? 403 : 200);
    // Only the HTML block page differs from its placeholder. It is an explanation that names the
    // product and shows the host in bold, so its body is checked phrase by phrase.
    if (c.block && c.code == kPlaceholderHtml) {
      EXPECT_NE(a.body.find("blocked by the parental-control policy"), std::string::npos) << a.body;
      EXPECT_NE(a.body.find(kv::GetBrand().GetProductName()), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("<b>ads.test</b>"), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("ask whoever set up parental control"), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, p.body);
    }
    EXPECT_NE(a.header.find("Content-Type: " + std::string(p.content_type) + "\r\n"), std::string::npos) << a.header;
    // Content-Length is checked against the body actually staged, not the placeholder's, because
    // the block page body differs from it.
    EXPECT_NE(a.header.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(a.header.find("\r\nDate: "), std::string::npos);
    // rfind with start 0 can match only at position 0, so this checks that the header begins with
    // the status line.
    EXPECT_EQ(a.header.rfind(c.block ? "HTTP/1.1 403 Forbidden\r\n" : "HTTP/1.1 200 OK\r\n", 0), 0u) << a.header;
  }
}

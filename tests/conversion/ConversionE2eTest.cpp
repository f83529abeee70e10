// Accelerated pages and images end to end: curl through the proxy program to the
// accelerator service stand-in (tools/kv_accel_server.py), which fetches from Python's
// HTTP server and answers in framed deflate units or PWC images; the browser side must
// get the origin's bytes, and the origin's pixels in a GIF.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <strings.h>

#include "AccelPeers.h"
#include "ConversionInputs.h"
#include "UnitCoder.h"
#include "cache/CacheStore.h"
#include "converters/ConverterApi.h"
#include "platform/Clock.h"
#include "tests/support/KvClientProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
// How long the browsers of the tests on pictures wait for an answer (curl's -m), in
// seconds: about what browsers wait; within the tests' own limit. Pictures converted on
// a busy computer take their time.
constexpr int kBrowserPatience = 480;
constexpr const char* kPython = "/usr/bin/python3";

// Starts the proxy with its stored configuration and, when given, pages in its cache
// store (url, body).
std::string StartProxy(kvtest::KvClientProcess& proxy, int accel_port,
                       const std::vector<std::pair<std::string, std::string>>& cached = {}) {
  kvtest::KvClientProcess::Options o;
  o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
  const std::string config = routetest::AcceleratedConfig(accel_port);
  o.prepare = [config, cached](const fs::path& root) {
    routetest::StoreConfig(root.string(), config);
    if (cached.empty()) return;
    auto store = CacheStore::Open(root / "data" / "urlcache.db");
    ASSERT_TRUE(store);
    for (const auto& [url, body] : cached) {
      CacheEntry e;
      e.url = url;
      e.header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
      e.body = body;
      e.last_access_time = kv::CalendarNowMs();
      ASSERT_FALSE((*store)->Put(e));
    }
  };
  return proxy.Start(o);
}

// A browser's request, or with no agent given a program's (curl's own agent).
std::string CurlLine(int proxy_port, const std::string& url, const std::string& out, const char* agent = kAgent) {
  return "curl -s -m 20 " + (agent ? "-A " + routetest::ShellQuote(agent) : std::string()) +
         " -x http://127.0.0.1:" + std::to_string(proxy_port) + " --noproxy '' -o " + routetest::ShellQuote(out) +
         " -w '%{http_code}' " + routetest::ShellQuote(url);
}

struct Fetch {
  int exit_code = -1;
  std::string status;
  std::string body;
};

Fetch Curl(int proxy_port, const std::string& url, const kvtest::TempDir& work, const std::string& name = "body",
           const char* agent = kAgent) {
  const std::string out = work.str() + "/" + name;
  fs::remove(out);
  Fetch f;
  f.exit_code = routetest::RunShell(
      CurlLine(proxy_port, url, out, agent) + " >" + routetest::ShellQuote(out + ".status"), 30s);
  f.status = routetest::ReadFile(out + ".status");
  f.body = routetest::ReadFile(out);
  return f;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Tool(const std::string& name) { return std::string(KV_BINARY_DIR) + "/bin/" + name; }

// A black grey picture of side x side samples as opj_compress -n 1 -c [64,64] codes
// it: 64x64 code-blocks, one precinct each, no wavelet levels; every block's packet
// is the same 13 bytes, 22 coding passes over 4096 samples. Legal, and slow to
// decode for its size.
std::string HeavyCodestream(uint32_t side) {
  auto u16 = [](std::string& b, uint32_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v));
  };
  auto u32 = [&](std::string& b, uint32_t v) {
    u16(b, v >> 16);
    u16(b, v & 0xFFFF);
  };
  auto segment = [&](std::string& b, uint32_t marker, const std::string& body) {
    u16(b, marker);
    u16(b, static_cast<uint32_t>(body.size()) + 2);
    b += body;
  };
  std::string siz;
  u16(siz, 0);
  for (uint32_t v : {side, side, 0u, 0u, side, side, 0u, 0u}) u32(siz, v);
  u16(siz, 1);
  siz += std::string("\x07\x01\x01", 3);
  // Own precincts of 64x64, LRCP, one layer, no levels, 64x64 blocks, reversible.
  const std::string cod("\x01\x00\x00\x01\x00\x00\x04\x04\x00\x01\x66", 11);
  // Two guard bits, exponent 8.
  const std::string qcd("\x40\x40", 2);
  // Header (included, 22 passes, 9 bytes) and the block's code.
  const std::string block_packet("\xDF\x80\x50\x11\x50\x54\xAF\xFF\x7F\xE9\x89\x60\x7F", 13);
  std::string packets;
  const uint32_t blocks = (side + 63) / 64;
  for (uint32_t i = 0; i < blocks * blocks; ++i) packets += block_packet;
  std::string out;
  u16(out, 0xFF4F);
  segment(out, 0xFF51, siz);
  segment(out, 0xFF52, cod);
  segment(out, 0xFF5C, qcd);
  std::string sot;
  u16(sot, 0);
  u32(sot, static_cast<uint32_t>(12 + 2 + packets.size()));
  sot += std::string("\x00\x01", 2);
  segment(out, 0xFF90, sot);
  u16(out, 0xFF93);
  out += packets;
  u16(out, 0xFFD9);
  return out;
}

class ConversionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!routetest::HasProgram("curl")) GTEST_SKIP() << "curl is missing";
    ASSERT_TRUE(fs::exists(kvtest::KvClientProcess::ProgramPath()));
    ASSERT_GT(origin_.port(), 0) << "Python's http.server did not start";
  }
  routetest::PythonOrigin origin_;
  kvtest::TempDir work_{"conv-e2e"};
};

}  // namespace

TEST_F(ConversionE2e, PagesInUnitsArriveAsTheOriginSentThem) {
  // The old version of ref.html sits in the proxy's cache store and in the service's
  // store: its units are coded against it.
  const std::string old_page = convtest::PageText(90000, 3);
  const std::string new_page = old_page.substr(0, 40000) + "<p>fresh news</p>" + old_page.substr(40000, 45000);
  const std::string plain_page = convtest::PageText(120000, 5);
  WriteFile(origin_.root() + "/page.html", plain_page);
  WriteFile(origin_.root() + "/ref.html", new_page);
  WriteFile(origin_.root() + "/small.html", "<html>tiny</html>\n");
  kvtest::TempDir seed("conv-seed");
  WriteFile(seed.str() + "/old.html", old_page);
  routetest::AccelServer accel(origin_.port(), {"--mode", "units", "--seed", seed.str()});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port(), {{"http://site.test/ref.html", old_page}}), "");

  struct Case {
    const char* name;
    const char* url;
    const std::string* want;
    const char* ps_sizes;
  };
  const std::string small = "<html>tiny</html>\n";
  const Case cases[] = {
      // Hosts of their own, so that no similar page is found for them.
      {"plain units", "http://plain.test/page.html", &plain_page, "2r0"},
      {"units against the cached page", "http://site.test/ref.html", &new_page, "2r1"},
      {"one small unit", "http://small.test/small.html", &small, "2r0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = Curl(proxy.proxy_port(), c.url, work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, "200");
    EXPECT_EQ(f.body.size(), c.want->size());
    EXPECT_TRUE(f.body == *c.want) << "the body differs from the origin's";
  }
  // Every request reached the service, which answered in units as expected.
  std::vector<std::string> urls;
  for (const Case& c : cases) urls.push_back(c.url);
  EXPECT_EQ(accel.Field("url"), urls);
  const std::vector<std::string> ps = accel.Field("ps_sizes");
  ASSERT_EQ(ps.size(), 3u);
  for (size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(ps[i], cases[i].ps_sizes) << cases[i].name;
  const std::vector<std::string> refs = accel.Field("reference");
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_NE(refs[1].find("\"found\": true"), std::string::npos) << refs[1];
  EXPECT_TRUE(proxy.IsRunning());
}

TEST_F(ConversionE2e, GifImagesArriveWithTheOriginsPixels) {
  if (system((std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with PIL";
  }
  if (!fs::exists(Tool("pwcenc"))) GTEST_SKIP() << "pwcenc is not built";
  // Palette images made by PIL: a pattern, and one with a transparent colour.
  const std::string make = std::string(kPython) + " -c '\n"
                           "import sys\n"
                           "from PIL import Image\n"
                           "w, h = 97, 61\n"
                           "im = Image.new(\"P\", (w, h))\n"
                           "im.putpalette([(i * 37) % 256 for i in range(768)])\n"
                           "im.putdata([((x * 7) ^ (y * 3)) % 200 for y in range(h) for x in range(w)])\n"
                           "im.save(sys.argv[1])\n"
                           "im2 = Image.new(\"P\", (40, 30), 5)\n"
                           "im2.putpalette([(i * 11) % 256 for i in range(768)])\n"
                           "im2.putdata([(x // 4 + y // 3) % 16 for y in range(30) for x in range(40)])\n"
                           "im2.save(sys.argv[2], transparency=5)\n' " +
                           origin_.root() + "/pattern.gif " + origin_.root() + "/clear.gif";
  ASSERT_EQ(system(make.c_str()), 0);
  routetest::AccelServer accel(origin_.port(), {"--mode", "image", "--pwcenc", Tool("pwcenc")});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  for (const char* name : {"pattern.gif", "clear.gif"}) {
    SCOPED_TRACE(name);
    Fetch f = Curl(proxy.proxy_port(), std::string("http://site.test/") + name, work_, name);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, "200");
    ASSERT_TRUE(f.body.starts_with("GIF8")) << f.body.substr(0, 16);
    const std::string compare = std::string(kPython) + " -c '\n"
                                "import sys\n"
                                "from PIL import Image\n"
                                "a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])\n"
                                "sys.exit(0 if b.format == \"GIF\" and a.size == b.size and "
                                "list(a.convert(\"RGBA\").getdata()) == list(b.convert(\"RGBA\").getdata()) else 1)' " +
                                origin_.root() + "/" + name + " " + work_.str() + "/" + name;
    EXPECT_EQ(system(compare.c_str()), 0) << "the pixels differ from the origin's";
  }
  EXPECT_EQ(accel.Field("url"),
            (std::vector<std::string>{"http://site.test/pattern.gif", "http://site.test/clear.gif"}));
  EXPECT_EQ(accel.Field("ps_sizes"), (std::vector<std::string>{"2i0", "2i0"}));
  const std::vector<std::string> images = accel.Field("image");
  ASSERT_EQ(images.size(), 2u);
  for (const std::string& i : images) EXPECT_NE(i.find("\"kind\": 2"), std::string::npos) << i;
}

// Plain backgrounds come from the service in a few hundred bytes whatever their
// size: a one-colour 1920x1080 colour picture (a code-stream of about 300 bytes, as
// opj_compress -I -n 6 codes it), a one-colour 3000x2000 GIF (a PWC stream of about
// 800 bytes) and, where grk_compress is installed, a black 8192x8192 grey picture
// with two small squares (1.6 KB as grk_compress -n 6 codes it) reach the
// browser as the pictures sent, not as error pages.
TEST_F(ConversionE2e, FlatPicturesArriveAsPictures) {
  if (system((std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with PIL";
  }
  if (!routetest::HasProgram("opj_compress")) GTEST_SKIP() << "opj_compress is missing";
  if (!fs::exists(Tool("pwcenc"))) GTEST_SKIP() << "pwcenc is not built";
  const std::string source = work_.str() + "/flat.ppm";
  const std::string make = std::string(kPython) + " -c '\n"
                           "import sys\n"
                           "from PIL import Image\n"
                           "Image.new(\"RGB\", (1920, 1080), (40, 120, 200)).save(sys.argv[1])\n"
                           "im = Image.new(\"P\", (3000, 2000), 3)\n"
                           "im.putpalette([(i * 53) % 256 for i in range(768)])\n"
                           "im.save(sys.argv[2])\n"
                           "im = Image.new(\"L\", (8192, 8192), 0)\n"
                           "im.paste(255, (4096, 4096, 4160, 4160))\n"
                           "im.paste(200, (0, 8176, 16, 8192))\n"
                           "im.save(sys.argv[3])\n' " +
                           source + " " + origin_.root() + "/flat.gif " + work_.str() + "/empty.pgm";
  ASSERT_EQ(system(make.c_str()), 0);
  ASSERT_EQ(routetest::RunShell("opj_compress -I -n 6 -i " + source + " -o " + origin_.root() + "/flat.j2k", 30s), 0);
  const bool grok = routetest::HasProgram("grk_compress");
  if (grok) {
    ASSERT_EQ(routetest::RunShell(
                  "grk_compress -n 6 -i " + work_.str() + "/empty.pgm -o " + origin_.root() + "/empty.j2k >/dev/null",
                  60s),
              0);
  }
  // The code-stream goes to the proxy as it is; the GIF as the stand-in's pwcenc codes it.
  routetest::AccelServer accel(origin_.port(),
                               {"--mode", "image", "--pwcenc", Tool("pwcenc"), "--rule", "match=.j2k,kind=3"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  // Every pixel of the browser's picture as PIL reads it, against the source's.
  const std::string compare = std::string(kPython) + " -c '\n"
                              "import sys\n"
                              "from PIL import Image, ImageChops\n"
                              "a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])\n"
                              "mode = \"L\" if a.mode == \"L\" else \"RGB\"\n"
                              "d = ImageChops.difference(a.convert(mode), b.convert(mode))\n"
                              "ok = a.size == b.size and b.format == sys.argv[4] and all(high <= int(sys.argv[3])\n"
                              "    for _, high in (d.getextrema() if mode == \"RGB\" else [d.getextrema()]))\n"
                              "sys.exit(0 if ok else 1)' ";
  struct Case {
    const char* name;
    std::string source;
    const char* format;
    int tolerance;  // levels: the JPEG is lossy (its chroma most), the GIF exact
    unsigned most_bytes;  // what the service sends for it
  };
  std::vector<Case> cases = {{"flat.j2k", source, "JPEG", 8, 1000},
                             {"flat.gif", origin_.root() + "/flat.gif", "GIF", 0, 1000}};
  if (grok) cases.push_back({"empty.j2k", work_.str() + "/empty.pgm", "JPEG", 8, 2000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = Curl(proxy.proxy_port(), std::string("http://site.test/") + c.name, work_, c.name);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, "200") << f.body.substr(0, 200);
    EXPECT_EQ(system((compare + c.source + " " + work_.str() + "/" + c.name + " " + std::to_string(c.tolerance) +
                      " " + c.format)
                         .c_str()),
              0)
        << "not the picture sent";
  }
  const std::vector<std::string> images = accel.Field("image");
  ASSERT_EQ(images.size(), cases.size());
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const std::string& i = images[n];
    EXPECT_NE(i.find(cases[n].format == std::string("GIF") ? "\"kind\": 2" : "\"kind\": 3"), std::string::npos) << i;
    const std::size_t at = i.find("\"payload_length\": ");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_LE(std::stoul(i.substr(at + 18)), cases[n].most_bytes) << "a flat picture in a few hundred bytes: " << i;
  }
  EXPECT_TRUE(proxy.IsRunning());
}

TEST_F(ConversionE2e, BrokenUnitEndsOnlyItsOwnTransaction) {
  const std::string page = convtest::PageText(200000, 11);
  WriteFile(origin_.root() + "/page.html", page);
  WriteFile(origin_.root() + "/broken.html", convtest::PageText(30000, 12));
  routetest::AccelServer accel(origin_.port(), {"--mode", "units", "--rule", "match=broken,fail=broken-unit"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  const int pid = proxy.pid();
  // The broken answer and a good one at the same time, then both once more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string bad = work_.str() + "/bad";
    const std::string good = work_.str() + "/good";
    fs::remove(bad);
    fs::remove(good);
    const std::string line = "(" + CurlLine(proxy.proxy_port(), "http://site.test/broken.html", bad) + " >" +
                             bad + ".status; echo $? >" + bad + ".rc) & (" +
                             CurlLine(proxy.proxy_port(), "http://site.test/page.html", good) + " >" + good +
                             ".status; echo $? >" + good + ".rc) & wait";
    ASSERT_EQ(routetest::RunShell(line, 40s), 0);
    // The broken answer reaches the browser as an error: a 502, or a connection that
    // is cut, never a complete page.
    const std::string bad_status = routetest::ReadFile(bad + ".status");
    const std::string bad_rc = routetest::ReadFile(bad + ".rc");
    EXPECT_TRUE(bad_status == "502" || bad_rc != "0\n") << bad_status << " rc " << bad_rc;
    // A 502 carries the proxy's page that says so; a cut connection nothing of the page.
    const std::string bad_body = routetest::ReadFile(bad);
    if (bad_status == "502") {
      EXPECT_NE(bad_body.find("<h1>502 Bad Gateway</h1>"), std::string::npos) << bad_body;
      EXPECT_NE(bad_body.find("accelerator proxy"), std::string::npos) << bad_body;
    } else {
      EXPECT_TRUE(bad_body.empty());
    }
    EXPECT_EQ(routetest::ReadFile(good + ".rc"), "0\n");
    EXPECT_EQ(routetest::ReadFile(good + ".status"), "200");
    EXPECT_TRUE(routetest::ReadFile(good) == page);
  }
  // Still the same process: nothing restarted it.
  EXPECT_TRUE(proxy.IsRunning());
  EXPECT_EQ(proxy.pid(), pid);
  Fetch f = Curl(proxy.proxy_port(), "http://site.test/page.html", work_);
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_TRUE(f.body == page);
  const std::vector<std::string> fails = accel.Field("fail");
  int broken = 0;
  for (const std::string& v : fails) broken += v == "broken-unit";
  EXPECT_EQ(broken, 2);
  EXPECT_EQ(accel.Field("url").size(), 5u);
}

TEST_F(ConversionE2e, UnitsOf64KbArriveWhole) {
  // Units of 64 KB of page each: every one inflates far beyond the first 8 KB of room.
  std::string page;
  for (int i = 0; page.size() < 300000; ++i) page += "<li>item " + std::to_string(i % 97) + " of the long list</li>\n";
  WriteFile(origin_.root() + "/long.html", page);
  routetest::AccelServer accel(origin_.port(), {"--mode", "units", "--unit-size", "65536"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  Fetch f = Curl(proxy.proxy_port(), "http://long.test/long.html", work_);
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.body.size(), page.size());
  EXPECT_TRUE(f.body == page);
  EXPECT_EQ(accel.Field("url"), std::vector<std::string>{"http://long.test/long.html"});
  EXPECT_EQ(accel.Field("ps_sizes"), std::vector<std::string>{"2r0"});
}

TEST_F(ConversionE2e, JpegTwoThousandImageEndsNormally) {
  if (system((std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with PIL";
  }
  if (!routetest::HasProgram("opj_compress") || !routetest::HasProgram("djpeg")) {
    GTEST_SKIP() << "needs opj_compress and djpeg";
  }
  const std::string make = std::string(kPython) +
                           " -c 'import sys\nfrom PIL import Image\n"
                           "im = Image.new(\"RGB\", (64, 48))\n"
                           "im.putdata([(x * 4, y * 5, (x + y) * 2) for y in range(48) for x in range(64)])\n"
                           "im.save(sys.argv[1], quality=90)' " +
                           origin_.root() + "/photo.jpg";
  ASSERT_EQ(system(make.c_str()), 0);
  routetest::AccelServer accel(origin_.port(), {"--mode", "image"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  // Until a JPEG 2000 converter can be made the code-stream goes on unconverted, once;
  // with one the browser gets a JPEG. Either way the answer ends normally.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Fetch f = Curl(proxy.proxy_port(), "http://site.test/photo.jpg", work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, "200");
    ASSERT_GE(f.body.size(), 2u);
    const bool j2k = f.body.starts_with("\xff\x4f\xff\x51");
    const bool jpeg = f.body.starts_with("\xff\xd8");
    EXPECT_TRUE(j2k || jpeg) << "neither a code-stream nor a JPEG";
  }
  EXPECT_EQ(accel.Field("ps_sizes"), (std::vector<std::string>{"2i0", "2i0"}));
  const std::vector<std::string> images = accel.Field("image");
  ASSERT_EQ(images.size(), 2u);
  for (const std::string& i : images) EXPECT_NE(i.find("\"kind\": 3"), std::string::npos) << i;
}

TEST_F(ConversionE2e, FlashMovieArrivesAsAValidMovie) {
  for (const char* p : {"opj_compress", "djpeg"}) {
    if (!routetest::HasProgram(p)) GTEST_SKIP() << p << " is missing";
  }
  if (system((std::string(kPython) + " -c 'import yaswfp, PIL' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with yaswfp and PIL";
  }
  if (!fs::exists(Tool("pwcenc"))) GTEST_SKIP() << "pwcenc is not built";
  const std::string peer = std::string(kPython) + " " + KV_SOURCE_DIR + "/tests/swf/swfpeer.py";
  const std::string src = origin_.root() + "/movie.swf";
  ASSERT_EQ(system((peer + " make " + src).c_str()), 0);
  routetest::AccelServer accel(origin_.port(), {"--mode", "image", "--pwcenc", Tool("pwcenc")});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  Fetch f = Curl(proxy.proxy_port(), "http://site.test/movie.swf", work_, "movie.swf");
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(accel.Field("url"), std::vector<std::string>{"http://site.test/movie.swf"});
  const std::vector<std::string> images = accel.Field("image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NE(images[0].find("\"kind\": 4"), std::string::npos) << images[0];
  // The movie's JPEG bitmaps need the JPEG 2000 converter; without one they are left out.
  ConverterJ2k2Jpeg* j2k = initConverterJ2k2Jpeg(nullptr, nullptr);
  const bool have_j2k = j2k != nullptr;
  freeConverterJ2k2Jpeg(j2k);
  const std::string check = peer + " check " + work_.str() + "/movie.swf " + src +
                            (have_j2k ? "" : " --jpeg-may-be-missing") + " >/dev/null 2>&1";
  EXPECT_EQ(system(check.c_str()), 0) << "the movie does not check against the origin's";
}

TEST_F(ConversionE2e, CutAnswersReachTheBrowserAsErrors) {
  const std::string page = convtest::PageText(100000, 21);
  for (const char* name : {"stall.html", "early.html", "badchunk.html", "good.html"}) {
    WriteFile(origin_.root() + "/" + name, page);
  }
  routetest::AccelServer accel(origin_.port(),
                               {"--mode", "units", "--stall-seconds", "0.3", "--rule", "match=stall,fail=stall",
                                "--rule", "match=early,fail=close-early", "--rule", "match=badchunk,fail=bad-chunk"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  struct Case {
    const char* name;
    const char* url;
    bool header_first;  // the answer's header surely went out before the failure
  };
  const Case cases[] = {
      {"header, then the service closes", "http://site.test/stall.html", true},
      {"half the body, then the service closes", "http://site.test/early.html", false},
      {"broken chunk-size line", "http://site.test/badchunk.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = Curl(proxy.proxy_port(), c.url, work_);
    // Never a complete-looking page: a 502, or a connection that is reset.
    EXPECT_TRUE(f.status == "502" || f.exit_code != 0) << f.status << " exit " << f.exit_code;
    EXPECT_NE(f.body, page);
    if (c.header_first) {
      EXPECT_NE(f.exit_code, 0);
    }
  }
  Fetch f = Curl(proxy.proxy_port(), "http://site.test/good.html", work_);
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_TRUE(f.body == page);
  const std::vector<std::string> fails = accel.Field("fail");
  EXPECT_EQ(fails, (std::vector<std::string>{"stall", "close-early", "bad-chunk", "null"}));
  EXPECT_TRUE(proxy.IsRunning());
}

TEST_F(ConversionE2e, LargePageOverManyReadsArrivesWhole) {
  // Little to compress: the units outgrow what one pass reads, so the answer ends by
  // its last chunk over a connection that the service keeps open.
  std::string page;
  std::mt19937 rng(5);
  while (page.size() < 3000000) page += "0123456789abcdef"[rng() % 16];
  WriteFile(origin_.root() + "/big.html", page);
  routetest::AccelServer accel(origin_.port(), {"--mode", "units"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Fetch f = Curl(proxy.proxy_port(), "http://big.test/big.html", work_);
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.body.size(), page.size());
    EXPECT_TRUE(f.body == page);
  }
  EXPECT_EQ(accel.Field("ps_sizes"), (std::vector<std::string>{"2r0", "2r0"}));
}

// While one answer converts, other browsers are served as if it were not there: a
// code-stream that takes seconds to decode converts on the accelerated route, and
// meanwhile plain pages on the accelerated and on the direct route arrive at once,
// each before the image.
TEST_F(ConversionE2e, PagesArriveWhileAnImageConverts) {
  const std::string plain = "<html><body>plain page</body></html>\n";
  WriteFile(origin_.root() + "/plain.html", plain);
  WriteFile(origin_.root() + "/heavy.img", HeavyCodestream(6144));
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=heavy.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  const int pid = proxy.pid();
  const std::string direct_url = "http://127.0.0.1:" + std::to_string(origin_.port()) + "/plain.html";
  ASSERT_EQ(Curl(proxy.proxy_port(), "http://site.test/plain.html", work_, "warm").body, plain);

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> image_done{false};
  Fetch image;
  Clock::duration image_took{};
  std::thread fetcher([&] {
    const auto start = Clock::now();
    image = Curl(proxy.proxy_port(), "http://site.test/heavy.img", work_, "heavy");
    image_took = Clock::now() - start;
    image_done = true;
  });
  // The service answered: the whole code-stream is at the proxy, converting.
  const auto asked = Clock::now();
  while (accel.Field("url").size() < 2 && Clock::now() - asked < 20s) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  struct Page {
    const char* name;
    std::string url;
    const char* agent;
  };
  const Page pages[] = {
      {"accelerated route", "http://site.test/plain.html", kAgent},
      {"direct route", direct_url, nullptr},
  };
  std::vector<std::pair<std::string, Clock::duration>> page_took;
  for (int round = 0; round < 2; ++round) {
    for (const Page& p : pages) {
      SCOPED_TRACE(std::string(p.name) + " round " + std::to_string(round));
      const auto start = Clock::now();
      Fetch f = Curl(proxy.proxy_port(), p.url + "?" + std::to_string(round), work_, "plain", p.agent);
      page_took.emplace_back(std::string(p.name) + " round " + std::to_string(round), Clock::now() - start);
      EXPECT_EQ(f.status, "200");
      EXPECT_EQ(f.body, plain);
    }
  }
  EXPECT_FALSE(image_done) << "the image was no longer converting: the pages prove nothing";
  fetcher.join();
  // A bound that shows a frozen proxy, not a speed figure: a page held up by the
  // conversion takes about as long as the image, however busy the machine; one served
  // beside it takes a small part of that.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const auto& [name, took] : page_took) {
    EXPECT_LT(took * 4, image_took) << name << ": " << ms(took) << " ms, the image " << ms(image_took) << " ms";
  }
  // The image's own answer ends, converted or failed, and the proxy goes on.
  EXPECT_TRUE(image.status == "200" || image.status == "502" || image.exit_code != 0) << image.status;
  EXPECT_TRUE(proxy.IsRunning());
  EXPECT_EQ(proxy.pid(), pid);
  EXPECT_EQ(Curl(proxy.proxy_port(), "http://site.test/plain.html?after", work_, "after").body, plain);
}

namespace {

// A fetch with its answer's header: status, Content-Length, body.
struct HeadedFetch {
  std::string status;
  std::string length;  // "" without Content-Length
  std::string body;
  double seconds = 0;
};

HeadedFetch CurlHeaded(int proxy_port, const std::string& url, const kvtest::TempDir& work, const std::string& name,
                       const std::string& referer = "") {
  const std::string out = work.str() + "/" + name;
  const std::string line = "curl -s -m " + std::to_string(kBrowserPatience) + " -A " + routetest::ShellQuote(kAgent) +
                           (referer.empty() ? "" : " -e " + routetest::ShellQuote(referer)) + " -x http://127.0.0.1:" +
                           std::to_string(proxy_port) + " --noproxy '' -D " + routetest::ShellQuote(out + ".head") +
                           " -o " + routetest::ShellQuote(out) + " -w '%{http_code} %{time_total}' " +
                           routetest::ShellQuote(url) + " >" + routetest::ShellQuote(out + ".status");
  routetest::RunShell(line, std::chrono::seconds(kBrowserPatience + 60));
  HeadedFetch f;
  std::istringstream status(routetest::ReadFile(out + ".status"));
  status >> f.status >> f.seconds;
  std::istringstream head(routetest::ReadFile(out + ".head"));
  for (std::string l; std::getline(head, l);) {
    if (l.size() > 15 && strncasecmp(l.c_str(), "Content-Length:", 15) == 0) {
      std::string v = l.substr(15);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r") + 1);
      f.length = v;
    }
  }
  f.body = routetest::ReadFile(out);
  return f;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool IsErrorPageSaying(const std::string& body, const std::string& what) {
  return body.find("<h1>502 Bad Gateway</h1>") != std::string::npos &&
         body.find("accelerator proxy") != std::string::npos && body.find(what) != std::string::npos;
}

}  // namespace

// A legal 22.5 MP picture whose JPEG is larger than the size the service announced for
// it (the stand-in announces the code-stream's own 33 KB) arrives whole, with its length:
// the JPEG the lowest quality makes, since none fits 33 KB.
TEST_F(ConversionE2e, ALegalPictureArrivesWholeWhateverItsAnnouncedSize) {
  if (!routetest::HasProgram("djpeg")) GTEST_SKIP() << "djpeg is missing";
  fs::copy_file(fs::path(KV_SOURCE_DIR) / "tests/data/j2k/gradient_c4800x4700.j2k", origin_.root() + "/gradient.img");
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  const HeadedFetch f = CurlHeaded(proxy.proxy_port(), "http://site.test/gradient.img", work_, "gradient.jpg");
  EXPECT_EQ(f.status, "200");
  ASSERT_GT(f.body.size(), 33827u);
  EXPECT_EQ(f.length, std::to_string(f.body.size())) << "the converted length goes with the answer";
  const std::string pnm = work_.str() + "/gradient.pnm";
  ASSERT_EQ(routetest::RunShell("djpeg -pnm -outfile " + pnm + " " + work_.str() + "/gradient.jpg", 30s), 0);
  EXPECT_TRUE(routetest::ReadFile(pnm).starts_with("P6\n4800 4700\n255\n"));
}

// A picture that cannot be converted reaches the browser at once as a 502 with the
// proxy's page saying why, never as "200 OK" that breaks off.
TEST_F(ConversionE2e, PicturesThatCannotBeConvertedAreErrorPagesAtOnce) {
  std::string garbage(5000, '\0');
  std::mt19937 rng(3);
  for (char& c : garbage) c = static_cast<char>(rng());
  WriteFile(origin_.root() + "/garbage.img", garbage);
  // A legal stream cut inside its main header.
  const std::string whole = routetest::ReadFile(std::string(KV_SOURCE_DIR) + "/tests/data/j2k/gradient_c4800x4700.j2k");
  WriteFile(origin_.root() + "/cut.img", whole.substr(0, 30));
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  struct Case {
    const char* name;
    const char* url;
    const char* says;
  };
  const Case cases[] = {
      {"not a code-stream", "http://site.test/garbage.img", "the converter failed"},
      {"a code-stream cut in its header", "http://site.test/cut.img", "the converter failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadedFetch f = CurlHeaded(proxy.proxy_port(), c.url, work_, "failed");
    EXPECT_EQ(f.status, "502");
    EXPECT_TRUE(IsErrorPageSaying(f.body, c.says)) << f.body;
    EXPECT_EQ(f.length, std::to_string(f.body.size()));
    // A bound that shows an answer held back, not a speed figure.
    EXPECT_LT(f.seconds, 5.0);
  }
  EXPECT_TRUE(proxy.IsRunning());
}

// One page's heavy pictures (each seconds of decoding, one converting at a time for
// their memory) do not hold up a small picture, of another site or of the same one,
// nor a plain page: each arrives within a second.
TEST_F(ConversionE2e, SmallPicturesArriveWhileOnePagesHeavyPicturesConvert) {
  constexpr int kHeavy = 12;
  WriteFile(origin_.root() + "/heavy.img", HeavyCodestream(8192));
  WriteBytes(origin_.root() + "/small.img", convtest::EmptyCodestream(64, 48, 3, 0));
  WriteFile(origin_.root() + "/plain.html", "<html>plain</html>\n");
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(StartProxy(proxy, accel.port()), "");
  std::string heavy_line;
  for (int i = 0; i < kHeavy; ++i) {
    heavy_line += CurlLine(proxy.proxy_port(), "http://site.test/heavy.img?" + std::to_string(i),
                           work_.str() + "/heavy" + std::to_string(i)) +
                  " -e http://hostile.test/page.html >/dev/null & ";
  }
  std::thread page([&] { routetest::RunShell(heavy_line + "wait", 60s); });
  // The service answered them all: their bodies are at the proxy, queued or converting.
  const auto asked = std::chrono::steady_clock::now();
  while (accel.Field("url").size() < kHeavy && std::chrono::steady_clock::now() - asked < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(accel.Field("url").size(), static_cast<size_t>(kHeavy));
  std::this_thread::sleep_for(200ms);
  struct Case {
    const char* name;
    const char* url;
    const char* referer;
  };
  const Case cases[] = {
      {"another site's small picture", "http://site.test/small.img?other", "http://victim.test/"},
      {"the same page's small picture", "http://site.test/small.img?same", "http://hostile.test/page.html"},
      {"a plain page", "http://site.test/plain.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadedFetch f = CurlHeaded(proxy.proxy_port(), c.url, work_, "small", c.referer);
    EXPECT_EQ(f.status, "200");
    EXPECT_LT(f.seconds, 1.0);
  }
  // The heavy ones were still converting: the bound proves something.
  int done = 0;
  for (int i = 0; i < kHeavy; ++i) done += fs::exists(work_.str() + "/heavy" + std::to_string(i));
  EXPECT_LT(done, kHeavy);
  EXPECT_TRUE(proxy.Stop().has_value());
  page.join();
}

namespace {

// The last processor this test may run on: the proxy and its browsers share it, as on a
// computer with one core.
int OneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) last = c;
  }
  return last;
}

// Binds every thread of a process to one processor (threads it starts later inherit it).
bool PinToCpu(int pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  bool all = true;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    all = ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) == 0 && all;
  }
  return all && !ec;
}

// StartProxy, then every thread of the proxy on one processor.
std::string StartProxyOnCpu(kvtest::KvClientProcess& proxy, int accel_port, int cpu) {
  std::string failed = StartProxy(proxy, accel_port);
  if (failed.empty() && !PinToCpu(proxy.pid(), cpu)) {
    failed = "the proxy could not be bound to processor " + std::to_string(cpu);
  }
  return failed;
}

// The proxy's log, oldest lines first (the file is set aside every megabyte).
std::string ProxyLog(const kvtest::KvClientProcess& proxy) {
  const fs::path logs = proxy.root() / "data" / "logs";
  std::string text;
  for (const char* name : {"cplog3.txt", "cplog2.txt", "cplog1.txt", "cplog.txt"}) {
    if (fs::exists(logs / name)) text += routetest::ReadFile((logs / name).string());
  }
  return text;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool WaitForLog(const kvtest::KvClientProcess& proxy, const std::function<bool(const std::string&)>& seen,
                std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!seen(ProxyLog(proxy))) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// `n` browsers at once (curl on `cpu`), each fetching `url` with "?i" through the proxy;
// their bodies go to work/NAMEi, their status codes to work/NAMEi.status, their
// process ids to work/NAME.pids. Returns the shell line.
std::string Browsers(int n, int cpu, int proxy_port, const std::string& url, const kvtest::TempDir& work,
                     const std::string& name, const std::string& referer, int seconds) {
  std::string line;
  for (int i = 0; i < n; ++i) {
    const std::string out = work.str() + "/" + name + std::to_string(i);
    line += "taskset -c " + std::to_string(cpu) + " curl -s -m " + std::to_string(seconds) + " -A " +
            routetest::ShellQuote(kAgent) + " -e " + routetest::ShellQuote(referer) + " -x http://127.0.0.1:" +
            std::to_string(proxy_port) + " --noproxy '' -o " + routetest::ShellQuote(out) + " -w '%{http_code}' " +
            routetest::ShellQuote(url + "?" + std::to_string(i)) + " >" + routetest::ShellQuote(out + ".status") +
            " & echo $! >>" + routetest::ShellQuote(work.str() + "/" + name + ".pids") + "; ";
  }
  return line + "wait";
}

}  // namespace

// A page of 16 legal 22.5 MP pictures on a computer with one core: converting them all
// takes far longer than a conversion's time limit, yet every picture the proxy accepted
// arrives as a whole JPEG of its size (no time is asserted: a conversion's limit counts
// its own work, not the wait behind the others).
TEST_F(ConversionE2e, EveryPictureOfAHeavyPageArrivesOnOneCore) {
#ifdef KV_SANITIZED_BUILD
  GTEST_SKIP() << "many minutes of large pictures on one core under the sanitizers; the Release build runs this";
#endif
  if (!routetest::HasProgram("djpeg") || !routetest::HasProgram("taskset")) GTEST_SKIP() << "needs djpeg and taskset";
  constexpr int kPictures = 16;
  fs::copy_file(fs::path(KV_SOURCE_DIR) / "tests/data/j2k/gradient_c4800x4700.j2k", origin_.root() + "/heavy.img");
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  const int cpu = OneCpu();
  ASSERT_EQ(StartProxyOnCpu(proxy, accel.port(), cpu), "");
  const std::string page = Browsers(kPictures, cpu, proxy.proxy_port(), "http://site.test/heavy.img", work_, "heavy",
                                    "http://site.test/page.html", kBrowserPatience);
  ASSERT_EQ(routetest::RunShell(page, std::chrono::seconds(kBrowserPatience + 60)), 0);
  for (int i = 0; i < kPictures; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const std::string body = work_.str() + "/heavy" + std::to_string(i);
    EXPECT_EQ(routetest::ReadFile(body + ".status"), "200");
    // djpeg reads the whole JPEG (scaled down, so that it is quick).
    const std::string pnm = body + ".pnm";
    ASSERT_EQ(routetest::RunShell("djpeg -scale 1/8 -pnm -outfile " + routetest::ShellQuote(pnm) + " " +
                                      routetest::ShellQuote(body),
                                  60s),
              0);
    EXPECT_TRUE(routetest::ReadFile(pnm).starts_with("P6\n600 588\n255\n"));
  }
  const std::string log = ProxyLog(proxy);
  EXPECT_EQ(Count(log, "conversion failed"), 0);
  EXPECT_TRUE(proxy.IsRunning());
}

// Eight browsers at once on a legal 4096x4096 PWC picture, then on a movie with a
// 4096x4096 bitmap: each conversion is sized from its picture, so none runs out of the
// conversions' memory, and every browser gets the picture.
TEST_F(ConversionE2e, EightBrowsersAtOnceGetLargePwcAndMoviePictures) {
#ifdef KV_SANITIZED_BUILD
  GTEST_SKIP() << "many minutes of large pictures on one core under the sanitizers; the Release build runs this";
#endif
  if (!routetest::HasProgram("taskset")) GTEST_SKIP() << "needs taskset";
  if (system((std::string(kPython) + " -c 'import yaswfp, PIL' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with yaswfp and PIL";
  }
  constexpr int kBrowsers = 8;
  const fs::path data = fs::path(KV_SOURCE_DIR) / "tests/data/conversion";
  fs::copy_file(data / "lines-4096.pwc", origin_.root() + "/lines.pwc");
  fs::copy_file(data / "lines-4096.kvswf", origin_.root() + "/lines.kvswf");
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.pwc,kind=2", "--rule", "match=.kvswf,kind=4",
                                                "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  const int cpu = OneCpu();
  ASSERT_EQ(StartProxyOnCpu(proxy, accel.port(), cpu), "");
  const std::string peer = std::string(kPython) + " " + KV_SOURCE_DIR + "/tests/swf/swfpeer.py";
  struct Case {
    const char* name;
    const char* url;
    std::string check;  // run with the body's path after it
  };
  const Case cases[] = {
      {"PWC picture", "http://site.test/lines.pwc",
       std::string(kPython) + " -c 'import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                              "sys.exit(0 if im.format == \"GIF\" and im.size == (4096, 4096) else 1)'"},
      {"movie", "http://site.test/lines.kvswf", peer + " check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name[0] == 'P' ? "pwc" : "movie";
    ASSERT_EQ(routetest::RunShell(Browsers(kBrowsers, cpu, proxy.proxy_port(), c.url, work_, name,
                                           "http://site.test/page.html", kBrowserPatience),
                                  std::chrono::seconds(kBrowserPatience + 60)),
              0);
    const std::string first = routetest::ReadFile(work_.str() + "/" + name + "0");
    for (int i = 0; i < kBrowsers; ++i) {
      SCOPED_TRACE("browser " + std::to_string(i));
      const std::string body = work_.str() + "/" + name + std::to_string(i);
      EXPECT_EQ(routetest::ReadFile(body + ".status"), "200");
      EXPECT_TRUE(routetest::ReadFile(body) == first) << "the same picture for everyone";
    }
    const std::string source = name == "movie" ? " " + (data / "lines-4096.swf").string() : "";
    const std::string check = c.check + " " + work_.str() + "/" + name + "0" + source + " >/dev/null 2>&1";
    EXPECT_EQ(routetest::RunShell(check, 120s), 0) << "not the picture";
  }
  EXPECT_EQ(Count(ProxyLog(proxy), "conversion failed"), 0);
}

// Browsers that give up on heavy pictures (their curl ends while the pictures wait or
// convert): the proxy notices each one leaving, stops its conversion, queued or running,
// and gives its memory back; another site's picture then arrives.
TEST_F(ConversionE2e, BrowsersThatGoAwayEndTheirConversions) {
  if (!routetest::HasProgram("taskset")) GTEST_SKIP() << "needs taskset";
  constexpr int kLeaving = 7;
  WriteFile(origin_.root() + "/heavy.img", HeavyCodestream(8192));
  WriteBytes(origin_.root() + "/small.img", convtest::EmptyCodestream(64, 48, 3, 0));
  routetest::AccelServer accel(origin_.port(), {"--rule", "match=.img,kind=3", "--no-image-tools"});
  ASSERT_GT(accel.port(), 0);
  kvtest::KvClientProcess proxy;
  const int cpu = OneCpu();
  ASSERT_EQ(StartProxyOnCpu(proxy, accel.port(), cpu), "");
  std::thread leaving([&] {
    routetest::RunShell(Browsers(kLeaving, cpu, proxy.proxy_port(), "http://site.test/heavy.img", work_, "heavy",
                                 "http://hostile.test/page.html", kBrowserPatience),
                        std::chrono::seconds(kBrowserPatience + 60));
  });
  // All their pictures are at the proxy, handed to the conversions.
  const bool submitted =
      WaitForLog(proxy, [&](const std::string& log) { return Count(log, "Img::convert() type=3") == kLeaving; }, 120s);
  // The browsers give up.
  std::istringstream pids(routetest::ReadFile(work_.str() + "/heavy.pids"));
  for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
  leaving.join();
  ASSERT_TRUE(submitted);
  // Each one's leaving is noticed, and what it left behind ends: nothing queued, nothing
  // running, no conversion memory held.
  const char* const kIdle = "0 queued, 0 running, 0 given up still running, 0 MB of conversion memory in use";
  EXPECT_TRUE(WaitForLog(
      proxy,
      [&](const std::string& log) {
        return Count(log, "the browser went away while its answer was converted") == kLeaving &&
               log.find(kIdle) != std::string::npos;
      },
      120s))
      << ProxyLog(proxy).substr(0, 4000);
  const std::string log = ProxyLog(proxy);
  EXPECT_EQ(Count(log, "Img::convert() total_in="), 0) << "no picture of those browsers was converted to its end";
  EXPECT_EQ(Count(log, "given up, never to run") + Count(log, "given up, asked to stop"), kLeaving);
  // Another site's picture arrives.
  const HeadedFetch f =
      CurlHeaded(proxy.proxy_port(), "http://site.test/small.img", work_, "small", "http://victim.test/");
  EXPECT_EQ(f.status, "200");
  EXPECT_TRUE(f.body.starts_with("\xff\xd8"));
  EXPECT_TRUE(proxy.IsRunning());
}

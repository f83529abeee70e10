/*
 * Checks routing with FilterControl over a RouteEnvironment of config, settings, a small AdRules
 * set and optional callbacks for accelerator use, connection name and reference making. In the
 * cases, route 2 is the accelerator with the absolute URL kept, route 1 the origin with the start
 * line cut to the path, and route 4 the destination reported in a DestIP preamble. The tests also
 * check the transaction's weight, sharing, body and full-quality decisions, the preamble parsing,
 * the early exits on bad headers, dependent streams and later passes, and PrepareForOrigin. The
 * last test joins FilterGenerator, a CacheStore and FilterControl to see when a reference page is
 * read back.
 */
#include "filters/FilterControl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "Manager/ConfigRecord.h"
#include "RouteTestSupport.h"
#include "adrules/AdRules.h"
#include "cache/CacheStore.h"
#include "common/Md5Hex.h"
#include "filters/FilterGenerator.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

namespace {

// A browser User-Agent. Without one, a page goes to the origin unless parental control is on.
constexpr const char* kMoz = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";

// Parsed once and shared. The direct host rules send dl.update.test and my.login.test to the
// origin.
const AdRules& TestRules() {
  static const AdRules r = *AdRules::Parse(
      "[ad-hosts]\n9 adnet\n[direct-hosts]\n8 .update.test\n2 login.\n[online-direct-hosts]\n8 .online.test\n");
  return r;
}

// usable is what accelerator_usable reports and connection is what connection_name reports; cases
// edit both through change.
struct Env {
  ConfigRecord config;
  SettingsRecord settings{};
  bool usable = true;
  std::string connection;
};

struct ControlCase {
  const char* name;
  std::string request;
  std::function<void(Env&, Transaction&)> change;
  int route;
  const char* start_line;
  std::vector<std::pair<const char*, const char*>> present;
  std::vector<const char*> absent;
  bool close;
};

void NoChange(Env&, Transaction&) {}

std::string Preamble(const char* ip, const char* port, const char* exe, const std::string& rest) {
  return std::string("GET /x.html HTTP/1.1\r\nDestIP: ") + ip + "\r\nDestPort: " + port + "\r\nSrcExe: " + exe +
         "\r\nHost: h.test\r\n" + rest + "\r\n";
}

}  // namespace

TEST(FilterControl, RoutesAndRewritesRequests) {
  using routetest::Get;
  const std::string moz = kMoz;
  // On the accelerator route, page requests lose Accept-Encoding and Te while images keep
  // Accept-Encoding, and Connection and Proxy-Connection become keep-alive. On the origin route,
  // Proxy-Connection is removed. HandleProxy 0 forces the origin, 1 the accelerator, and 4 the
  // accelerator for pages only. A POST with a length or a bodiless PUT sent to the origin becomes
  // HTTP/1.0 with close, while a chunked POST stays HTTP/1.1. Multipart ranges drop Range,
  // If-Range and If-Match. A preamble counts only with Reliable2 2 or port 5190, the latter
  // closing.
  const std::vector<ControlCase> cases = {
      {"browser page to the accelerator", Get("http://h.test/a.html", moz + "Accept-Encoding: gzip\r\nTe: trailers\r\n"),
       NoChange, 2, "GET http://h.test/a.html HTTP/1.1\r\n",
       {{"PQ-Version", "2rp2j2m2aG"}, {"X-Kelvarion-Username", "-unknown-"}, {"Connection", "keep-alive"},
        {"Proxy-Connection", "keep-alive"}},
       {"Accept-Encoding", "Te", "FPF"}, false},
      {"image keeps Accept-Encoding", Get("http://h.test/a.gif", moz + "Accept-Encoding: gzip\r\n"), NoChange, 2,
       "GET http://h.test/a.gif HTTP/1.1\r\n", {{"Accept-Encoding", "gzip"}}, {}, false},
      {"dial-up name", Get("http://h.test/a.html", moz),
       [](Env& s, Transaction&) { s.connection = "My\r\nLine"; }, 2, "GET http://h.test/a.html HTTP/1.1\r\n",
       {{"X-Kelvarion-Username", "MyLine"}}, {}, false},
      {"no browser: origin", Get("http://h.test/a.html", "Proxy-Connection: keep-alive\r\n"), NoChange, 1,
       "GET /a.html HTTP/1.1\r\n", {{"Connection", "keep-alive"}, {"Host", "h.test"}},
       {"PQ-Version", "Proxy-Connection", "X-Kelvarion-Username"}, false},
      {"accelerator backing off", Get("http://h.test/a.html", moz),
       [](Env& s, Transaction&) { s.usable = false; }, 1, "GET /a.html HTTP/1.1\r\n", {}, {"PQ-Version"}, false},
      {"no accelerator address", Get("http://h.test/a.html", moz),
       [](Env& s, Transaction&) { s.config.Proxy0 = "0.0.0.0"; }, 1, "GET /a.html HTTP/1.1\r\n", {}, {}, false},
      {"acceleration off", Get("http://h.test/a.html", moz),
       [](Env& s, Transaction&) { s.settings.EnableAcceleration = false; }, 1, "GET /a.html HTTP/1.1\r\n", {}, {},
       false},
      {"HandleProxy 0", Get("http://h.test/a.html", moz), [](Env& s, Transaction&) { s.config.HandleProxy = 0; }, 1,
       "GET /a.html HTTP/1.1\r\n", {}, {}, false},
      {"HandleProxy 1 even while backing off", Get("http://h.test/a.html", moz),
       [](Env& s, Transaction&) {
         // HandleProxy 1 sends the request to the accelerator even while accelerator_usable
         // reports false.
         s.config.HandleProxy = 1;
         s.usable = false;
       },
       2, "GET http://h.test/a.html HTTP/1.1\r\n", {}, {}, false},
      {"HandleProxy 4 page", Get("http://h.test/a.html", moz), [](Env& s, Transaction&) { s.config.HandleProxy = 4; },
       2, "GET http://h.test/a.html HTTP/1.1\r\n", {}, {}, false},
      {"HandleProxy 4 image", Get("http://h.test/a.gif", moz), [](Env& s, Transaction&) { s.config.HandleProxy = 4; },
       1, "GET /a.gif HTTP/1.1\r\n", {}, {}, false},
      {"parental control without a browser", Get("http://h.test/a.html"),
       [](Env& s, Transaction&) { s.settings.ParentalControlActive = 2; }, 2,
       "GET http://h.test/a.html HTTP/1.1\r\n", {{"FPF", "2"}}, {}, false},
      {"full-quality tag", Get("http://h.test/a.gif?yn_ryhizyxdeve_048397", moz), NoChange, 1,
       "GET /a.gif HTTP/1.1\r\n", {}, {"PQ-Version"}, false},
      {"POST with a length to the origin goes HTTP/1.0",
       "POST http://h.test/form HTTP/1.1\r\nHost: h.test\r\nContent-Length: 3\r\n\r\n", NoChange, 1,
       "POST /form HTTP/1.0\r\n", {{"Connection", "close"}}, {}, true},
      {"chunked POST keeps HTTP/1.1",
       "POST http://h.test/form HTTP/1.1\r\nHost: h.test\r\nTransfer-Encoding: chunked\r\n\r\n", NoChange, 1,
       "POST /form HTTP/1.1\r\n", {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}}, {}, false},
      {"bodiless PUT goes HTTP/1.0", "PUT http://h.test/f HTTP/1.1\r\nHost: h.test\r\n\r\n", NoChange, 1,
       "PUT /f HTTP/1.0\r\n", {{"Connection", "close"}}, {}, true},
      {"POST to the accelerator keeps HTTP/1.1",
       "POST http://h.test/f.php HTTP/1.1\r\nHost: h.test\r\n" + moz + "Content-Length: 3\r\n\r\n", NoChange, 2,
       "POST http://h.test/f.php HTTP/1.1\r\n", {}, {}, false},
      {"reported destination used twice", Preamble("127.0.0.1", "8080", "wget", ""),
       [](Env& s, Transaction&) { s.config.Reliable2 = 2; }, 4, "GET /x.html HTTP/1.1\r\n",
       {{"Proxy-Connection", "keep-alive"}, {"Connection", "keep-alive"}}, {"DestIP", "DestPort", "SrcExe"}, false},
      {"reported destination used once", Preamble("127.0.0.1", "8080", "wget", ""), NoChange, 1,
       "GET /x.html HTTP/1.1\r\n", {}, {"DestIP", "DestPort", "SrcExe"}, false},
      {"online-service destination", Preamble("127.0.0.1", "5190", "client", ""), NoChange, 4,
       "GET /x.html HTTP/1.1\r\n", {{"Proxy-Connection", "close"}, {"Connection", "close"}},
       {"DestIP", "DestPort", "SrcExe"}, true},
      {"redirection lines after other fields are not taken",
       "GET /x.html HTTP/1.1\r\nHost: h.test\r\nDestIP: 127.0.0.2\r\nDestPort: 80\r\nSrcExe: x\r\n\r\n",
       [](Env& s, Transaction&) { s.config.Reliable2 = 2; }, 1, "GET /x.html HTTP/1.1\r\n", {},
       {"DestIP", "DestPort", "SrcExe"}, false},
      {"a second DestIP voids the preamble", Preamble("127.0.0.1", "80", "x", "DestIP: 127.0.0.3\r\n"),
       [](Env& s, Transaction&) { s.config.Reliable2 = 2; }, 1, "GET /x.html HTTP/1.1\r\n", {}, {"DestIP"}, false},
      {"an address that is not one", Preamble("no.where", "80", "x", ""),
       [](Env& s, Transaction&) { s.config.Reliable2 = 2; }, 1, "GET /x.html HTTP/1.1\r\n", {}, {"DestIP"}, false},
      {"multipart ranges dropped", Get("http://h.test/a.bin", "Range: bytes=0-1,5-9\r\nIf-Range: x\r\nIf-Match: y\r\n"),
       NoChange, 1, "GET /a.bin HTTP/1.1\r\n", {}, {"Range", "If-Range", "If-Match"}, false},
      {"single range kept", Get("http://h.test/a.bin", "Range: bytes=0-1\r\n"), NoChange, 1, "GET /a.bin HTTP/1.1\r\n",
       {{"Range", "bytes=0-1"}}, {}, false},
      {"direct host", Get("http://dl.update.test/a.html", moz), NoChange, 1, "GET /a.html HTTP/1.1\r\n", {}, {}, false},
      {"login host", Get("http://my.login.test/a.html", moz), NoChange, 1, "GET /a.html HTTP/1.1\r\n", {}, {}, false},
      {"dangerous URL", Get("http://h.test/bank/a.html", moz),
       [](Env& s, Transaction&) { s.config.danger_rules = {{"/bank/", "any"}}; }, 1, "GET /bank/a.html HTTP/1.1\r\n",
       {}, {}, false},
      {"download", Get("http://h.test/setup.zip", moz), NoChange, 1, "GET /setup.zip HTTP/1.1\r\n", {}, {}, false},
      {"download with maximum privacy", Get("http://h.test/setup.zip", moz),
       [](Env& s, Transaction&) { s.settings.MaximumPrivacy = true; }, 2, "GET http://h.test/setup.zip HTTP/1.1\r\n",
       {}, {}, false},
      {"JPEG while images are not reduced", Get("http://h.test/a.jpg", moz),
       [](Env& s, Transaction&) { s.settings.ImageLoss = 0; }, 1, "GET /a.jpg HTTP/1.1\r\n", {}, {}, false},
      {"JPEG while images are reduced", Get("http://h.test/a.jpg", moz), NoChange, 2,
       "GET http://h.test/a.jpg HTTP/1.1\r\n", {}, {}, false},
      {"HEAD goes to the origin", "HEAD http://h.test/a.html HTTP/1.1\r\nHost: h.test\r\n" + moz + "\r\n", NoChange, 1,
       "HEAD /a.html HTTP/1.1\r\n", {}, {}, false},
      {"FTP to the accelerator", "GET ftp://f.test/a.txt HTTP/1.0\r\n" + moz + "\r\n", NoChange, 2,
       "GET ftp://f.test/a.txt HTTP/1.0\r\n", {{"PQ-Version", "2rG"}, {"Connection", "close"}}, {}, true},
      {"suspected ad and maximum privacy", Get("http://h.test/a.html", moz + "Cookie: a=b\r\n"),
       [](Env& s, Transaction& t) {
         // Ad flag 2 shows as b2 in the version. With maximum privacy the Cookie is removed, while
         // the next case keeps it.
         t.adAction = 2;
         s.settings.MaximumPrivacy = true;
       },
       2, "GET http://h.test/a.html HTTP/1.1\r\n", {{"PQ-Version", "2rp2j2m2ab2G"}}, {"Cookie"}, false},
      {"suspected ad keeps the cookie otherwise", Get("http://h.test/a.html", moz + "Cookie: a=b\r\n"),
       [](Env&, Transaction& t) { t.adAction = 1; }, 2, "GET http://h.test/a.html HTTP/1.1\r\n",
       {{"PQ-Version", "2rp2j2m2ab1G"}, {"Cookie", "a=b"}}, {}, false},
      {"reference page", Get("http://h.test/a.html", moz),
       [](Env&, Transaction& t) {
         // The digest is appended to the version text between # marks.
         t.referencePage = std::make_unique<ReferencePage>();
         t.referencePage->digest = "00112233445566778899AABBCCDDEEFF";
       },
       2, "GET http://h.test/a.html HTTP/1.1\r\n", {{"PQ-Version", "2rp2j2m2aG#00112233445566778899AABBCCDDEEFF#"}},
       {}, false},
      {"Expect is passed over", Get("http://h.test/a.html", "Expect: 100-continue\r\n"), NoChange, 1,
       "GET /a.html HTTP/1.1\r\n", {{"Expect", "100-continue"}}, {}, false},
      {"HTTP/1.0 without keep-alive", "GET http://h.test/a.html HTTP/1.0\r\nHost: h.test\r\n" + moz + "\r\n", NoChange,
       2, "GET http://h.test/a.html HTTP/1.0\r\n", {{"Connection", "close"}, {"Proxy-Connection", "close"}}, {}, true},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = routetest::WithRequest(c.request);
    ASSERT_TRUE(t->ReqHeader());
    Env s;
    // Gives the accelerator an address. It is set before change so that a case can reset it, as
    // "no accelerator address" does with 0.0.0.0.
    s.config.Proxy0 = "127.0.0.1";
    c.change(s, *t);
    RouteEnvironment env;
    env.config = &s.config;
    env.settings = &s.settings;
    env.ad_rules = &TestRules();
    // Both callbacks read s by reference, so they see what change wrote when Process calls them.
    env.accelerator_usable = [&s] { return s.usable; };
    env.connection_name = [&s] { return s.connection; };
    FilterControl f(env);
    f.Process(*t, nullptr, nullptr);
    EXPECT_EQ(t->route, c.route);
    const HttpHeaderReq& r = *t->ReqHeader();
    std::string text = r.Text();
    EXPECT_EQ(text.substr(0, text.find("\r\n") + 2), c.start_line) << text;
    for (const auto& [name, value] : c.present) EXPECT_EQ(r.JoinField(name), value) << name;
    for (const char* name : c.absent) EXPECT_FALSE(r.HasField(name)) << name;
    EXPECT_EQ(t->closeDownSocket, c.close);
    // DestIP is removed from every request, including those whose preamble was not taken.
    EXPECT_EQ(text.find("DestIP"), std::string::npos);
  }
}

// Worked weights from the table: page 1.0, GIF 2.0, conditional GIF 1.1, GIF on an ad host 2.5,
// JPEG at the default loss 2.5, Flash 3.0 and PNG 1.0. A cookie stops sharing only on a request
// without a browser, sent to the origin. The full-quality tag sets fullQuality to 5 and stops
// sharing.
TEST(FilterControl, SetsTheTransactionsDecisions) {
  struct ControlCase {
    const char* name;
    std::string request;
    double weight;
    bool may_share;
    bool has_body;
    int full_quality;
  };
  const std::string moz = kMoz;
  const ControlCase cases[] = {
      {"page", routetest::Get("http://h.test/a.html", moz + "Cookie: c=1\r\n"), 1.0, true, false, 0},
      {"page to the origin with a cookie", routetest::Get("http://h.test/a.html", "Cookie: c=1\r\n"), 1.0, false, false,
       0},
      {"page to the origin without a cookie", routetest::Get("http://h.test/a.html"), 1.0, true, false, 0},
      {"GIF", routetest::Get("http://h.test/a.gif", moz), 2.0, true, false, 0},
      {"conditional GIF", routetest::Get("http://h.test/a.gif", moz + "If-None-Match: x\r\n"), 1.1, true, false, 0},
      {"ad GIF", routetest::Get("http://www.adnet.com/a.gif", moz), 2.5, true, false, 0},
      {"JPEG, loss 1", routetest::Get("http://h.test/a.jpg", moz), 2.5, true, false, 0},
      {"Flash", routetest::Get("http://h.test/a.swf", moz), 3.0, true, false, 0},
      {"PNG", routetest::Get("http://h.test/a.png", moz), 1.0, true, false, 0},
      {"full quality", routetest::Get("http://h.test/a.gif?yn_ryhizyxdeve_048397", moz), 2.0, false, false, 5},
      {"POST", "POST http://h.test/f HTTP/1.1\r\nHost: h.test\r\nContent-Length: 1\r\n\r\n", 1.0, true, true, 0},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = routetest::WithRequest(c.request);
    ConfigRecord config;
    config.Proxy0 = "127.0.0.1";
    SettingsRecord settings{};
    RouteEnvironment env;
    env.config = &config;
    env.settings = &settings;
    env.ad_rules = &TestRules();
    FilterControl f(env);
    f.Control(*t);
    EXPECT_DOUBLE_EQ(t->weight, c.weight);
    EXPECT_EQ(t->mayShare, c.may_share);
    EXPECT_EQ(t->hasBody, c.has_body);
    // Across the cases, isGetOrHead is the opposite of hasBody.
    EXPECT_EQ(t->isGetOrHead, !c.has_body);
    EXPECT_EQ(t->fullQuality, c.full_quality);
  }
}

TEST(FilterControl, TakesTheReportedDestinationFromThePreambleOnly) {
  auto t = routetest::WithRequest(Preamble("127.0.0.1", "8081", "my_program.exe", ""));
  ConfigRecord config;
  // Reliable2 2 makes the preamble count, so the route becomes 4 while the filter stores address,
  // port and program.
  config.Reliable2 = 2;
  RouteEnvironment env;
  env.config = &config;
  env.ad_rules = &TestRules();
  FilterControl f(env);
  f.Control(*t);
  // inet_addr gives the address in network byte order, the form reportedDestination keeps.
  EXPECT_EQ(t->reportedDestination.address, inet_addr("127.0.0.1"));
  EXPECT_EQ(t->reportedDestination.port, 8081);
  EXPECT_EQ(t->reportedDestination.program, "my_program.exe");
  EXPECT_EQ(t->route, 4);
  // Missing port and program lines give empty values.
  auto u = routetest::WithRequest("GET /x HTTP/1.1\r\nDestIP: 127.0.0.1\r\nHost: h.test\r\n\r\n");
  f.Control(*u);
  EXPECT_EQ(u->reportedDestination.address, inet_addr("127.0.0.1"));
  EXPECT_EQ(u->reportedDestination.port, 0);
  EXPECT_EQ(u->reportedDestination.program, "");
}

TEST(FilterControl, LeavesBadHeadersDependentsAndLaterPassesAlone) {
  ConfigRecord config;
  config.Proxy0 = "127.0.0.1";
  SettingsRecord settings{};
  RouteEnvironment env;
  env.config = &config;
  env.settings = &settings;
  env.ad_rules = &TestRules();
  FilterControl f(env);
  {
    auto t = std::make_unique<Transaction>();
    auto bad = std::make_unique<HttpHeaderReq>();
    bad->SetErrorLevel(HTTP_MAJOR_ERROR);
    t->req()->header = std::move(bad);
    ASSERT_TRUE(t->req()->header);
    ASSERT_FALSE(t->req()->header->IsValid());
    // A header that fails validity goes to the origin, is closed, and is treated as having a body
    // and not being a GET or HEAD.
    f.Control(*t);
    EXPECT_EQ(t->route, 1);
    EXPECT_TRUE(t->closeDownSocket);
    EXPECT_TRUE(t->hasBody);
    EXPECT_FALSE(t->isGetOrHead);
    config.HandleProxy = 1;
    // HandleProxy 1 moves even the bad header to the accelerator.
    f.Control(*t);
    EXPECT_EQ(t->route, 2);
    // config is shared with the later blocks, so HandleProxy is moved off 1 before they run.
    config.HandleProxy = 2;
  }
  {
    auto t = routetest::WithRequest(routetest::Get("http://h.test/a.html", kMoz));
    t->streamKind = Transaction::kStreamDependent;
    // A dependent stream gets a result of 0 and no control fields.
    EXPECT_EQ(f.Control(*t), 0);
    EXPECT_FALSE(t->ReqHeader()->HasField("PQ-Version"));
  }
  {
    auto t = routetest::WithRequest(routetest::Get("http://h.test/a.html", kMoz));
    t->req()->first_pass = false;
    // After the first pass the request is not routed again; the same request on a first pass would
    // go to route 2.
    EXPECT_EQ(f.Control(*t), 0);
    EXPECT_EQ(t->route, 1);
  }
}

TEST(FilterControl, RequestForTheAcceleratorTurnsIntoAnOriginRequest) {
  ConfigRecord config;
  config.Proxy0 = "127.0.0.1";
  SettingsRecord settings{};
  // Parental control and a connection name make FPF and the user name field appear, so
  // PrepareForOrigin has all four control fields to remove.
  settings.ParentalControlActive = 1;
  RouteEnvironment env;
  env.config = &config;
  env.settings = &settings;
  env.ad_rules = &TestRules();
  env.connection_name = [] { return std::string("Dial"); };
  FilterControl f(env);
  auto t = routetest::WithRequest(routetest::Get("http://h.test/a.html", kMoz));
  f.Control(*t);
  ASSERT_EQ(t->route, 2);
  HttpHeaderReq& r = *t->ReqHeader();
  // Returns true when it rewrites an accelerator request. It cuts the start line to the path,
  // removes the control fields and Proxy-Connection, and keeps Host and a keep-alive Connection.
  EXPECT_TRUE(FilterControl::PrepareForOrigin(r));
  const std::string text = r.Text();
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "GET /a.html HTTP/1.1");
  for (const char* name : {"PQ-Version", "FPF", "X-Kelvarion-Username", "Proxy-Connection"}) {
    EXPECT_FALSE(r.HasField(name)) << name;
  }
  EXPECT_EQ(r.JoinField("Connection"), "keep-alive");
  EXPECT_EQ(r.JoinField("Host"), "h.test");
  // An origin request is left as it is.
  EXPECT_FALSE(FilterControl::PrepareForOrigin(r));
}

// The two filters as the engine joins them: the generator decides whether a request may
// name a reference page, the routing filter has it made once the request goes to the
// accelerator server. A page read back marks its cache entry used: an entry left as it
// was shows that nothing was read.
TEST(FilterControl, OnlyARequestForTheAcceleratorReadsItsReferencePageBack) {
  kvtest::KvRootScope root;
  auto opened = CacheStore::Open(root.path() / "cache.db");
  ASSERT_TRUE(opened);
  CacheStore& store = **opened;
  const std::string url = "http://h.test/news/a.html";
  CacheEntry cached;
  cached.url = url;
  cached.header = "HTTP/1.1 200 OK\r\n\r\n";
  cached.body = std::string(20000, 'r');
  // Recent enough for the similarity search, older than any read now.
  const int64_t kLongAgo = kv::CalendarNowMs() - 3600 * 1000;
  cached.last_access_time = kLongAgo;
  // The expected digest is computed over the body the cache holds, as the version text should
  // carry it.
  const std::string digest = kv::Md5Hex(cached.body);
  const std::string moz = kMoz;
  struct Case {
    const char* name;
    std::string request;
    std::function<void(Env&)> change;
    int route;
    bool reference;
  };
  const Case cases[] = {
      {"a browser's page goes to the accelerator with its reference", routetest::Get(url, moz), [](Env&) {}, 2, true},
      {"a similar page serves too", routetest::Get("http://h.test/news/b.html", moz), [](Env&) {}, 2, true},
      {"another program's page goes to the origin", routetest::Get(url), [](Env&) {}, 1, false},
      {"acceleration off", routetest::Get(url, moz), [](Env& e) { e.settings.EnableAcceleration = false; }, 1, false},
      {"the accelerator in its back-off: the request goes to the origin", routetest::Get(url, moz),
       [](Env& e) {
         e.config.HandleProxy = 1;
         e.usable = false;
       },
       2, false},
      {"parental control without an accelerator address", routetest::Get(url, moz),
       [](Env& e) {
         e.settings.ParentalControlActive = 1;
         e.config.Proxy0 = "0.0.0.0";
       },
       2, false},
      {"a ranged request names none", routetest::Get(url, moz + "Range: bytes=0-9\r\n"), [](Env&) {}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is written again for every case, which resets last_access_time to kLongAgo so that
    // a read in an earlier case cannot show up in a later one. Put returns false on success.
    ASSERT_FALSE(store.Put(cached));
    Env s;
    s.config.Proxy0 = "127.0.0.1";
    c.change(s);
    RouteEnvironment env;
    env.config = &s.config;
    env.settings = &s.settings;
    env.ad_rules = &TestRules();
    env.accelerator_usable = [&s] { return s.usable; };
    // The generator reads from the store. make_reference is assigned before FilterControl is
    // built, so the control filter has it.
    FilterGenerator generator(env, &store);
    env.make_reference = [&generator](Transaction& t) { generator.MakeReference(t); };
    FilterControl control(env);
    auto t = routetest::WithRequest(c.request);
    generator.Process(*t, nullptr, nullptr);
    control.Process(*t, nullptr, nullptr);
    // Backing off with HandleProxy 1, parental control without an address and a ranged request all
    // go to route 2 without a reference. So routing to the accelerator alone does not make one.
    EXPECT_EQ(t->route, c.route);
    ASSERT_EQ(static_cast<bool>(t->referencePage), c.reference);
    auto entry = store.Info(url);
    ASSERT_TRUE(entry);
    // The access time changes only when the reference page was read back from the cache.
    EXPECT_EQ(entry->last_access_time != kLongAgo, c.reference) << "the cached page was read back";
    if (!c.reference) continue;
    // A similar URL also yields the cached page of url as its reference, with the body and digest
    // of that entry.
    EXPECT_EQ(t->referencePage->url, url);
    EXPECT_EQ(t->referencePage->body.View(), cached.body);
    EXPECT_EQ(t->referencePage->digest, digest);
    EXPECT_EQ(t->ReqHeader()->JoinField("PQ-Version"), "2rp2j2m2aG#" + digest + "#");
  }
}

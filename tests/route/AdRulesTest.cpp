/*
 * Checks the ad rule engine in two ways: a small rule text parsed once by Rules(), and the list
 * built into the program. The tests cover how a rule file is read or refused with a line-numbered
 * message, the group sizes of the built-in list, and the replacement of that list by a file in the
 * data folder. They also cover the host and path queries on the small rules, and the AdClassify
 * and OldStyleCheck decisions that combine those queries with aggressiveness, Referer, User-Agent
 * and the requesting program.
 */
#include "adrules/AdRules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "RouteTestSupport.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kRules = R"(# test rules
[ad-hosts]
9 adnet
6 ads.
1 exact.ads.test
[path-scores]
100 url 4 banner
30 url 3 promo
30 url 5 /deals/ 8 .shop.test
10 url 3 track
[flash]
url 3 movie
[adware-hosts]
2 adware
[adware-exceptions]
www.
[oldstyle-pairs]
pics.test /img/
[direct-hosts]
8 .update.test
2 login
[online-direct-hosts]
8 .online.test
[values]
search-prefix http://search.test/q?
portal-suffix .portal.test
portal-suffix .other-portal.test
client-program Share_Client.exe
client-host share.test
)";

// A function-local static parsed on first use and shared by every later test. The Result is
// dereferenced without a check, so kRules must always parse.
const AdRules& Rules() {
  static const AdRules r = *AdRules::Parse(kRules);
  return r;
}

}  // namespace

TEST(AdRules, RuleFileIsReadOrRefusedWithTheLine) {
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
    const char* message;
  };
  // Refusal messages start with the 1-based line of the fault. CRLF endings, comment lines and
  // blank lines are accepted. Empty text parses and leaves the message empty.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"comments and blanks", "# x\n\n   \n[ad-hosts]\r\n9 adnet\r\n", true, ""},
      {"unknown section", "[colours]\n", false, "line 1: unknown section"},
      {"entry before a section", "9 adnet\n", false, "line 1: entry outside a section"},
      {"mode out of range", "[ad-hosts]\n11 adnet\n", false, "line 2: expected <mode> <pattern>"},
      {"mode not a number", "[ad-hosts]\nx adnet\n", false, "line 2: expected <mode> <pattern>"},
      {"score not allowed", "[path-scores]\n50 url 4 ads\n", false,
       "line 2: expected <score> <host|url> <mode> <pattern> [<mode> <host>]"},
      {"bad target", "[flash]\npath 3 x\n", false, "line 2: expected <host|url> <mode> <pattern>"},
      {"unknown value", "[values]\ncolour red\n", false, "line 2: unknown value"},
      {"NUL byte", std::string_view("[ad-hosts]\n9 a\0b\n", 17), false, "line 2: NUL byte"},
      {"bad section line", "[ad-hosts\n", false, "line 1: bad section line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    kv::Result<AdRules> r = AdRules::Parse(c.text, &message);
    // The Result converts to true only on success; the message is written only on refusal.
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(message, c.message);
  }
  // One character over kMaxLineChars is enough to refuse the whole text.
  std::string big(AdRules::kMaxLineChars + 1, 'a');
  EXPECT_FALSE(AdRules::Parse("[ad-hosts]\n9 " + big + "\n"));
  std::string many = "[ad-hosts]\n";
  // i runs from 0 through kMaxEntries inclusive, so the section holds kMaxEntries + 1 entries, one
  // over the limit. The entries are all the same line, so duplicates count toward the limit.
  for (size_t i = 0; i <= AdRules::kMaxEntries; ++i) many += "2 x\n";
  EXPECT_FALSE(AdRules::Parse(many));
}

// Pins the built-in list: 209 ad host patterns over six modes, 42 path scores at 10, 30 and 100,
// and fixed counts for the smaller groups. Editing that list means updating these numbers.
TEST(AdRules, ShippedListHasEveryGroupInItsSizeAndModes) {
  const AdRules& r = AdRules::BuiltIn();
  std::map<int, int> host_modes;
  for (const auto& p : r.ad_hosts) ++host_modes[p.mode];
  EXPECT_EQ(host_modes, (std::map<int, int>{{1, 11}, {2, 2}, {6, 5}, {8, 10}, {9, 150}, {10, 31}}));
  std::map<int, int> scores;
  for (const auto& s : r.score_rules) ++scores[s.score];
  EXPECT_EQ(scores, (std::map<int, int>{{10, 2}, {30, 20}, {100, 20}}));
  EXPECT_EQ(r.flash_rules.size(), 2u);
  EXPECT_FALSE(r.adware_hosts.empty());
  EXPECT_EQ(r.adware_exceptions.size(), 3u);
  EXPECT_EQ(r.oldstyle_pairs.size(), 3u);
  EXPECT_EQ(r.portal_suffixes.size(), 2u);
  EXPECT_FALSE(r.direct_hosts.empty());
  EXPECT_FALSE(r.online_direct_hosts.empty());
  EXPECT_FALSE(r.search_prefix.empty());
  EXPECT_FALSE(r.client_program.empty());

  struct Case {
    const char* url;
    int aggressiveness;
    int action;
  };
  // At aggressiveness 1, images on listed ad hosts or under ad-like paths are removed. An ordinary
  // picture, page or script stays, even at 50 or 100.
  const Case cases[] = {
      {"http://ad.doubleclick.net/ad/site/banner.gif", 1, AdRules::kRemove},
      {"http://ib.adnxs.com/seg/pixel.jpg", 1, AdRules::kRemove},
      {"http://static.criteo.co.uk/images/x.png", 1, AdRules::kRemove},
      {"http://ads.example.org/x.gif", 1, AdRules::kRemove},
      {"http://news.example.org/banners/top.gif", 1, AdRules::kRemove},
      {"http://news.example.org/pictures/city.jpg", 50, AdRules::kNoAd},
      {"http://www.example.org/index.html", 100, AdRules::kNoAd},
      {"http://cdn.taboola.com/libtrc/loader.js", 100, AdRules::kNoAd},  // scripts are never ads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = routetest::Request(routetest::Get(c.url));
    ASSERT_TRUE(req);
    EXPECT_EQ(r.AdClassify(*req, c.aggressiveness), c.action);
  }
  // A page of a listed host is left to the accelerator server.
  auto page = routetest::Request(routetest::Get("http://www.outbrain.com/news.html"));
  // Either answer is accepted, since both leave the decision to the accelerator server.
  const int page_action = r.AdClassify(*page, 1);
  EXPECT_TRUE(page_action == AdRules::kSuspect || page_action == AdRules::kLikely) << page_action;
  EXPECT_FALSE(r.IsAdHost("www.example.org"));
  // An address literal matches no ad host pattern.
  EXPECT_FALSE(r.IsAdHost("127.0.0.1"));
}

TEST(AdRules, DataFolderFileReplacesTheShippedList) {
  kvtest::KvRootScope root;
  {
    // The ofstream temporary is destroyed at the end of this statement, so the file is flushed and
    // closed before LoadDefault reads it.
    std::ofstream(kv::DataFolder() / AdRules::kFileName) << "[ad-hosts]\n1 only.test\n";
    AdRules r = AdRules::LoadDefault();
    EXPECT_TRUE(r.IsAdHost("only.test"));
    // The file replaces the built-in list rather than adding to it: a host the built-in list
    // matches no longer counts as an ad host.
    EXPECT_FALSE(r.IsAdHost("ads.example.org"));
  }
  {
    // A refused file leaves the shipped list in force.
    std::ofstream(kv::DataFolder() / AdRules::kFileName) << "[nonsense]\n";
    AdRules r = AdRules::LoadDefault();
    EXPECT_TRUE(r.IsAdHost("ads.example.org"));
  }
}

TEST(AdRules, HostAndPathLists) {
  const AdRules& r = Rules();
  struct Case {
    const char* host;
    const char* url;
    bool ad_host;
    int score;
    bool flash;
    int level;
  };
  const Case cases[] = {
      {"www.adnet.com", "http://www.adnet.com/x.gif", true, 0, false, 2},
      {"adnet.co.uk", "http://adnet.co.uk/", true, 0, false, 2},
      {"ads.anything.test", "http://ads.anything.test/a", true, 0, false, 2},
      {"exact.ads.test", "http://exact.ads.test/", true, 0, false, 2},
      {"news.test", "http://news.test/banner/1.gif", false, 100, false, 2},
      {"news.test", "http://news.test/banners/1.gif", false, 0, false, 0},
      {"news.test", "http://news.test/x/promo.gif", false, 30, false, 1},
      {"news.test", "http://news.test/deals/x.gif", false, 0, false, 0},
      {"www.shop.test", "http://www.shop.test/deals/x.gif", false, 30, false, 1},
      {"news.test", "http://news.test/track.gif", false, 10, false, 0},
      {"news.test", "http://news.test/movie.swf", false, 0, true, 0},
      {"news.test", "http://news.test/q?banner", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // flash starts as the opposite of the expected value, so every case proves that PathScore
    // writes it.
    bool flash = !c.flash;
    EXPECT_EQ(r.IsAdHost(c.host), c.ad_host);
    EXPECT_EQ(r.PathScore(c.host, c.url, &flash), c.score);
    EXPECT_EQ(flash, c.flash);
    // Across the cases, an ad host or score 100 gives level 2 and score 30 gives level 1. Score 10
    // and no score both give 0. "/deals/" scores only on a host matching ".shop.test", the second
    // mode and host of that rule.
    EXPECT_EQ(r.AdLevel(c.host, c.url), c.level);
  }
  EXPECT_TRUE(r.IsAdwareClientHost("srv.adware.test"));
  EXPECT_FALSE(r.IsAdwareClientHost("www.adware.test"));
  EXPECT_TRUE(r.IsDirectHost("dl.update.test"));
  // Matched by the "2 login" rule, while plain news.test is not direct.
  EXPECT_TRUE(r.IsDirectHost("mylogin.test"));
  EXPECT_FALSE(r.IsDirectHost("news.test"));
  EXPECT_TRUE(r.IsOnlineDirectHost("a.online.test"));
}

// Actions as the case names use them: 0 no ad, 1 suspect, 2 likely, 3 remove. Worked thresholds:
// promo.gif scores 30 and is removed at 71 but kept at 70. An ad host image scores 100 and is
// removed from 1 up but not at 0. movie.swf matches the flash rule and is raised to 30, while
// movie.gif is not. Scripts and URLs with "javascript" are never ads. A portal Referer lowers an
// ad host page from likely to suspect.
TEST(AdRules, ClassifiesRequestsByScoreKindAndAggressiveness) {
  const AdRules& r = Rules();
  const std::string moz = "User-Agent: Mozilla/5.0\r\n";
  struct Case {
    const char* name;
    std::string request;
    int aggressiveness;
    const char* src_exe;
    int action;
  };
  const Case cases[] = {
      {"ad host image, A 0: 100 alone is not enough", routetest::Get("http://www.adnet.com/a.gif", moz), 0, "", 0},
      {"ad host image, A 1: removed", routetest::Get("http://www.adnet.com/a.gif", moz), 1, "", 3},
      {"ad host flash, A 1: removed", routetest::Get("http://www.adnet.com/a.swf", moz), 1, "", 3},
      {"ad host page, A 1: suspect", routetest::Get("http://www.adnet.com/a.html", moz), 1, "", 1},
      {"ad host page, A 75 without Referer: likely", routetest::Get("http://www.adnet.com/a.html", moz), 75, "", 2},
      {"ad host page, A 75, portal Referer: suspect",
       routetest::Get("http://www.adnet.com/a.html", moz + "Referer: http://www.portal.test\r\n"), 75, "", 1},
      {"ad host page, A 75, other Referer: likely",
       routetest::Get("http://www.adnet.com/a.html", moz + "Referer: http://news.test/\r\n"), 75, "", 2},
      {"script on an ad host: never", routetest::Get("http://www.adnet.com/a.js", moz), 100, "", 0},
      {"javascript in the URL: never", routetest::Get("http://www.adnet.com/javascript/a.gif", moz), 100, "", 0},
      {"weak pattern image, A 71: removed", routetest::Get("http://news.test/promo.gif", moz), 71, "", 3},
      {"weak pattern image, A 70: kept", routetest::Get("http://news.test/promo.gif", moz), 70, "", 0},
      {"flash pattern raises to 30", routetest::Get("http://news.test/movie.swf", moz), 71, "", 3},
      {"flash pattern on an image does not", routetest::Get("http://news.test/movie.gif", moz), 71, "", 0},
      {"search result referral page", routetest::Get("http://www.adnet.com/", moz + "Referer: http://search.test/q?x\r\n"),
       100, "", 0},
      {"adware client", routetest::Get("http://srv.adware.test/x.html", "User-Agent: Gator/1.0\r\n"), 0, "", 3},
      {"adware client exception", routetest::Get("http://www.adware.test/x.html", "User-Agent: Gator/1.0\r\n"), 0, "",
       0},
      {"file-sharing client page", routetest::Get("http://news.test/x.html", moz), 1, "share_client.exe", 2},
      {"file-sharing client script", routetest::Get("http://news.test/x.js", moz), 1, "Share_Client", 0},
      {"file-sharing client on its own host", routetest::Get("http://www.share.test/x.html", moz), 1, "share_client.exe",
       0},
      {"other program", routetest::Get("http://news.test/x.html", moz), 1, "other.exe", 0},
  };
  // The program name is given per case. share_client.exe is treated as the listed client program
  // Share_Client.exe, yet its pages on share.test and its scripts are left alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = routetest::Request(c.request);
    ASSERT_TRUE(req);
    EXPECT_EQ(r.AdClassify(*req, c.aggressiveness, c.src_exe), c.action);
  }
}

// Images are removed from aggressiveness 60 up and kept at 59. Pages, scripts, portal hosts, URLs
// with a js path, the listed pics.test /img/ pair and portal Referers are all exempt even at 90.
TEST(AdRules, OldStyleCheck) {
  const AdRules& r = Rules();
  struct Case {
    const char* name;
    std::string request;
    int aggressiveness;
    bool remove;
  };
  const Case cases[] = {
      {"image, A 60", routetest::Get("http://news.test/promo.gif"), 60, true},
      {"image, A 59", routetest::Get("http://news.test/promo.gif"), 59, false},
      {"page", routetest::Get("http://news.test/a.html"), 90, false},
      {"script", routetest::Get("http://news.test/a.js"), 90, false},
      {"portal host", routetest::Get("http://www.portal.test/a.gif"), 90, false},
      {"js sign in the URL", routetest::Get("http://news.test/js/a.gif"), 90, false},
      {"listed pair", routetest::Get("http://pics.test/img/a.gif"), 90, false},
      {"portal Referer", routetest::Get("http://news.test/a.gif", "Referer: http://x.other-portal.test\r\n"), 90, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = routetest::Request(c.request);
    ASSERT_TRUE(req);
    EXPECT_EQ(r.OldStyleCheck(*req, c.aggressiveness), c.remove);
  }
}

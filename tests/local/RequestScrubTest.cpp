// What the first request filter changes in requests that go on: privacy scrubbing by
// domain, the ad action with Flash animation stopped, and the helpers it reads
// browser headers with.
#include <gtest/gtest.h>

#include "LocalTestSupport.h"
#include "adrules/AdRules.h"
#include "cache/CacheStore.h"
#include "filters/FilterGenerator.h"
#include "tests/support/TestSupport.h"

TEST(RequestScrub, DomainOfHosts) {
  struct Case {
    const char* host;
    const char* domain;
  };
  const Case cases[] = {
      {"www.example.com", "example.com"}, {"a.b.example.com", "example.com"}, {"example.com", "example.com"},
      {"www.bbc.co.uk", "bbc.co.uk"},     {"news.bbc.co.uk", "bbc.co.uk"},   {"www.abc.com.au", "com.au"},
      {"localhost", "localhost"},         {"WWW.Example.COM", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(FilterGenerator::DomainOf(c.host), c.domain);
  }
}

// A W/ prefix is ignored on either side, * matches any non-empty stored tag, and an empty list or
// one of only commas matches nothing.
TEST(RequestScrub, EntityTagLists) {
  struct Case {
    const char* list;
    const char* stored;
    bool match;
  };
  const Case cases[] = {
      {"\"v1\"", "\"v1\"", true},       {"\"v0\", \"v1\"", "\"v1\"", true}, {"W/\"v1\"", "\"v1\"", true},
      {"\"v1\"", "W/\"v1\"", true},     {"*", "\"v1\"", true},             {"\"v2\"", "\"v1\"", false},
      {"", "\"v1\"", false},            {"*", "", false},                  {",,,", "\"v1\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(FilterGenerator::EntityTagListMatches(c.list, c.stored), c.match);
  }
}

TEST(RequestScrub, PrivacyAndAdAction) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(root.path() / "cache.db");
  ASSERT_TRUE(store);
  static const AdRules rules = *AdRules::Parse("[ad-hosts]\n9 adnet\n");
  struct Case {
    const char* name;
    std::string request;
    bool privacy;
    bool stop_flash;
    bool has_cookie;  // after the filter
    bool has_referer;
    int ad_action;
    bool answered;
  };
  const std::string cookie = "Cookie: id=1\r\n";
  const Case cases[] = {
      {"privacy off keeps both", localtest::Get("http://www.adnet.com/x.html", cookie + "Referer: http://other.test/\r\n"),
       false, false, true, true, 0, false},
      {"ad host loses its cookie", localtest::Get("http://www.adnet.com/x.html", cookie), true, false, false, false, 0,
       false},
      {"other host keeps its cookie", localtest::Get("http://news.test/x.html", cookie), true, false, true, false, 0,
       false},
      {"Referer of the same domain stays",
       localtest::Get("http://img.news.test/x.html", "Referer: HTTP://www.News.test/a\r\n"), true, false, false, true, 0,
       false},
      {"Referer of another domain goes", localtest::Get("http://news.test/x.html", "Referer: http://other.test/\r\n"),
       true, false, false, false, 0, false},
      {"Referer without http:// goes", localtest::Get("http://news.test/x.html", "Referer: https://news.test/\r\n"),
       true, false, false, false, 0, false},
      {"movie with animation stopped", localtest::Get("http://news.test/m.swf"), false, true, false, false, 0, true},
      {"movie otherwise", localtest::Get("http://news.test/m.swf"), false, false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    localtest::Env env;
    env.settings.MaximumPrivacy = c.privacy;
    env.settings.StopFlashAnimation = c.stop_flash;
    // Acceleration is off so the rows do not depend on it.
    env.settings.EnableAcceleration = false;
    RouteEnvironment e = env.Make();
    e.ad_rules = &rules;
    FilterGenerator g(e, store->get());
    auto t = localtest::WithRequest(c.request);
    // After Process, the rewritten request header is inspected in place and adAction is read from
    // the transaction.
    g.Process(*t, nullptr, nullptr);
    const HttpHeaderReq* r = t->ReqHeader();
    EXPECT_EQ(r->HasField("Cookie"), c.has_cookie);
    EXPECT_EQ(r->HasField("Referer"), c.has_referer);
    EXPECT_EQ(t->adAction, c.ad_action);
    // Only the movie with StopFlashAnimation on gets a local answer; adAction stays 0 in every
    // row, even for the ad host.
    EXPECT_EQ(localtest::AnswerOf(*t).present, c.answered);
  }
}

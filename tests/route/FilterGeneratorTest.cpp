/*
 * Tests FilterGenerator, which is built from a RouteEnvironment holding configuration, settings
 * and ad rules, plus a cache store. Process sets each request's ad action and whether a reference
 * page is wanted, and MakeReference fills in the reference page afterwards. The first test runs a
 * table of requests against one stored page, then checks that ResponseFinished grows the
 * generator's map. The second forces ad handling on and checks whether Process answers an ad-host
 * link itself, depending on acceleration and HandleProxy.
 */
#include "filters/FilterGenerator.h"

#include <gtest/gtest.h>

#include "Manager/ConfigRecord.h"
#include "RouteTestSupport.h"
#include "adrules/AdRules.h"
#include "cache/CacheStore.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

TEST(FilterGenerator, GivesTheAdActionAndTheReferencePage) {
  kvtest::KvRootScope root;
  auto store = CacheStore::Open(root.path() / "cache.db");
  ASSERT_TRUE(store);
  CacheEntry e;
  e.url = "http://h.test/news/a.html";
  e.header = "HTTP/1.1 200 OK\r\n\r\n";
  e.body = std::string(20000, 'r');
  e.last_access_time = kv::CalendarNowMs();
  // The stored page under h.test/news/ is what the "similar page" case later gets as its
  // reference, so the write has to succeed before the table runs.
  ASSERT_FALSE((*store)->Put(e));
  // The rules name adnet as an ad host and share.exe as a client program, and every case in the
  // table shares them.
  static const AdRules rules = *AdRules::Parse("[ad-hosts]\n9 adnet\n[values]\nclient-program share.exe\n");
  struct Case {
    const char* name;
    std::string request;
    bool ads;
    int override_mode;
    int ad_action;
    bool wanted;     // may name a reference page
    bool reference;  // and the cache has one
  };
  // The ad action is 2 when ad removal is on, or when override 1 forces it; override 2 turns it
  // off. SrcExe counts only in the preamble before Host.
  const Case cases[] = {
      {"similar page", routetest::Get("http://h.test/news/b.html"), false, 0, 0, true, true},
      {"ranged request", routetest::Get("http://h.test/news/b.html", "Range: bytes=0-9\r\n"), false, 0, 0, false,
       false},
      {"image", routetest::Get("http://h.test/news/b.gif"), false, 0, 0, false, false},
      {"ads off", routetest::Get("http://www.adnet.com/x.html"), false, 0, 0, true, false},
      {"ad page", routetest::Get("http://www.adnet.com/x.html"), true, 0, 2, true, false},
      {"ad image is removed here", routetest::Get("http://www.adnet.com/x.gif"), true, 0, 0, false, false},
      {"ads forced on", routetest::Get("http://www.adnet.com/x.html"), false, 1, 2, true, false},
      {"ads forced off", routetest::Get("http://www.adnet.com/x.html"), true, 2, 0, true, false},
      {"file-sharing client's request",
       "GET http://news.test/x.php HTTP/1.1\r\nDestIP: 127.0.0.1\r\nDestPort: 80\r\nSrcExe: share.exe\r\n"
       "Host: news.test\r\n\r\n",
       true, 0, 2, true, false},
      {"program named outside the preamble",
       "GET http://news.test/x.php HTTP/1.1\r\nHost: news.test\r\nSrcExe: share.exe\r\n\r\n", true, 0, 0, true,
       false},
      {"full quality", routetest::Get("http://www.adnet.com/x.gif?yn_ryhizyxdeve_048397"), true, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRecord config;
    config.HandleAdsOverride = c.override_mode;
    SettingsRecord settings{};
    settings.AdsRemoval = c.ads;
    RouteEnvironment env;
    env.config = &config;
    env.settings = &settings;
    env.ad_rules = &rules;
    // Each case gets a new generator, but all of them read the same store.
    FilterGenerator g(env, store->get());
    auto t = routetest::WithRequest(c.request);
    g.Process(*t, nullptr, nullptr);
    EXPECT_EQ(t->adAction, c.ad_action);
    // Decided here, read from the cache only when the routing filter asks for it.
    EXPECT_EQ(t->referenceWanted, c.wanted);
    // Process only decides that a reference is wanted, so the page stays empty until MakeReference
    // is called.
    EXPECT_FALSE(t->referencePage);
    g.MakeReference(*t);
    EXPECT_EQ(static_cast<bool>(t->referencePage), c.reference);
  }
  // Finished responses join the map.
  ConfigRecord config;
  RouteEnvironment env;
  env.config = &config;
  FilterGenerator g(env, store->get());
  // The map starts with the one page written to the store before the cases ran.
  EXPECT_EQ(g.map().size(), 1u);
  g.ResponseFinished("http://h.test/other.html", 9000);
  EXPECT_EQ(g.map().size(), 2u);
}

TEST(FilterGenerator, EffectiveModeZeroRemovesWhatTheOldStyleCheckFinds) {
  kvtest::KvRootScope root;
  static const AdRules rules = *AdRules::Parse("[ad-hosts]\n9 adnet\n");
  struct Case {
    const char* name;
    bool acceleration;
    int handle_proxy;
    bool answered_here;
  };
  const Case cases[] = {
      {"acceleration on, HandleProxy 2", true, 2, false},
      {"acceleration on, HandleProxy 0", true, 0, true},
      {"acceleration off", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRecord config;
    // Override 1 forces ad handling even though AdsRemoval keeps its default from the empty
    // settings.
    config.HandleAdsOverride = 1;
    config.HandleProxy = c.handle_proxy;
    SettingsRecord settings{};
    settings.EnableAcceleration = c.acceleration;
    settings.Aggressiveness = 75;
    RouteEnvironment env;
    env.config = &config;
    env.settings = &settings;
    env.ad_rules = &rules;
    // There is no cache store, so only the routing decision is tested here.
    FilterGenerator g(env, nullptr);
    // Neither a page nor a picture: the accelerator server would decide, in mode 0
    // the old-style check does.
    auto t = routetest::WithRequest(routetest::Get("http://www.adnet.com/click?id=7"));
    g.Process(*t, nullptr, nullptr);
    // The proxy answers the request itself in every case except acceleration on with HandleProxy
    // 2.
    EXPECT_EQ(t->resp() != nullptr, c.answered_here);
  }
}

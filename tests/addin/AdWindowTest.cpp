#include <gtest/gtest.h>

#include "KvrlnBrsrCtrl/AdWindow.h"

namespace {

using kv::addin::AdWindowClass;
using kv::addin::Location;
using kv::addin::SplitLocation;

// The path is what follows the authority; a host that also occurs in the scheme (or in
// the user part) must not cut the address there.
TEST(AdWindowTest, LocationIsSplitAtTheAuthority) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
  } const rows[] = {
      {"http://a.example/x/y?q=1#f", true, "a.example", "/x/y?q=1#f"},
      {"http://h/ads/x.gif", true, "h", "/ads/x.gif"},
      {"https://http/index.html", true, "http", "/index.html"},
      {"http://user:pw@Ads.Example:8080/a?b", true, "ads.example", "/a?b"},
      {"http://[::1]:81/p", true, "[::1]", "/p"},
      {"http://a.example", true, "a.example", ""},
      {"http://a.example?x", true, "a.example", "?x"},
      {"about:blank", false, "", ""},
      {"http:///x", false, "", ""},
      {"://a/x", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    Location loc;
    ASSERT_EQ(SplitLocation(r.url, &loc), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(loc.host, r.host);
    EXPECT_EQ(loc.path, r.path);
  }
}

TEST(AdWindowTest, ClassesOfTheBuiltInRulesAndAPrefixRule) {
  const AdRules& rules = AdRules::BuiltIn();
  EXPECT_EQ(AdWindowClass(rules, "http://a.example/index.html"), 0);
  EXPECT_EQ(AdWindowClass(rules, "http://a.example/sponsor/x.html"), 1);
  EXPECT_EQ(AdWindowClass(rules, "http://a.example/ads/x.html"), 2);
  EXPECT_EQ(AdWindowClass(rules, "http://adnxs.com/index.html"), 2);
  EXPECT_EQ(AdWindowClass(rules, "not an address"), 0);
  // A prefix rule sees the path itself, not the text after "h" in "http".
  auto prefix = AdRules::Parse("[path-scores]\n100 url 6 /ads\n");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(AdWindowClass(*prefix, "http://h/ads/x.gif"), 2);
  EXPECT_EQ(AdWindowClass(*prefix, "http://h/x/ads"), 0);
}

}  // namespace

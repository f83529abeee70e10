/*
 * Tests ConfigParser, which reads values from sectioned key=value text into typed destinations and
 * fills a ConfigRecord from a whole configuration. GetArgument is checked token by token: how
 * sections, comments, quotes, duplicates and number ranges decide success, and how durations and
 * percents are scaled. ParseConfig returns a count of failed keys; only present but malformed
 * values count, and absent ones keep the record's defaults. The danger list parser and
 * ConfigRecord::IsDangerous come last, covering the rule limits and URL matching.
 */
#include "Manager/ConfigParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using Kind = ConfigParser::Kind;

// A complete configuration as the service writes it (CRLF lines).
std::string FullConfig(const std::string& legacy_extra = "", const std::string& misc_extra = "",
                       bool with_menu_icon = true) {
  // legacy_extra goes after Mu, the last key of [legacy], so offsets found in FullConfig("") stay
  // valid after insertion; misc_extra ends [Miscellaneous].
  std::string t =
      "; configuration\r\n"
      "[legacy]\r\n"
      "Authorization=0\r\nHandleProxy=3\r\nHandleCache=0\r\nHandleAdsOverride=1\r\n"
      "Port=8080\r\nCfgFresh=24\r\nAdjCoeffModem=80\r\nAdjCoeffDsl=60\r\nTimeSmooth=20\r\n"
      "ReAdj=1\r\nTurbo=3\r\nMaxAge1=100\r\nMaxRatio1=15\r\nMaxAge2=200\r\nMaxRatio2=25\r\n"
      "Reliable=2\r\nDumbPort=3127\r\nHzip=1\r\n"
      "Proxy0=\"10.0.0.1\"\r\nProxy1=\"10.0.0.2\"\r\nDumbProxy=\"10.0.0.3\"\r\n"
      "DenialUrl=\"http://deny.example/\"\r\nReminderUrl=\"http://remind.example/\"\r\n"
      "AuthExempt=\"exempt\"\r\nListDanger=\"evil any;/track not-image\"\r\nMu=\"token42\"\r\n" +
      legacy_extra +
      "[Miscellaneous]\r\n"
      "SpDbUrl=\"http://db.example/db.def\"\r\nSpDbVersion=7\r\n" +
      misc_extra + "[Interaction]\r\n";
  if (with_menu_icon) t += "MenuIcon=\"http://icons.example/menu.ico\"\r\n";
  return t;
}

TEST(ConfigParser, GetArgumentTokenRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* key;
    Kind kind;
    bool ok;
    std::string expected;  // the destination afterwards, as text
  };
  // A key matches only as a whole token at line start, quoted or not, inside its section. A header
  // after ';' or inside a word opens no section, while text after ';' on a header line is ignored.
  // A repeated key, or an earlier key ending in the name (DumbPort before Port), makes the lookup
  // fail; the same text later in a value or comment doesn't. Hours scale by 3600000, so 72 gives
  // 259200000 ms and 2147483647 gives 7730941129200000. Percent divides by 100 with no cap.
  const Case cases[] = {
      {"plain", "[legacy]\r\nPort=5\r\n", "Port", Kind::kInteger, true, "5"},
      {"section name ignores case", "[LEGACY]\r\nport=6\r\n", "Port", Kind::kInteger, true, "6"},
      {"blanks around", "[legacy]\r\n  Port = 7 ; seven\r\n", "Port", Kind::kInteger, true, "7"},
      {"quoted key", "[legacy]\r\n\"Port\"=8\r\n", "Port", Kind::kInteger, true, "8"},
      {"section after ';'", "; [legacy]\r\nPort=5\r\n", "Port", Kind::kInteger, false, "-1"},
      {"section text after ';' still counts", "[legacy] ; old\r\nPort=9\r\n", "Port", Kind::kInteger, true, "9"},
      {"header closed after ';'", "[legacy;]\r\nPort=5\r\n", "Port", Kind::kInteger, false, "-1"},
      {"header inside a word", "x[legacy]\r\nPort=5\r\n", "Port", Kind::kInteger, false, "-1"},
      {"key in another section", "[other]\r\nPort=5\r\n[legacy]\r\nHzip=1\r\n", "Port", Kind::kInteger, false, "-1"},
      {"section ends at the next header", "[legacy]\r\n[other]\r\nPort=5\r\n", "Port", Kind::kInteger, false, "-1"},
      {"tail of an earlier key", "[legacy]\r\nDumbPort=1\r\nPort=2\r\n", "Port", Kind::kInteger, false, "-1"},
      {"tail of a later key", "[legacy]\r\nPort=2\r\nDumbPort=1\r\n", "Port", Kind::kInteger, true, "2"},
      {"repeated key", "[legacy]\r\nPort=1\r\nPort=2\r\n", "Port", Kind::kInteger, false, "-1"},
      {"key text inside an earlier value", "[legacy]\r\nAuthExempt=\"community\"\r\nMu=\"x\"\r\n", "Mu",
       Kind::kString, true, "x"},
      {"key text as a word of a later value", "[legacy]\r\nPort=3\r\nNote=\"the Port\"\r\n", "Port",
       Kind::kInteger, true, "3"},
      {"repeat in a comment is no token", "[legacy]\r\nPort=1\r\n;Port=2\r\n", "Port", Kind::kInteger, true, "1"},
      {"commented key", "[legacy]\r\n;Port=1\r\n", "Port", Kind::kInteger, false, "-1"},
      {"commented key after a blank", "[legacy]\r\n; Port=1\r\n", "Port", Kind::kInteger, false, "-1"},
      {"no '=' on the line", "[legacy]\r\nPort 5\r\n=6\r\n", "Port", Kind::kInteger, false, "-1"},
      {"not a number", "[legacy]\r\nPort=abc\r\n", "Port", Kind::kInteger, false, "-1"},
      {"empty value", "[legacy]\r\nPort=\r\n7\r\n", "Port", Kind::kInteger, false, "-1"},
      {"too large", "[legacy]\r\nPort=99999999999\r\n", "Port", Kind::kInteger, false, "-1"},
      {"negative", "[legacy]\r\nPort=-5\r\n", "Port", Kind::kInteger, true, "-5"},
      {"largest", "[legacy]\r\nPort=2147483647\r\n", "Port", Kind::kInteger, true, "2147483647"},
      {"smallest", "[legacy]\r\nPort=-2147483648\r\n", "Port", Kind::kInteger, true, "-2147483648"},
      {"hours", "[legacy]\r\nCfgFresh=72\r\n", "CfgFresh", Kind::kHours, true, "259200000"},
      {"hours at the top", "[legacy]\r\nCfgFresh=2147483647\r\n", "CfgFresh", Kind::kHours, true,
       "7730941129200000"},
      {"minutes", "[legacy]\r\nX=3\r\n", "X", Kind::kMinutes, true, "180000"},
      {"seconds", "[legacy]\r\nTimeSmooth=15\r\n", "TimeSmooth", Kind::kSeconds, true, "15000"},
      {"percent", "[legacy]\r\nMaxRatio1=10\r\n", "MaxRatio1", Kind::kPercent, true, "0.100000"},
      {"percent over 100", "[legacy]\r\nMaxRatio1=250\r\n", "MaxRatio1", Kind::kPercent, true, "2.500000"},
      {"string", "[legacy]\r\nProxy0 = \"10.1.2.3\" ; first\r\n", "Proxy0", Kind::kString, true, "10.1.2.3"},
      {"empty string", "[legacy]\r\nMu=\"\"\r\n", "Mu", Kind::kString, true, ""},
      {"string without quotes", "[legacy]\r\nProxy0=10.1.2.3\r\n", "Proxy0", Kind::kString, false, "old"},
      {"unterminated quote", "[legacy]\r\nProxy0=\"10.1.2.3\r\n\"x\"\r\n", "Proxy0", Kind::kString, false, "old"},
      {"quote on the next line only", "[legacy]\r\nProxy0=\r\n\"x\"\r\n", "Proxy0", Kind::kString, false, "old"},
      {"LF lines", "[legacy]\nPort=11\n", "Port", Kind::kInteger, true, "11"},
      {"no sections at all", "Port=5", "Port", Kind::kInteger, false, "-1"},
      {"empty text", "", "Port", Kind::kInteger, false, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destinations start at -1 or "old", so those values in the expectations mean the call
    // left the destination alone.
    int32_t i = -1;
    int64_t l = -1;
    double d = -1;
    std::string s = "old";
    // The pointer type follows the kind: int32 for integers, int64 milliseconds for durations,
    // double for percents, std::string for strings.
    ConfigParser::Destination dest;
    switch (c.kind) {
      case Kind::kInteger: dest = &i; break;
      case Kind::kSeconds: case Kind::kMinutes: case Kind::kHours: dest = &l; break;
      case Kind::kPercent: dest = &d; break;
      case Kind::kString: dest = &s; break;
    }
    EXPECT_EQ(ConfigParser::GetArgument(c.text, c.key, "legacy", dest, c.kind), c.ok);
    std::string got;
    switch (c.kind) {
      case Kind::kInteger: got = std::to_string(i); break;
      // Scaled values are compared only on success; on failure -1 is printed whatever the
      // destination holds.
      case Kind::kSeconds: case Kind::kMinutes: case Kind::kHours: got = c.ok ? std::to_string(l) : "-1"; break;
      case Kind::kPercent: got = c.ok ? std::to_string(d) : "-1"; break;
      case Kind::kString: got = s; break;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConfigParser, FullConfigurationHasNoFailures) {
  ConfigRecord r;
  // Zero failures means every present key parsed.
  EXPECT_EQ(ConfigParser::ParseConfig(FullConfig(), r), 0);
  EXPECT_EQ(r.Authorization, 0);
  EXPECT_EQ(r.HandleProxy, 3);
  EXPECT_EQ(r.Port, 8080);
  EXPECT_EQ(r.DumbPort, 3127);
  EXPECT_EQ(r.CfgFreshMs, 24 * 3600000ll);
  EXPECT_DOUBLE_EQ(r.AdjCoeffModem, 0.80);
  EXPECT_EQ(r.TimeSmoothMs, 20000);
  EXPECT_EQ(r.MaxAge2Ms, 200 * 3600000ll);
  EXPECT_DOUBLE_EQ(r.MaxRatio2, 0.25);
  EXPECT_EQ(r.Reliable, 2);
  // Reliable holds a single value here, and Reliable2 comes out as 1.
  EXPECT_EQ(r.Reliable2, 1);
  EXPECT_EQ(r.Proxy1, "10.0.0.2");
  EXPECT_EQ(r.DumbProxy, "10.0.0.3");
  EXPECT_EQ(r.Mu, "token42");
  EXPECT_EQ(r.SpDbVersion, 7);
  EXPECT_EQ(r.MenuIcon, "http://icons.example/menu.ico");
  // ListDanger splits on ';' into pattern and kind pairs, giving two rules.
  ASSERT_EQ(r.danger_rules.size(), 2u);
  EXPECT_EQ(r.danger_rules[1].pattern, "/track");
  EXPECT_EQ(r.danger_rules[1].kind, "not-image");
  // Values of their own keys keep their defaults when absent.
  EXPECT_EQ(r.ConnLimit, 9);
  EXPECT_EQ(r.Capacity, 12);
  EXPECT_EQ(r.Options, 0x17);
  EXPECT_EQ(r.RefLevel, 3);
}

// Only a value that is there and malformed fails; missing keys keep their defaults.
TEST(ConfigParser, BadKeysCountAsFailuresMissingOnesDoNot) {
  struct Case {
    const char* name;
    std::string text;
    int failures;
  };
  // Each replace swaps exactly the 10 characters of "Reliable=2" or the 8 of "evil any". "evil"
  // without a kind is one failure, as is text with no known key or no text at all.
  const Case cases[] = {
      {"no MenuIcon", FullConfig("", "", false), 0},
      {"optional keys present", FullConfig("ConnLimit=4\r\nCapacity=20\r\nFallback=0\r\nUpstreamRefresh=5\r\n"
                                           "UpstreamHost=\"up.example\"\r\nRefLevel=2\r\nOptions=1\r\n",
                                           "AvUrl=\"http://av.example/\"\r\n"), 0},
      {"optional key malformed", FullConfig("Capacity=many\r\n"), 1},
      {"second Reliable value", FullConfig("").replace(FullConfig("").find("Reliable=2"), 10, "Reliable=2,3"), 0},
      {"bad second Reliable value", FullConfig("").replace(FullConfig("").find("Reliable=2"), 10, "Reliable=2,x"), 1},
      {"bad ListDanger", FullConfig("").replace(FullConfig("").find("evil any"), 8, "evil"), 1},
      {"empty text", "", 1},
      {"no key of the table", "<html><body>Service unavailable</body></html>\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRecord r;
    EXPECT_EQ(ConfigParser::ParseConfig(c.text, r), c.failures);
    // Port falls back to 3128 only when [legacy] is missing; a malformed key elsewhere leaves the
    // parsed 8080 in place.
    EXPECT_EQ(r.Port, c.text.find("[legacy]") != std::string::npos ? 8080 : 3128);
  }
  ConfigRecord r;
  // The offset comes from FullConfig(""), which still holds because the legacy extras are inserted
  // after Reliable.
  ASSERT_EQ(ConfigParser::ParseConfig(FullConfig("ConnLimit=4\r\nUpstreamRefresh=5\r\n").replace(
                                          FullConfig("").find("Reliable=2"), 10, "Reliable=2,3"),
                                      r),
            0);
  EXPECT_EQ(r.ConnLimit, 4);
  // UpstreamRefresh is in minutes: 5 gives 300000 ms.
  EXPECT_EQ(r.UpstreamRefreshMs, 300000);
  EXPECT_EQ(r.Reliable2, 3);
}

TEST(ConfigParser, APartialConfigurationKeepsTheDefaultsOfWhatItLacks) {
  // A default-constructed record supplies the expected value for every key the text lacks.
  const ConfigRecord defaults;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"one key, LF", "[legacy]\nPort=8080\n"},
      {"one key, CR LF", "[legacy]\r\nPort=8080\r\n"},
      {"other sections missing", "[legacy]\r\nPort=8080\r\nProxy0=\"10.0.0.9\"\r\n"},
      {"misc only", "[Miscellaneous]\nSpDbUrl=\"http://db.example/db.def\"\nSpDbVersion=4\n[legacy]\nPort=8080\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRecord r;
    // Missing sections and keys are not failures, and LF-only lines parse like CR LF.
    EXPECT_EQ(ConfigParser::ParseConfig(c.text, r), 0);
    EXPECT_EQ(r.Port, 8080);
    EXPECT_EQ(r.HandleProxy, defaults.HandleProxy);
    EXPECT_EQ(r.CfgFreshMs, defaults.CfgFreshMs);
    EXPECT_EQ(r.Mu, defaults.Mu);
    EXPECT_EQ(r.MenuIcon, defaults.MenuIcon);
  }
  ConfigRecord r;
  // Section order doesn't matter: [Miscellaneous] before [legacy] still yields both of its values.
  ASSERT_EQ(ConfigParser::ParseConfig(cases[3].text, r), 0);
  EXPECT_EQ(r.SpDbVersion, 4);
  EXPECT_EQ(r.SpDbUrl, "http://db.example/db.def");
  EXPECT_EQ(r.Proxy0, defaults.Proxy0);
}

TEST(ConfigParser, OversizedTextIsRefused) {
  ConfigRecord r;
  // Appending kMaxConfigBytes blanks pushes the text past the limit. The text is refused as one
  // failure and nothing is read, so Port keeps 3128.
  std::string big = FullConfig() + std::string(ConfigParser::kMaxConfigBytes, ' ');
  EXPECT_EQ(ConfigParser::ParseConfig(big, r), 1);
  EXPECT_EQ(r.Port, 3128);
}

TEST(ConfigParser, DangerList) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    size_t count;
  };
  const Case cases[] = {
      {"empty", "", true, 0},
      {"one", "ad any", true, 1},
      {"leading ';'", ";ad any;;x not-image", true, 2},
      {"no kind", "ad", false, 0},
      {"pattern too long", nullptr, false, 0},
  };
  // A null value stands for a 2001-character pattern with a valid kind. An empty value is accepted
  // with no rules, empty entries between ';' are skipped, and a pattern without a kind fails with
  // nothing added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = c.value ? c.value : std::string(2001, 'p') + " any";
    std::vector<DangerRule> rules;
    EXPECT_EQ(ConfigParser::ParseDangerList(v, rules), c.ok);
    EXPECT_EQ(rules.size(), c.count);
  }
  std::string many;
  // 300 well-formed entries still succeed, but only kMaxDangerRules of them are kept.
  for (int i = 0; i < 300; ++i) many += "p" + std::to_string(i) + " any;";
  std::vector<DangerRule> rules;
  EXPECT_TRUE(ConfigParser::ParseDangerList(many, rules));
  EXPECT_EQ(rules.size(), static_cast<size_t>(ConfigRecord::kMaxDangerRules));
}

TEST(ConfigRecord, DangerousUrls) {
  ConfigRecord r;
  ASSERT_TRUE(ConfigParser::ParseDangerList("evil any;/track not-image", r.danger_rules));
  struct Case {
    const char* url;
    bool dangerous;
  };
  const Case cases[] = {
      {"http://evil.example/", true},
      {"http://a.example/track/page.html", true},
      {"http://a.example/track/pic.GIF", false},
      {"http://a.example/track/pic.jpeg?x=1.html", false},
      {"http://a.example/track/pic.png.html", true},
      {"http://a.example/ok", false},
  };
  // The "any" rule matches "evil" in the host. The "not-image" rule skips URLs whose extension
  // before any query is an image type, ignoring case: pic.GIF and pic.jpeg?x=1.html are not
  // flagged, but pic.png.html counts as .html.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(r.IsDangerous(c.url), c.dangerous);
  }
}

}  // namespace

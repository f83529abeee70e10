/*
 * Fixes, case by case, the version text that ControlVersionText builds from a ConfigRecord, a
 * SettingsRecord, an FTP flag, a reference tag and an ad flag. It also checks that
 * AddControlHeaders writes that text together with the parental and user name fields over any the
 * request already carried. Each case starts from a default ConfigRecord and a zeroed
 * SettingsRecord, and changes only the fields it names.
 */
#include "http/ControlHeaders.h"

#include <gtest/gtest.h>

#include "Manager/ConfigRecord.h"
#include "RouteTestSupport.h"

// Worked from the table: image loss 1 to 4 gives 2, 4, 6 or 8 after p, j and m, which is twice the
// loss. A loss of 7 or -1 falls back to the digits of loss 1. Loss 0 or acceleration off gives
// "p0" alone. With ads on, aggressiveness above 85 adds c3, 71 to 85 adds c2 and 51 to 70 adds c1,
// while 50 or less adds nothing.
TEST(ControlHeaders, VersionTextOverImageLossAccelerationAndAggressiveness) {
  struct Case {
    const char* name;
    int image_loss;
    bool acceleration;
    bool ads;
    int aggressiveness;
    const char* expected;
  };
  const Case cases[] = {
      {"defaults", 1, true, false, 75, "2rp2j2m2aG"},
      {"no image loss", 0, true, false, 75, "2rp0aG"},
      {"loss 2", 2, true, false, 75, "2rp4j4m4aG"},
      {"loss 4", 4, true, false, 75, "2rp8j8m8aG"},
      {"loss out of range", 7, true, false, 75, "2rp2j2m2aG"},
      {"loss negative", -1, true, false, 75, "2rp2j2m2aG"},
      {"acceleration off", 3, false, false, 75, "2rp0aG"},
      {"ads, 86", 1, true, true, 86, "2rp2j2m2ac3G"},
      {"ads, 100", 1, true, true, 100, "2rp2j2m2ac3G"},
      {"ads, 85", 1, true, true, 85, "2rp2j2m2ac2G"},
      {"ads, 71", 1, true, true, 71, "2rp2j2m2ac2G"},
      {"ads, 70", 1, true, true, 70, "2rp2j2m2ac1G"},
      {"ads, 51", 1, true, true, 51, "2rp2j2m2ac1G"},
      {"ads, 50", 1, true, true, 50, "2rp2j2m2aG"},
      {"ads, acceleration off, loss 0", 0, false, true, 90, "2rp0ac3G"},
  };
  const ConfigRecord config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRecord s{};
    s.ImageLoss = c.image_loss;
    s.EnableAcceleration = c.acceleration;
    s.AdsRemoval = c.ads;
    s.Aggressiveness = c.aggressiveness;
    // Not FTP, no tag and an ad flag of 0, so only the settings vary.
    EXPECT_EQ(ControlVersionText(config, s, false, "", 0), c.expected);
  }
}

// FTP reduces the text to "2rG". A tag is appended between # marks whether or not the request is
// FTP. Ad flags 1 and 2 add b1 and b2, but 3 adds nothing. plus 0 drops the r, and mode_string
// lands after the leading 2 with CR and LF removed. Options 0x1F keeps every part and adds n, 8
// alone leaves p2 and n, and 0 leaves "2rG".
TEST(ControlHeaders, VersionTextOverConfigurationAndRequest) {
  struct Case {
    const char* name;
    void (*change)(ConfigRecord&, SettingsRecord&);
    bool ftp;
    const char* tag;
    int b_flag;
    const char* expected;
  };
  const Case cases[] = {
      {"ftp", [](ConfigRecord&, SettingsRecord&) {}, true, "", 0, "2rG"},
      {"ftp with a tag", [](ConfigRecord&, SettingsRecord&) {}, true, "0123456789ABCDEF0123456789ABCDEF", 0,
       "2rG#0123456789ABCDEF0123456789ABCDEF#"},
      {"reference digest", [](ConfigRecord&, SettingsRecord&) {}, false, "0123456789ABCDEF0123456789ABCDEF", 0,
       "2rp2j2m2aG#0123456789ABCDEF0123456789ABCDEF#"},
      {"ad action 1", [](ConfigRecord&, SettingsRecord&) {}, false, "", 1, "2rp2j2m2ab1G"},
      {"ad action 2", [](ConfigRecord&, SettingsRecord&) {}, false, "", 2, "2rp2j2m2ab2G"},
      {"ad action 3 adds nothing", [](ConfigRecord&, SettingsRecord&) {}, false, "", 3, "2rp2j2m2aG"},
      {"stop animation", [](ConfigRecord&, SettingsRecord& s) { s.StopAnimation = true; }, false, "", 0,
       "2rp2j2m2asG"},
      {"switch f", [](ConfigRecord& c, SettingsRecord&) { c.pq_switch = 1; }, false, "", 0, "2rp2j2m2afG"},
      {"no count", [](ConfigRecord& c, SettingsRecord&) { c.plus = 0; }, false, "", 0, "2p2j2m2aG"},
      {"mode string", [](ConfigRecord& c, SettingsRecord&) { c.mode_string = "x\r\n"; }, false, "", 0,
       "2xrp2j2m2aG"},
      {"bit 8", [](ConfigRecord& c, SettingsRecord&) { c.Options = 0x1F; }, false, "", 0, "2rp2j2m2anG"},
      {"bit 8 alone", [](ConfigRecord& c, SettingsRecord&) { c.Options = 8; }, false, "", 0, "2rp2nG"},
      {"no bits", [](ConfigRecord& c, SettingsRecord&) { c.Options = 0; }, false, "", 0, "2rG"},
      {"ads forced on", [](ConfigRecord& c, SettingsRecord&) { c.HandleAdsOverride = 1; }, false, "", 0,
       "2rp2j2m2ac2G"},
      {"ads forced off",
       [](ConfigRecord& c, SettingsRecord& s) {
         // Override 2 suppresses the c part even though the settings ask for ads removal; override
         // 1 in the case before adds c2 with ads removal off.
         c.HandleAdsOverride = 2;
         s.AdsRemoval = true;
       },
       false, "", 0, "2rp2j2m2aG"},
      {"everything",
       [](ConfigRecord& c, SettingsRecord& s) {
         // Shows the order of all parts together: p, j, m, a, then f, s, n, b2, c3, G and the tag.
         c.Options = 0x1F;
         c.pq_switch = 2;
         s.StopAnimation = true;
         s.AdsRemoval = true;
         s.Aggressiveness = 90;
         s.ImageLoss = 3;
       },
       false, "D41D8CD98F00B204E9800998ECF8427E", 2, "2rp6j6m6afsnb2c3G#D41D8CD98F00B204E9800998ECF8427E#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRecord config;
    SettingsRecord s{};
    c.change(config, s);
    EXPECT_EQ(ControlVersionText(config, s, c.ftp, c.tag, c.b_flag), c.expected);
  }
}

TEST(ControlHeaders, AddsParentalAndUserNameFields) {
  struct Case {
    const char* name;
    int parental;
    std::string_view connection;
    const char* fpf;  // nullptr: absent
    std::string_view user;
  };
  const Case cases[] = {
      {"no parental control, no connection", 0, "", nullptr, "-unknown-"},
      {"parental control", 1, "Dial Up", "1", "Dial Up"},
      {"parental value 3", 3, "x", "3", "x"},
      {"line breaks and NUL dropped", 0, std::string_view("ev\r\nil\0X: 1", 11), nullptr, "evilX: 1"},
      {"only line breaks", 0, "\r\n", nullptr, "-unknown-"},
  };
  const ConfigRecord config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = routetest::Request(routetest::Get("http://h.test/a.html",
                                                 "PQ-Version: old\r\nFPF: 9\r\nX-Kelvarion-Username: old\r\n"));
    ASSERT_TRUE(req);
    SettingsRecord s{};
    s.ParentalControlActive = c.parental;
    // No tag, ad flag 0, and the case's connection name as the source of the user name.
    AddControlHeaders(*req, "", 0, config, s, c.connection);
    EXPECT_EQ(req->JoinField("PQ-Version"), "2rp2j2m2aG");
    EXPECT_EQ(req->JoinField("X-Kelvarion-Username"), c.user);
    if (c.fpf) {
      EXPECT_EQ(req->JoinField("FPF"), c.fpf);
    } else {
      // An "FPF" the browser sent is not the proxy's: it stays only as sent.
      EXPECT_EQ(req->JoinField("FPF"), "9");
    }
    // No NUL from the connection name reaches the header text.
    EXPECT_EQ(req->Text().find('\0'), std::string::npos);
  }
}

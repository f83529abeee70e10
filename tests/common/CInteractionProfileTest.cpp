/*
 * Loads CInteractionProfile from texts, either plain or nibble-swapped by Scramble, and checks
 * what Load keeps. Sections and keys match case-sensitively, values are trimmed and unquoted, a
 * line counts only once its line end arrives, and a repeated section replaces the earlier one. The
 * typed getters are checked against those raw lookups, ReadInteger against saturating parsing, and
 * LoadFromFile against the Stamp it records. Each test builds or reloads its own profile, so no
 * state passes between tests.
 */
#include "common/CInteractionProfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <list>
#include <string>

#include "common/SwapNibbles.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

// Runs SwapNibbles over every byte of a copy, which gives the form that Load reads when its second
// argument is true.
std::string Scramble(std::string s) {
  SwapNibbles(s.data(), s.size());
  return s;
}

TEST(CInteractionProfile, LookupTable) {
  // Each line probes one rule: a key before the first section, padding around key and value, a
  // unit after a number, a line without '=', an empty line, a quoted value followed by more text,
  // a lone opening quote, a section differing only in case, a repeated key, and a last line with
  // no CR LF.
  const std::string text =
      "ignored=before any section\r\n"
      "[Miscellaneous]\r\n"
      "  Version = 321  \r\n"
      "RefreshTimeout=24h\r\n"
      "SpDbUrl=http://example.invalid/db/db.def\r\n"
      "AllowUpgrade= 7\r\n"
      "no equals sign here\r\n"
      "\r\n"
      "[Interaction]\r\n"
      "MenuText= \"  Quoted \"text\" here  \"  trailing\r\n"
      "MenuIcon=icon.ico\r\n"
      "SWWidth=abc\r\n"
      "DialogURL=\"only one quote\r\n"
      "[interaction]\r\n"
      "MenuText=lower-case section\r\n"
      "[modules]\r\n"
      "Antivirus=1\r\n"
      "AdBlock=0\r\n"
      "Antivirus=2\r\n"
      "[legacy]\r\n"
      "Authorization=1\r\n"
      "[Last]\r\n"
      "Unterminated=lost";
  CInteractionProfile p;
  ASSERT_TRUE(p.Load(Scramble(text), true));

  struct Case {
    const char* section;
    const char* key;
    const char* want;
  };
  // A lookup that finds nothing gives an empty string, so the key before any section and the
  // missing section both give "". The quoted MenuText keeps what lies between its first and last
  // quote, trimmed, so the inner quotes stay and the trailing word goes. A lone quote is kept as
  // text.
  const Case cases[] = {
      {"[Miscellaneous]", "ignored", ""},
      {"[Miscellaneous]", "Version", "321"},
      {"[Miscellaneous]", "version", ""},  // keys are case-sensitive
      {"[Interaction]", "MenuText", "Quoted \"text\" here"},
      {"[interaction]", "MenuText", "lower-case section"},
      {"[Interaction]", "DialogURL", "\"only one quote"},
      {"[Last]", "Unterminated", ""},  // a last line without CR LF is not read
      {"[Missing]", "Version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key);
    EXPECT_EQ(p.Lookup(c.section, c.key), c.want);
  }

  // GetVersion splits "321" into 3 and 21; the -1 starting values show that both outputs are
  // written.
  int major = -1, minor = -1;
  p.GetVersion(major, minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 21);
  // The refresh timeout reads the leading number of "24h" as 24, and " 7" counts as allowing
  // upgrades even though it is not 1.
  EXPECT_EQ(p.GetRefreshTimeout(), 24);
  EXPECT_TRUE(p.IsUpgradeAllowed());
  // The database name is the part of SpDbUrl after its last '/'. MenuIcon has no '/', so its name
  // is empty. SWWidth "abc" reads as 0.
  EXPECT_EQ(p.GetSpDbFileName(), "db.def");
  EXPECT_EQ(p.GetMenuIconFileName(), "");  // no '/'
  EXPECT_EQ(p.GetSWWidth(), 0);
  EXPECT_TRUE(p.IsModuleEnabled("Antivirus"));
  EXPECT_FALSE(p.IsModuleEnabled("AdBlock"));
  EXPECT_FALSE(p.IsModuleEnabled("Unknown"));
  EXPECT_TRUE(p.IsAuthorized());
  std::list<std::string> keys;
  // Antivirus appears twice in [modules], so three lines give two keys; a missing section gives 0.
  EXPECT_EQ(p.GetSectionKeys("[modules]", keys), 2);
  EXPECT_EQ(p.GetSectionKeys("[none]", keys), 0);
}

TEST(CInteractionProfile, RepeatedSectionReplacesTheEarlierOne) {
  CInteractionProfile p;
  // The second [A] drops x from the first, so a section is replaced whole rather than merged, and
  // [B] in between is untouched.
  ASSERT_TRUE(p.Load("[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=3\r\n[A]\r\ny=9\r\n", false));
  EXPECT_EQ(p.Lookup("[A]", "x"), "");
  EXPECT_EQ(p.Lookup("[A]", "y"), "9");
  EXPECT_EQ(p.Lookup("[B]", "z"), "3");
}

TEST(CInteractionProfile, LengthLimits) {
  // A line that ends exactly at the limit: 0xFFFF bytes are read whole, 0x10000 are cut
  // to 0xFFFE, which loses the line's CR LF and with it the line.
  auto text_of = [](size_t total) {
    std::string head = "[S]\r\nk=";
    // The filler is sized so that the whole text is exactly total bytes. The head is 7 bytes and
    // the CR LF is 2, so for 0xFFFF the value is 0xFFFF - 9 = 65526 bytes.
    std::string t = head + std::string(total - head.size() - 2, 'v') + "\r\n";
    return t;
  };
  CInteractionProfile p;
  ASSERT_TRUE(p.Load(text_of(0xFFFF), false));
  EXPECT_EQ(p.Lookup("[S]", "k").size(), 0xFFFFu - 9);
  ASSERT_TRUE(p.Load(text_of(0x10000), false));
  EXPECT_EQ(p.Lookup("[S]", "k"), "");
  // An empty text fails to load and leaves the profile unloaded, even though this object loaded
  // successfully just before.
  EXPECT_FALSE(p.Load("", false));
  EXPECT_FALSE(p.IsLoaded());
}

TEST(CInteractionProfile, EveryCutOfTheText) {
  const std::string text = "[Miscellaneous]\r\nVersion=\"412\"\r\n[modules]\r\nAntivirus=1\r\n";
  // Loads every prefix, from empty to whole. A key must count only once its own CR LF lies inside
  // the prefix. The quoted "412" shows that quotes are stripped before the version is split,
  // giving major 4.
  for (size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    CInteractionProfile p;
    p.Load(Scramble(text.substr(0, n)), true);
    const std::string seen = text.substr(0, n);
    EXPECT_EQ(p.IsModuleEnabled("Antivirus"), seen.find("Antivirus=1\r\n") != std::string::npos);
    int major = 0, minor = 0;
    p.GetVersion(major, minor);
    EXPECT_EQ(major, seen.find("\"412\"\r\n") != std::string::npos ? 4 : 0);
  }
}

// Files written by hand or by tools keep LF line ends; the service's have CR LF. Both
// read alike, mixed too.
TEST(CInteractionProfile, LineEnds) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The last case adds empty and blank lines of both kinds and padding around key and value; none
  // of these may add a key or change a value.
  const Case cases[] = {
      {"CR LF", "[legacy]\r\nPort=3128\r\n[modules]\r\nAdBlock=0\r\nProtection=1\r\n"},
      {"LF", "[legacy]\nPort=3128\n[modules]\nAdBlock=0\nProtection=1\n"},
      {"mixed", "[legacy]\r\nPort=3128\n[modules]\nAdBlock=0\r\nProtection=1\n"},
      {"empty lines of both kinds", "\n\r\n[modules]\r\n\n  \r\nAdBlock = 0 \nProtection=1\r\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scrambled : {false, true}) {
      CInteractionProfile p;
      ASSERT_TRUE(p.Load(scrambled ? Scramble(c.text) : std::string(c.text), scrambled));
      EXPECT_EQ(p.Lookup("[modules]", "AdBlock"), "0");
      EXPECT_EQ(p.Lookup("[modules]", "Protection"), "1");
      EXPECT_FALSE(p.IsModuleEnabled("AdBlock"));
      EXPECT_TRUE(p.IsModuleEnabled("Protection"));
      std::list<std::string> keys;
      // The section still has only two keys, and no key keeps a CR left over from the line end it
      // was cut from.
      EXPECT_EQ(p.GetSectionKeys("[modules]", keys), 2);
      for (const auto& k : keys) EXPECT_EQ(k.find('\r'), std::string::npos) << k;
    }
  }
  CInteractionProfile p;
  ASSERT_TRUE(p.Load("[modules]\nAdBlock=1\nProtection=1", false));
  EXPECT_EQ(p.Lookup("[modules]", "Protection"), "");  // a last line without its line end
}

// The C library's reading, without its undefined overflow: values out of range saturate.
TEST(CInteractionProfile, IntegersOfEveryLength) {
  struct Case {
    const char* text;
    long want;
    int as_int;  // what the typed questions answer
  };
  const Case cases[] = {
      {"", 0, 0},
      {"  +42x", 42, 42},
      {"-7", -7, -7},
      {"2147483648", 2147483648L, INT_MAX},
      {"-2147483649", -2147483649L, INT_MIN},
      {"9223372036854775807", LONG_MAX, INT_MAX},
      {"9223372036854775808", LONG_MAX, INT_MAX},
      {"-9223372036854775808", LONG_MIN, INT_MIN},
      {"-9223372036854775809", LONG_MIN, INT_MIN},
      {"18446744073709551615", LONG_MAX, INT_MAX},
      {"00000000000000000000000000000000000018", 18, 18},
      {"99999999999999999999999999999999999999", LONG_MAX, INT_MAX},
      {"-99999999999999999999999999999999999999", LONG_MIN, INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ReadInteger answers as a long, and GetDFrequency clamps that long to int, so 2147483648
    // gives INT_MAX. Leading zeros do not count toward overflow, so the long run of zeros before
    // 18 still reads as 18.
    EXPECT_EQ(CInteractionProfile::ReadInteger(c.text), c.want);
    CInteractionProfile p;
    // Line ends here are LF only, which Load reads as it reads CR LF.
    ASSERT_TRUE(p.Load(std::string("[Interaction]\nDFrequency=") + c.text + "\n", false));
    EXPECT_EQ(p.GetDFrequency(), c.as_int);
  }
}

TEST(CInteractionProfile, LoadFromFile) {
  kvtest::TempDir dir;
  const auto file = dir.path() / "Cfg.cfg";
  CInteractionProfile p;
  // With no file, LoadFromFile fails and no Stamp is recorded.
  EXPECT_FALSE(p.LoadFromFile(file));
  EXPECT_FALSE(p.Stamp().has_value());
  std::ofstream(file, std::ios::binary) << Scramble("[modules]\r\nAntiSpyware=1\r\n");
  EXPECT_TRUE(p.LoadFromFile(file));
  EXPECT_TRUE(p.Stamp().has_value());
  EXPECT_TRUE(p.IsModuleEnabled("AntiSpyware"));
  // Replaced within one tick of the file system's clock (same time, same size): another
  // version of the file all the same.
  const auto before = p.Stamp();
  const auto beside = dir.path() / "cfgex.new";
  std::ofstream(beside, std::ios::binary) << Scramble("[modules]\r\nAntiSpyware=0\r\n");
  // The new file gets the recorded time and has the same byte count before it is renamed over the
  // old one. Only what else StampOf records tells the two apart, and LoadFromFile must still read
  // the new content.
  std::filesystem::last_write_time(beside, before->time);
  std::filesystem::rename(beside, file);
  EXPECT_EQ(CInteractionProfile::StampOf(file)->time, before->time);
  EXPECT_NE(CInteractionProfile::StampOf(file), before);
  EXPECT_TRUE(p.LoadFromFile(file));
  EXPECT_FALSE(p.IsModuleEnabled("AntiSpyware"));
}

}  // namespace
}  // namespace kv

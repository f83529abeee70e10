/*
 * Checks how CfgFile parses a sectioned key=value text: which lines count, how sections, keys,
 * quotes and line ends are read, what a new Parse clears, and where long input is cut. Most cases
 * run twice, once as given and once with every byte nibble-swapped and Parse's third argument
 * true, so both forms must give the same value. Values are read after Parse through GetMenuUrl or
 * through Get, which takes the section name with its brackets.
 */
#include <gtest/gtest.h>

#include <string>

#include "KvrlnBrsrCtrl/CfgFile.h"
#include "common/SwapNibbles.h"

namespace {

using kv::addin::CfgFile;

// Takes the string by value and swaps the nibbles of the copy in place, giving the swapped form
// that Parse reads when its third argument is true.
std::string Swapped(std::string s) {
  kv::SwapNibbles(s.data(), s.size());
  return s;
}

TEST(CfgFileTest, MenuUrlTable) {
  struct Row {
    const char* what;
    std::string text;
    std::string url;
  };
  // Each url is what GetMenuUrl must return, and an empty one means nothing was read. The
  // zero-byte row passes its length explicitly so the string keeps the zero and the text after it,
  // which a plain char pointer would lose at the zero.
  const Row rows[] = {
      {"plain", "[Interaction]\r\nMenuURL=http://a/\r\n", "http://a/"},
      {"trimmed line and sides", "  [Interaction] \r\n\t MenuURL = http://a/ \r\n", "http://a/"},
      {"last line without its line end dropped", "[Interaction]\r\nMenuURL=http://a/", ""},
      {"LF line ends", "[Interaction]\nMenuURL=http://a/\n", "http://a/"},
      {"CR line ends", "[Interaction]\rMenuURL=http://a/\r", "http://a/"},
      {"mixed line ends", "[Other]\r\nX=1\n[Interaction]\rMenuURL=http://a/\n", "http://a/"},
      {"CR inside a line ends it", "[Interaction]\r\nMenuURL=http://a/\rpath\r\n", "http://a/"},
      {"LF inside quotes ends the line", "[Interaction]\r\nMenuURL=\"http://a/\nb\"\r\n", "\"http://a/"},
      {"blank lines of every kind", "\r\r\n\n[Interaction]\n\r\n\rMenuURL=http://a/\r", "http://a/"},
      {"last line without LF dropped", "[Interaction]\nMenuURL=http://a/", ""},
      {"lines before the first section ignored", "MenuURL=http://x/\r\n[Interaction]\r\n", ""},
      {"section names keep case", "[interaction]\r\nMenuURL=http://a/\r\n", ""},
      {"key names keep case", "[Interaction]\r\nmenuurl=http://a/\r\n", ""},
      {"other section", "[Other]\r\nMenuURL=http://a/\r\n[Interaction]\r\nX=1\r\n", ""},
      {"one quote kept", "[Interaction]\r\nMenuURL=\"http://a/\r\n", "\"http://a/"},
      {"two quotes: text between", "[Interaction]\r\nMenuURL= \"http://a/\" \r\n", "http://a/"},
      {"three quotes: first to last", "[Interaction]\r\nMenuURL=\"a\"b\"\r\n", "a\"b"},
      {"empty quotes", "[Interaction]\r\nMenuURL=\"\"\r\n", ""},
      {"later value wins", "[Interaction]\r\nMenuURL=http://a/\r\nMenuURL=http://b/\r\n", "http://b/"},
      {"line without '='", "[Interaction]\r\nMenuURL\r\n", ""},
      {"text ends at a zero byte", std::string("[Interaction]\r\n\0MenuURL=http://a/\r\n", 34), ""},
  };
  for (const Row& row : rows) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (swap ? " (swapped)" : ""));
      const std::string text = swap ? Swapped(row.text) : row.text;
      // A new CfgFile for each run, so nothing read in an earlier run can make a case pass.
      CfgFile cfg;
      cfg.Parse(text.data(), text.size(), swap);
      EXPECT_EQ(cfg.GetMenuUrl(), row.url);
    }
  }
}

// Parse replaces everything held before: after an empty text, both the menu URL and the other keys
// read back empty.
TEST(CfgFileTest, ParseEmptiesTheMapAndOtherKeysAreRead) {
  CfgFile cfg;
  const std::string a = "[Interaction]\r\nMenuURL=http://a/\r\n[Net]\r\nPort=6198\r\n";
  cfg.Parse(a.data(), a.size(), false);
  EXPECT_EQ(cfg.Get("[Net]", "Port"), "6198");
  EXPECT_EQ(cfg.Get("[Net]", "Missing"), "");
  cfg.Parse("", 0, false);
  EXPECT_EQ(cfg.GetMenuUrl(), "");
  EXPECT_EQ(cfg.Get("[Net]", "Port"), "");
  // A null pointer with a nonzero length, swapped or not, must leave no value.
  cfg.Parse(nullptr, 10, true);
  EXPECT_EQ(cfg.GetMenuUrl(), "");
}

// A text cut at any byte never yields a shortened value: a line counts only with its line
// end (the CR of a CR LF already ends it).
TEST(CfgFileTest, CutAtEveryByte) {
  const std::string text = "x=1\r\n[Interaction]\r\n  MenuURL = \"http://a.example/p\" \r\nOther=2\r\n";
  // find gives the index of the CR that ends the MenuURL line, and +1 makes lineEnd the first cut
  // length that includes it. The value must appear from that cut on, and never in part before it.
  const size_t lineEnd = text.find("\r\nOther") + 1;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (swap ? " swapped" : ""));
      const std::string part = swap ? Swapped(text.substr(0, cut)) : text.substr(0, cut);
      CfgFile cfg;
      cfg.Parse(part.data(), part.size(), swap);
      EXPECT_EQ(cfg.GetMenuUrl(), cut >= lineEnd ? "http://a.example/p" : "");
      // The Other line's own CR is the next-to-last byte, so Other needs every byte except the
      // final LF.
      EXPECT_EQ(cfg.Get("[Interaction]", "Other"), cut >= text.size() - 1 ? "2" : "");
    }
  }
}

// Above 65535 bytes only the first 65534 are kept: a line ending exactly at the end of a
// 65535-byte text is read, the same line in a 65536-byte text loses its line end.
TEST(CfgFileTest, LengthLimit) {
  const std::string head = "[Interaction]\r\n";
  const std::string line = "MenuURL=http://a/\r\n";
  for (size_t length : {size_t{65534}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(length);
    // After the resize, the trailing CR LF is gone and the spaces run straight into line, so the
    // key line is spaces plus MenuURL. Trimming reduces it to MenuURL, and its LF is the last byte
    // of the text. At 65535 that byte is kept; at 65536 only 65534 bytes remain, so the CR at
    // index 65534 is cut and the line has no end.
    std::string text = head + std::string(length - head.size() - line.size(), ' ') + "\r\n";
    text.resize(length - line.size());
    text += line;
    ASSERT_EQ(text.size(), length);
    CfgFile cfg;
    cfg.Parse(text.data(), text.size(), false);
    EXPECT_EQ(cfg.GetMenuUrl(), length <= 65535 ? "http://a/" : "");
  }
  // The kept 65534 bytes: a line ending at byte 65534 is still read in a longer text.
  std::string text = head + std::string(65534 - head.size() - line.size(), ' ');
  // Here the line's LF is byte 65534 itself, exactly at the edge of what is kept.
  text += line;
  ASSERT_EQ(text.size(), 65534u);
  // The 1000 extra bytes lie past the cut, so the kept part is exactly the text built above.
  text += std::string(1000, 'x');
  CfgFile cfg;
  cfg.Parse(text.data(), text.size(), false);
  EXPECT_EQ(cfg.GetMenuUrl(), "http://a/");
}

}  // namespace

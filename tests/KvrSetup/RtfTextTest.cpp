/*
 * Tests RtfText::ToText, which turns RTF into UTF-8 plain text. A table of small inputs checks
 * groups, destinations, escapes and Unicode. Further tests check the caps on nesting and input
 * size, feed every prefix of a real licence file, and compare the word sequence with unrtf's
 * output when that tool is installed.
 */
#include "KvrSetup/RtfText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kv {
namespace {

TEST(RtfText, Cases) {
  struct Case {
    const char* name;
    std::string_view rtf;
    std::string_view text;
  };
  const Case cases[] = {
      {"plain paragraphs", "{\\rtf1 Hello\\par World\\par}", "Hello\nWorld\n"},
      {"tables left out", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}Text}", "Text"},
      {"ignorable destinations", "{\\rtf1{\\*\\generator X;}A{\\*\\unknown B}C}", "AC"},
      {"hex escapes in cp1252", "{\\rtf1 caf\\'e9 \\'93q\\'94}", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"unicode and its substitute", "{\\rtf1 \\u8364?x\\uc2\\u233ab.}", "\xE2\x82\xAC" "x\xC3\xA9."},
      {"negative unicode", "{\\rtf1 \\u-3913?}", "\xEF\x82\xB7"},
      {"escaped symbols", "{\\rtf1 \\{a\\}\\\\b}", "{a}\\b"},
      {"tab and line", "{\\rtf1 a\\tab b\\line c}", "a\tb\nc"},
      {"symbol words", "{\\rtf1 \\ldblquote a\\rdblquote\\emdash b}", "\xE2\x80\x9C" "a\xE2\x80\x9D\xE2\x80\x94" "b"},
      {"line ends in the source are not text", "{\\rtf1 a\r\nb}", "ab"},
      {"unbalanced closing braces", "}}}{\\rtf1 x}}}", "x"},
      {"truncated escape", "{\\rtf1 x\\'e", "x"},
      {"lone backslash at the end", "x\\", "x"},
      {"a control word with a long number", "{\\rtf1\\fs999999999999999999 y}", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RtfText::ToText(c.rtf), c.text);
  }
}

// 100000 unclosed braces give no text, while ten-deep nesting keeps its text; one byte over
// kMaxInputBytes also gives empty output.
TEST(RtfText, DeepNestingAndSizeCap) {
  std::string deep(100000, '{');
  deep += "x";
  EXPECT_EQ(RtfText::ToText(deep), "");
  std::string shallow = std::string(10, '{') + "x" + std::string(10, '}');
  EXPECT_EQ(RtfText::ToText(shallow), "x");
  EXPECT_EQ(RtfText::ToText(std::string(RtfText::kMaxInputBytes + 1, 'a')), "");
}

TEST(RtfText, EveryTruncationIsSafe) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/data/setup/licence.rtf", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string rtf = ss.str();
  ASSERT_FALSE(rtf.empty());
  // Every prefix from length 0 to the full size is converted and the result discarded; the test
  // passes only if none of them crashes.
  for (size_t i = 0; i <= rtf.size(); ++i) (void)RtfText::ToText(std::string_view(rtf).substr(0, i));
}

// Words of a text, blanks and line ends of any kind alike.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(RtfText, AgreesWithUnrtf) {
  // ASCII only: unrtf's text output writes Latin-1 and no Unicode.
  const std::string fixture = std::string(KV_SOURCE_DIR) + "/tests/data/setup/licence-ascii.rtf";
  // An empty result, whether from a failed popen or from no output at all, skips the test below.
  FILE* p = ::popen(("unrtf --text --quiet '" + fixture + "' 2>/dev/null").c_str(), "r");
  std::string theirs;
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) theirs.append(buf, n);
    ::pclose(p);
  }
  if (theirs.empty()) GTEST_SKIP() << "unrtf is not installed";
  // unrtf heads its text with "###" comment lines and a rule of dashes.
  std::string body;
  std::istringstream lines(theirs);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("###", 0) == 0 || line.rfind("-----", 0) == 0) continue;
    body += line + "\n";
  }
  std::ifstream in(fixture, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Comparing word sequences makes line wrapping and blank lines irrelevant, so only the text
  // itself must agree.
  EXPECT_EQ(Words(RtfText::ToText(ss.str())), Words(body));
}

}  // namespace
}  // namespace kv

/*
 * Tests SplitString, which appends to out the pieces of text between whole occurrences of a
 * separator string or character. Empty pieces are dropped unless keep_empty is set.
 */
#include "common/SplitString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitString, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view separator;
    bool keep_empty;
    Pieces want;
  };
  // Matches are found left to right without overlap, so aaaa with aa gives the empty pieces
  // before, between and after two matches. An empty separator, or one longer than the text, never
  // matches, and the text comes back whole.
  const Case cases[] = {
      {"no separator in text", "abc", ";", false, {"abc"}},
      {"one-character separator", "a;b;c", ";", false, {"a", "b", "c"}},
      {"two in a row, keep empty", "a;;b", ";", true, {"a", "", "b"}},
      {"two in a row, drop empty", "a;;b", ";", false, {"a", "b"}},
      {"empty text, keep empty", "", ";", true, {""}},
      {"empty text, drop empty", "", ";", false, {}},
      {"leading and trailing, keep", ";a;", ";", true, {"", "a", ""}},
      {"leading and trailing, drop", ";a;", ";", false, {"a"}},
      {"only separators, keep", ";;", ";", true, {"", "", ""}},
      {"text separator", "name|value||\r\nnext|v2||\r\n", "||\r\n", true, {"name|value", "next|v2", ""}},
      {"text separator, drop", "name|value||\r\nnext|v2||\r\n", "||\r\n", false, {"name|value", "next|v2"}},
      {"overlapping separator text", "aaaa", "aa", true, {"", "", ""}},
      {"separator longer than text", "ab", "abc", true, {"ab"}},
      {"empty separator occurs nowhere", "a;b", "", true, {"a;b"}},
      {"NUL bytes are text", std::string_view("a\0b;c", 5), ";", false, {std::string("a\0b", 3), "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces out;
    SplitString(c.text, c.separator, out, c.keep_empty);
    EXPECT_EQ(out, c.want);
  }
}

// out is not cleared first, and a single char works as the separator.
TEST(SplitString, AppendsToWhatIsThereAndTakesACharacter) {
  Pieces out = {"first"};
  SplitString("x,y", ',', out, false);
  EXPECT_EQ(out, (Pieces{"first", "x", "y"}));
}

}  // namespace
}  // namespace kv

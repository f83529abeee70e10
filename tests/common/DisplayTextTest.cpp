// Outside text as the user reads it: control and direction characters and bytes that
// are not UTF-8 become U+FFFD; a text the product made keeps its line breaks and tabs;
// a long name keeps its start and its end.
#include "common/DisplayText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// These are the bytes that each replaced character or byte turns into in the expected outputs
// below.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(DisplayText, NeutralTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string outside;  // NeutralOutsideText
    std::string display;  // NeutralDisplayText
  };
  // NeutralOutsideText also replaces line breaks and tabs, while NeutralDisplayText keeps them but
  // still replaces a carriage return. Each byte that is not valid UTF-8 is replaced one for one:
  // the 2-byte overlong form gives two replacements, the 3-byte surrogate three, and the cut
  // sequence two. An ASCII byte after a bad lead byte is kept, as "(" shows.
  const Case cases[] = {
      {"plain ASCII stays", "eicar.com", "eicar.com", "eicar.com"},
      {"markup is text", "<a href='x'>y</a>", "<a href='x'>y</a>", "<a href='x'>y</a>"},
      {"letters above ASCII stay", "\xC3\xA9t\xC3\xA9.doc \xE6\x96\x87", "\xC3\xA9t\xC3\xA9.doc \xE6\x96\x87",
       "\xC3\xA9t\xC3\xA9.doc \xE6\x96\x87"},
      {"line break and tab", "a\nb\tc", "a" + kFffd + "b" + kFffd + "c", "a\nb\tc"},
      {"carriage return", "a\r\nb", "a" + kFffd + kFffd + "b", "a" + kFffd + "\nb"},
      {"escape sequence", "a\x1b[31mRED", "a" + kFffd + "[31mRED", "a" + kFffd + "[31mRED"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a" + kFffd + "b" + kFffd, "a" + kFffd + "b" + kFffd},
      {"C1 control (U+0085)", "a\xC2\x85" "b", "a" + kFffd + "b", "a" + kFffd + "b"},
      {"right-to-left override", "abc\xE2\x80\xAEgnp.exe", "abc" + kFffd + "gnp.exe", "abc" + kFffd + "gnp.exe"},
      {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       kFffd + "x" + kFffd + kFffd + kFffd, kFffd + "x" + kFffd + kFffd + kFffd},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a" + kFffd + "b" + kFffd,
       "a" + kFffd + "b" + kFffd},
      {"not UTF-8", "a\xFF\xC3(", "a" + kFffd + kFffd + "(", "a" + kFffd + kFffd + "("},
      {"overlong form", "\xC0\xAF", kFffd + kFffd, kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"cut sequence at the end", "ab\xE2\x80", "ab" + kFffd + kFffd, "ab" + kFffd + kFffd},
      {"four-byte letter stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::NeutralOutsideText(c.in), c.outside);
    EXPECT_EQ(kv::NeutralDisplayText(c.in), c.display);
  }
}

TEST(DisplayText, ElideMiddle) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string out;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  // The limit counts characters, and the ellipsis is one of them. A limit of 10 keeps 5 characters
  // from the start and 4 from the end, and a limit of 3 keeps one on each side. A limit of 1
  // leaves only the ellipsis, and 0 leaves nothing.
  const Case cases[] = {
      {"short stays", "eicar.com", 20, "eicar.com"},
      {"exactly the limit", "abcdefghij", 10, "abcdefghij"},
      {"start and end kept", std::string(5000, 'L') + ".com", 10, "LLLLL" + ellipsis + ".com"},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9" + ellipsis + "\xC3\xA9"},
      {"one character", "abc", 1, ellipsis},
      {"none", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::ElideMiddle(c.in, c.max), c.out);
  }
}

}  // namespace

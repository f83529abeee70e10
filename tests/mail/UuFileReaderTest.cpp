// Files in uuencode inside a text: found wherever they stand, in order, decoded by each
// line's count; read whole only when every decoder would read the same file; where
// lines and counts disagree, the bytes a decoder that reads the line's length gets.
#include "UuFileReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CMimeCode.h"

namespace {

// uuencode(1)'s form of `data` (zero as '`'), with `eol` line ends.
std::string Encoded(const std::string& data, const std::string& name = "f.bin", const std::string& eol = "\r\n") {
  CMimeCodeUu coder;
  coder.SetFileHeader("644", name);
  coder.SetInput(data);
  coder.SetLfLineEnds(eol == "\n");
  std::string out;
  coder.Encode(out);
  return out;
}

struct Want {
  std::string name;
  std::string data;
  bool whole;
  std::string lenient;
};

std::vector<Want> Read(const std::string& text) {
  std::vector<Want> got;
  UuFileReader reader(text);
  UuFile f;
  size_t last_end = 0;
  while (reader.Next(f)) {
    EXPECT_LE(last_end, f.start);
    EXPECT_LT(f.start, f.end);
    EXPECT_LE(f.end, text.size());
    EXPECT_EQ(text.compare(f.start, 5, "begin"), 0);
    last_end = f.end;
    got.push_back({f.name, f.data, f.whole, f.lenient});
  }
  return got;
}

TEST(UuFileReader, FilesInTexts) {
  const std::string file(100, 'x');
  // 57 bytes: two data lines.
  const std::string bytes = std::string("\x01\x02\xFF\x00 abc", 8) + "defghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOP";
  // The first data line of `data` (45 bytes) with its count set to 10.
  auto shortCount = [&](const std::string& data) {
    std::string e = Encoded(data);
    e[e.find("\r\n") + 2] = static_cast<char>(32 + 10);
    return e;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"a file alone", Encoded(file), {{"f.bin", file, true, ""}}},
      {"in a text", "Hello,\r\nthe file:\r\n\r\n" + Encoded(bytes) + "\r\nBye.\r\n", {{"f.bin", bytes, true, ""}}},
      {"LF line ends", "text\n" + Encoded(bytes, "f.bin", "\n"), {{"f.bin", bytes, true, ""}}},
      {"two files", Encoded("one", "a.txt") + "between\r\n" + Encoded("two", "b.com"),
       {{"a.txt", "one", true, ""}, {"b.com", "two", true, ""}}},
      {"mode of four digits, blanks and tabs, a name with blanks", "begin\t 0644  my file.com \r\n#86)C\r\n`\r\nend\r\n",
       {{"my file.com", "abc", true, ""}}},
      {"no name", "begin 644\r\n#86)C\r\n`\r\nend\r\n", {{"", "abc", true, ""}}},
      {"zero line as a blank, padding after the line", "begin 644 z\r\n#86)C``\r\n \r\nend \r\n", {{"z", "abc", true, ""}}},
      {"no end line", "begin 644 n\r\n#86)C\r\n", {{"n", "abc", false, ""}}},
      {"a new file ends one without end", "begin 644 n\r\n#86)C\r\n" + Encoded("two", "b.com"),
       {{"n", "abc", false, ""}, {"b.com", "two", true, ""}}},
      {"an empty line inside", "begin 644 e\r\n#86)C\r\n\r\n#86)C\r\nend\r\n", {{"e", "abcabc", false, ""}}},
      {"a line shorter than its count", "begin 644 s\r\n&86)C\r\nend\r\n", {{"s", "abc", false, ""}}},
      {"a character outside the alphabet", "begin 644 o\r\n#86)c\r\nend\r\n", {{"o", "abC", false, ""}}},
      {"a count that says less than the line carries", shortCount(bytes),
       {{"f.bin", bytes.substr(0, 10) + bytes.substr(45), false, bytes}}},
      {"words that are no begin line", "beginning 644 x\r\nbegin abc x\r\nbegin 6448 x\r\n begin 644 x\r\n", {}},
      {"no file", "Hello.\r\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Read(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].data, c.want[i].data);
      EXPECT_EQ(got[i].whole, c.want[i].whole);
      EXPECT_EQ(got[i].lenient, c.want[i].lenient);
    }
  }
}

// A block cut out at the reader's offsets leaves the text around it as it was.
TEST(UuFileReader, OffsetsCoverTheBlock) {
  const std::string before = "before\r\n", after = "after\r\n";
  const std::string text = before + Encoded("data") + after;
  UuFileReader reader(text);
  UuFile f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(text.substr(0, f.start), before);
  EXPECT_EQ(text.substr(f.end), after);
  EXPECT_FALSE(reader.Next(f));
}

}  // namespace

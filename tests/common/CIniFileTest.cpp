/*
 * Tests CIniFile's text functions and its file wrapper. WriteText rewrites a profile text for one
 * section and key, GetTextString and the section helpers read it, and AppendText adds a key even
 * when equal keys exist. Section and key names match regardless of case, blanks around names and
 * values are trimmed, and CRLF input comes back with LF only. The file form returns defaults for a
 * missing file and refuses both reading and writing past kMaxFileBytes.
 */
#include "common/CIniFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace {

using kv::CIniFile;

struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

// A null value deletes the key and a null key deletes the whole section. A new key goes after the
// section's last key line, before blank lines, and a new section follows one blank line. The
// existing section line keeps its spelling, while a replaced key takes the spelling passed in.
// Comments and loose lines are kept, and only the first of repeated sections is changed.
const WriteCase kWrites[] = {
    {"new file", "", "rename", "NUL", "/a", "[rename]\nNUL=/a\n"},
    {"replace, other case", "[Rename]\nnul = /old\n", "RENAME", "NUL", "/new", "[Rename]\nNUL=/new\n"},
    {"new key at end of section, before blank lines",
     "[a]\nx=1\n\n[b]\ny=2\n", "a", "z", "3", "[a]\nx=1\nz=3\n\n[b]\ny=2\n"},
    {"new section appended", "[a]\nx=1\n", "b", "k", "v", "[a]\nx=1\n\n[b]\nk=v\n"},
    {"null value deletes the key", "[a]\nx=1\ny=2\n", "a", "x", nullptr, "[a]\ny=2\n"},
    {"null key deletes the section", "[a]\nx=1\n[b]\ny=2\n", "a", nullptr, nullptr, "[b]\ny=2\n"},
    {"blanks trimmed", "[ a ]\n  x  =  1  \n", "a", " x ", " 9 ", "[ a ]\nx=9\n"},
    {"comments and loose lines kept", "; head\nloose\n[a]\n;c\nx=1\n", "a", "x", "2",
     "; head\nloose\n[a]\n;c\nx=2\n"},
    {"CRLF read", "[a]\r\nx=1\r\n", "a", "y", "2", "[a]\nx=1\ny=2\n"},
    {"first of repeated sections", "[a]\nx=1\n[a]\nx=2\n", "a", "x", "3", "[a]\nx=3\n[a]\nx=2\n"},
};

TEST(CIniFileTest, WritesFollowProfileRules) {
  for (const auto& c : kWrites) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CIniFile::WriteText(c.before, c.section, c.key, c.value), c.after);
  }
}

TEST(CIniFileTest, ReadsValuesKeysAndSections) {
  // Double and single quotes around a value are removed after trimming; a key before any section
  // is not found under an empty section name.
  const char* text = "k=before\n[S]\nA = \"quoted value\" \nb='x'\nc=5x\n[T]\nA=t\n";
  EXPECT_EQ(CIniFile::GetTextString(text, "s", "a"), "quoted value");
  EXPECT_EQ(CIniFile::GetTextString(text, "S", "B"), "x");
  EXPECT_EQ(CIniFile::GetTextString(text, "T", "a"), "t");
  EXPECT_FALSE(CIniFile::GetTextString(text, "S", "missing"));
  EXPECT_FALSE(CIniFile::GetTextString(text, "", "k"));  // before any section: not found
  // Section names come back in file order with their own spelling.
  EXPECT_EQ(CIniFile::GetTextSectionNames(text), (std::vector<std::string>{"S", "T"}));
}

TEST(CIniFileTest, AppendKeepsEqualKeysInTheirSection) {
  std::string text = "[rename]\nNUL=/a\n[DIRNUL]\n/d=1\n";
  text = CIniFile::AppendText(text, "rename", "NUL", "/b");
  text = CIniFile::AppendText(text, "rename", "NUL", "/c");
  // Each appended line goes after the section's last line, before the next section, and earlier
  // equal keys stay.
  EXPECT_EQ(text, "[rename]\nNUL=/a\nNUL=/b\nNUL=/c\n[DIRNUL]\n/d=1\n");
  EXPECT_EQ(CIniFile::GetTextSectionLines(text, "rename"),
            (std::vector<std::string>{"NUL=/a", "NUL=/b", "NUL=/c"}));
}

TEST(CIniFileTest, FileRoundTripAndLimits) {
  kvtest::TempDir dir("ini");
  CIniFile ini(dir.path() / "w.ini");
  // The file does not exist yet, so the default comes back; the first WriteString creates it.
  EXPECT_EQ(ini.GetInt("a", "n", 7), 7);
  ASSERT_TRUE(ini.WriteString("a", "n", "42"));
  ASSERT_TRUE(ini.WriteString("b", "s", "text"));
  // Reads match the written section and key in other case.
  EXPECT_EQ(ini.GetInt("A", "N", 0), 42);
  EXPECT_EQ(ini.GetString("b", "s", "d"), "text");
  EXPECT_EQ(ini.GetKeys("a"), (std::vector<std::string>{"n"}));

  // A file above the cap is neither read nor replaced.
  std::ofstream(dir.path() / "big.ini") << std::string(CIniFile::kMaxFileBytes + 1, 'x');
  CIniFile big(dir.path() / "big.ini");
  EXPECT_FALSE(big.GetString("a", "b"));
  EXPECT_FALSE(big.WriteString("a", "b", "c"));
  // The unchanged size shows the oversized file was not rewritten.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "big.ini"), CIniFile::kMaxFileBytes + 1);
  // No folder: the write fails cleanly.
  EXPECT_FALSE(CIniFile(dir.path() / "none" / "w.ini").WriteString("a", "b", "c"));
}

}  // namespace

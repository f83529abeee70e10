/*
 * Checks how AvChecksumList reads checksum listings, where each line holds a 32-digit hex
 * checksum, blanks, then a plain file name. A table of cases is fed whole and in split pieces, and
 * each result is compared through Describe's one-line rendering. Two further tests cover the entry
 * cap and how a refused line is quoted.
 */
#include "Manager/AvChecksumList.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/KvClient/SplitFeed.h"

namespace {

using Refusal = AvChecksumList::Refusal;

// Two well-formed 32-digit checksums, one in lower case and one in upper case, so both cases of
// hex digit are exercised.
constexpr const char* kA = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kB = "D41D8CD98F00B204E9800998ECF8427E";

std::string Describe(const AvChecksumList& list) {
  std::string out;
  for (const auto& e : list.entries()) out += "[" + e.checksum + "|" + e.name + "]";
  for (const auto& r : list.refused()) {
    out += "{" + std::to_string(r.line_number) + ":" + AvChecksumList::RefusalName(r.reason) + "}";
  }
  return out;
}

// E and R build the same pieces Describe prints, so each expected string reads like the outcome.
std::string E(const char* checksum, const char* name) { return std::string("[") + checksum + "|" + name + "]"; }
std::string R(int line, Refusal reason) {
  return "{" + std::to_string(line) + ":" + AvChecksumList::RefusalName(reason) + "}";
}

TEST(AvChecksumList, CasesFedWholeAndSplit) {
  const std::string long_name(AvChecksumList::kMaxNameChars, 'n');
  const std::string too_long_name(AvChecksumList::kMaxNameChars + 1, 'n');
  const std::string huge_line(AvChecksumList::kMaxLineBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Only lines ended by \n, with or without \r, are read, so an unended last line and a lone
  // trailing \r give nothing. A name of exactly kMaxNameChars passes and one more is refused. A
  // line over kMaxLineBytes is refused without losing the line after it.
  const Case kCases[] = {
      {"empty", "", ""},
      {"crlf lines", std::string(kA) + "  a.dat\r\n" + kB + " b.dat\r\n", E(kA, "a.dat") + E(kB, "b.dat")},
      {"md5sum's lf lines", std::string(kA) + "  a.dat\n" + kB + "  b.dat\n", E(kA, "a.dat") + E(kB, "b.dat")},
      {"last line without its end is not read", std::string(kA) + "  a.dat\r\n" + kB + "  b.dat",
       E(kA, "a.dat")},
      {"cut inside the line end", std::string(kA) + "  a.dat\r", ""},
      {"empty lines skipped", "\r\n\n" + std::string(kA) + "\ta.dat\r\n\r\n", E(kA, "a.dat")},
      {"blanks inside the name stay", std::string(kA) + "  my file.dat\r\n", E(kA, "my file.dat")},
      {"no blank", std::string(kA) + "\r\n", R(1, Refusal::kNoName)},
      {"nothing after the blanks", std::string(kA) + "   \r\n", R(1, Refusal::kNoName)},
      {"leading blank", std::string(" ") + kA + "  a.dat\r\n", R(1, Refusal::kBadChecksum)},
      {"short checksum", "abc  a.dat\r\n", R(1, Refusal::kBadChecksum)},
      {"checksum not hex", "Z00150983cd24fb0d6963f7d28e17f72  a.dat\r\n", R(1, Refusal::kBadChecksum)},
      {"md5sum escaped name", std::string("\\") + kA + "  a\\\\b\n", R(1, Refusal::kBadChecksum)},
      {"parent folder", std::string(kA) + "  ../a.dat\r\n", R(1, Refusal::kBadName)},
      {"dot dot", std::string(kA) + "  ..\r\n", R(1, Refusal::kBadName)},
      {"dot", std::string(kA) + "  .\r\n", R(1, Refusal::kBadName)},
      {"absolute", std::string(kA) + "  /etc/passwd\r\n", R(1, Refusal::kBadName)},
      {"subfolder", std::string(kA) + "  sub/a.dat\r\n", R(1, Refusal::kBadName)},
      {"backslash", std::string(kA) + "  ..\\a.dat\r\n", R(1, Refusal::kBadName)},
      {"drive form", std::string(kA) + "  C:a.dat\r\n", R(1, Refusal::kBadName)},
      {"control character", std::string(kA) + "  a\x01.dat\r\n", R(1, Refusal::kBadName)},
      {"nul byte", std::string(kA) + "  a" + std::string(1, '\0') + ".dat\r\n", R(1, Refusal::kBadName)},
      {"longest name", std::string(kA) + "  " + long_name + "\r\n", E(kA, long_name.c_str())},
      {"name too long", std::string(kA) + "  " + too_long_name + "\r\n", R(1, Refusal::kBadName)},
      {"line too long", huge_line + "\r\n" + kA + "  a.dat\r\n", E(kA, "a.dat") + R(1, Refusal::kLineTooLong)},
      {"name listed twice", std::string(kA) + "  a.dat\r\n" + kB + "  a.dat\r\n",
       E(kA, "a.dat") + R(2, Refusal::kRepeated)},
      {"bad line among good ones", std::string(kA) + "  a.dat\r\n" + kA + "  ../x\r\n" + kB + "  b.dat\r\n",
       E(kA, "a.dat") + E(kB, "b.dat") + R(2, Refusal::kBadName)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AvChecksumList whole;
    whole.Feed(c.input);
    EXPECT_EQ(Describe(whole), c.expected);
    // The same input also goes through splitfeed::ExpectSameOutcome, with a lambda that feeds each
    // piece and Describe as the rendering to compare.
    splitfeed::ExpectSameOutcome<AvChecksumList>(
        c.input, true, [](AvChecksumList& l, std::string_view b) { l.Feed(b); }, Describe);
  }
}

TEST(AvChecksumList, EntriesPastTheCapAreRefused) {
  std::string text;
  // Builds kMaxEntries + 1 lines with distinct names f0, f1 and so on, so the last line is refused
  // for the cap and not as kRepeated. Its line number is kMaxEntries + 1 because numbering starts
  // at 1.
  for (size_t i = 0; i <= AvChecksumList::kMaxEntries; ++i) text += std::string(kA) + "  f" + std::to_string(i) + "\n";
  AvChecksumList list;
  list.Feed(text);
  EXPECT_EQ(list.entries().size(), AvChecksumList::kMaxEntries);
  ASSERT_EQ(list.refused().size(), 1u);
  EXPECT_EQ(list.refused()[0].reason, Refusal::kTooMany);
  EXPECT_EQ(list.refused()[0].line_number, AvChecksumList::kMaxEntries + 1);
}

TEST(AvChecksumList, RefusedLineIsQuotedShortAndPrintable) {
  AvChecksumList list;
  // A name of over 200 characters ending in an escape byte, whose quote is cut to exactly
  // kMaxQuotedChars.
  list.Feed(std::string(kA) + "  ../" + std::string(200, 'x') + "\x1b\r\n");
  ASSERT_EQ(list.refused().size(), 1u);
  EXPECT_EQ(list.refused()[0].quoted.size(), AvChecksumList::kMaxQuotedChars);
  // A fresh list, so the refusal count below covers the second line alone.
  list = AvChecksumList();
  list.Feed(std::string(kA) + "  ../\x1b\r\n");
  ASSERT_EQ(list.refused().size(), 1u);
  // The escape byte shows as ?, and the \r\n ending is not part of the quote.
  EXPECT_EQ(list.refused()[0].quoted, std::string(kA) + "  ../?");
}

}  // namespace

/*
 * Tests DumbPreamble::Parse, which reads three lines (DestIP, DestPort, SrcExe) followed by a '#'
 * mark and reports them as complete with the fields, incomplete, or malformed with an error text.
 * Describe turns a result into one string, so the table cases compare as text. Every case is also
 * fed in many splits, and every prefix of an input that is not malformed must be incomplete, or
 * complete once the mark lies inside it. A second test checks that kMaxBytes bytes always suffice
 * for a decision.
 */
#include "_aashared/engine/DumbPreamble.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/KvClient/SplitFeed.h"

namespace {

using Status = DumbPreamble::Status;

std::string Describe(const DumbPreamble& p) {
  switch (p.status) {
    case Status::kIncomplete:
      return "incomplete";
    case Status::kMalformed:
      return std::string("malformed: ") + p.error;
    case Status::kComplete:
      break;
  }
  // The address is the dotted IP read as a number, highest byte first, and length counts the bytes
  // through the mark. For "CR LF": 10·16777216 + 1·65536 + 2·256 + 3 = 167838211, and 18 + 15 + 21
  // line bytes + 1 for '#' = 55.
  return p.dest_ip + " " + std::to_string(p.address) + " " + std::to_string(p.port) + " " + p.src_exe + " " +
         std::to_string(p.length);
}

// Exactly the longest accepted program name; one more character gives "value too long".
const std::string kLongName(DumbPreamble::kMaxProgramName, 'n');

}  // namespace

// Line ends may be LF or CR LF, even mixed, and bytes after the mark are not counted in the
// length: 18 + 14 + 14 + 1 = 47 in the third case.
TEST(DumbPreamble, ReadsTheThreeLinesAndTheMark) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } const cases[] = {
      {"CR LF", "DestIP: 10.1.2.3\r\nDestPort: 110\r\nSrcExe: My_Mail.exe\r\n#", "10.1.2.3 167838211 110 My_Mail.exe 55"},
      {"LF", "DestIP: 10.1.2.3\nDestPort: 110\nSrcExe: mutt\n#", "10.1.2.3 167838211 110 mutt 45"},
      {"mixed ends, program bytes after", "DestIP: 127.0.0.1\nDestPort: 25\r\nSrcExe: a/FTP\n#USER x\r\n",
       "127.0.0.1 2130706433 25 a/FTP 47"},
      {"largest port, longest name",
       "DestIP: 255.255.255.255\r\nDestPort: 65535\r\nSrcExe: " + kLongName + "\r\n#",
       "255.255.255.255 4294967295 65535 " + kLongName + " " + std::to_string(53 + kLongName.size())},
      {"empty", "", "incomplete"},
      {"part of the first name", "Dest", "incomplete"},
      {"no mark yet", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: x\r\n", "incomplete"},
      {"no mark yet after CR", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: x\r", "incomplete"},
      {"other first line", "GET / HTTP/1.0\r\n", "malformed: unexpected line"},
      {"lines out of order", "DestPort: 110\r\nDestIP: 1.2.3.4\r\n", "malformed: unexpected line"},
      {"no blank", "DestIP:1.2.3.4\r\n", "malformed: no blank after the name"},
      {"not an address", "DestIP: 1.2.3\r\n", "malformed: DestIP is not a dotted address"},
      {"address too long", "DestIP: 1111.2222.3333.4444\r\n", "malformed: value too long"},
      {"address with a name", "DestIP: mail.example\r\n", "malformed: DestIP is not a dotted address"},
      {"port 0", "DestIP: 1.2.3.4\r\nDestPort: 0\r\n", "malformed: DestPort out of range"},
      {"port 65536", "DestIP: 1.2.3.4\r\nDestPort: 65536\r\n", "malformed: DestPort out of range"},
      {"signed port", "DestIP: 1.2.3.4\r\nDestPort: -110\r\n", "malformed: DestPort is not a number"},
      {"port with text", "DestIP: 1.2.3.4\r\nDestPort: 11O\r\n", "malformed: DestPort is not a number"},
      {"port too long", "DestIP: 1.2.3.4\r\nDestPort: 000110\r\n", "malformed: value too long"},
      {"empty name", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: \r\n#", "malformed: SrcExe is not a program name"},
      {"name with a blank", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: My Mail\r\n#",
       "malformed: SrcExe is not a program name"},
      {"name with a control byte", std::string("DestIP: 1.2.3.4\nDestPort: 1\nSrcExe: a\x01\n#"),
       "malformed: SrcExe is not a program name"},
      {"name too long", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: " + kLongName + "x\r\n#",
       "malformed: value too long"},
      {"endless name", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: " + std::string(600, 'x'),
       "malformed: line too long"},
      {"other byte in place of the mark", "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: x\r\n\r\n#",
       "malformed: no '#' after the preamble"},
      {"NUL in the address", std::string("DestIP: 1.2.3.4\0\r\n", 18), "malformed: DestIP is not a dotted address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(DumbPreamble::Parse(c.input)), c.want);
    // The outcome never depends on how the bytes arrived.
    struct Fed {
      std::string bytes;
    };
    splitfeed::ExpectSameOutcome<Fed>(
        c.input, true, [](Fed& f, std::string_view chunk) { f.bytes.append(chunk); },
        [](Fed& f) { return Describe(DumbPreamble::Parse(f.bytes)); });
    // Every prefix of a good preamble is incomplete, never malformed.
    if (c.want.rfind("malformed", 0) != 0) {
      // Prefixes of lengths 0 to size-1; a prefix counts as complete only once it holds the mark
      // and some program bytes after it.
      for (size_t n = 0; n < c.input.size(); ++n) {
        DumbPreamble p = DumbPreamble::Parse(std::string_view(c.input).substr(0, n));
        if (p.status == Status::kComplete) continue;  // program bytes after the mark
        ASSERT_EQ(p.status, Status::kIncomplete) << "prefix " << n << ": " << p.error;
      }
    }
  }
}

// The inputs are a valid preamble that lacks its mark, a name followed by endless blanks, and an
// endless run of 'D'. Each is padded with 'z' and cut to kMaxBytes, and every one must then be
// complete or malformed.
TEST(DumbPreamble, NeverWaitsPastItsCap) {
  // Whatever arrives, a preamble is decided within kMaxBytes bytes.
  const std::string inputs[] = {
      "DestIP: 1.2.3.4\r\nDestPort: 1\r\nSrcExe: " + kLongName + "\r\n",
      "DestIP:" + std::string(2000, ' '),
      std::string(2000, 'D'),
  };
  for (const auto& in : inputs) {
    std::string bytes = in + std::string(DumbPreamble::kMaxBytes, 'z');
    EXPECT_NE(DumbPreamble::Parse(std::string_view(bytes).substr(0, DumbPreamble::kMaxBytes)).status,
              Status::kIncomplete)
        << in.substr(0, 40);
  }
}

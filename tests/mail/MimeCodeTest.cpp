/*
 * Tests the base64, quoted-printable and uuencode transfer coders and the header-field coders. It
 * mostly compares their output with outside peers: a Python helper run through mimepeer::PeerRows,
 * and the coreutils base64 tool. The helpers at the top wrap each coder in the same sequence: set
 * the input, configure, then encode or decode into a string. Most helpers also check the coder's
 * own length estimate against the real output size. Tests that need Python skip when it is
 * missing, and where a test also has its own checks it runs them before the skip.
 */
#include "CMimeCode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CFieldCode.h"
#include "CMimeDecoder.h"
#include "CMimeEncodedWord.h"
#include "CMimeRegistry.h"
#include "MimePeer.h"
#include "tests/KvClient/SplitFeed.h"
#include "tests/support/TestSupport.h"

namespace {

// A fresh coder per call keeps state from leaking between cases. GetDecodeLength must never be
// below the bytes actually produced, so a buffer sized from it always suffices.
std::string Base64Decode(std::string_view in) {
  CMimeCodeBase64 c;
  c.SetInput(in);
  std::string out;
  c.Decode(out);
  EXPECT_LE(out.size(), c.GetDecodeLength());
  return out;
}

// Passing lines as false yields one unbroken run, which the decode test cuts into lines by hand.
// Setting lf replaces the default CR LF line ends with LF, as the coreutils comparison shows.
std::string Base64Encode(std::string_view in, bool lines = true, bool lf = false) {
  CMimeCodeBase64 c;
  c.SetInput(in, lines);
  c.SetLfLineEnds(lf);
  std::string out;
  c.Encode(out);
  EXPECT_LE(out.size(), c.GetEncodeLength());
  return out;
}

std::string QpDecode(std::string_view in) {
  CMimeCodeQP c;
  c.SetInput(in);
  std::string out;
  c.Decode(out);
  return out;
}

// binary is passed unchanged as SetInput's second argument; RandomRoundTrips sets it in its third
// mode.
std::string QpEncode(std::string_view in, bool binary = false, bool lf = false) {
  CMimeCodeQP c;
  c.SetInput(in, binary);
  c.SetLfLineEnds(lf);
  std::string out;
  c.Encode(out);
  EXPECT_LE(out.size(), c.GetEncodeLength());
  return out;
}

// Each byte is the low 8 bits of one generator draw, so a fixed seed gives the same samples on
// every run.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Always returns at least one element, and a trailing eol yields a final empty string. For
// example, "a\r\nb\r\n" split on "\r\n" gives {"a", "b", ""}.
std::vector<std::string> Lines(std::string_view text, std::string_view eol) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t e = text.find(eol, pos);
    lines.emplace_back(text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) break;
    pos = e + eol.size();
  }
  return lines;
}

// The field name alone selects the coder. The charset out-parameter receives what the coder
// reports after decoding, which is empty when no encoded word was decoded (see
// FieldDecodingByKind).
std::string FieldDecode(std::string_view name, std::string_view value, std::string* charset = nullptr) {
  auto coder = CreateFieldCoder(name);
  coder->SetInput(value);
  std::string out;
  coder->Decode(out);
  if (charset) *charset = coder->GetCharset();
  return out;
}

std::string FieldEncode(std::string_view name, std::string_view value, std::string_view charset = {}) {
  auto coder = CreateFieldCoder(name);
  // The encoder is told the field name because FieldEncoding measures the first line with the name
  // and ": " added, so the name counts toward the fold column.
  coder->SetFieldName(name);
  coder->SetCharset(charset);
  coder->SetInput(value);
  std::string out;
  coder->Encode(out);
  return out;
}

}  // namespace

// Base64 decoding against Python's lenient decoder (junk skipped, padding supplied) and,
// for clean input, coreutils.
TEST(MimeCoders, Base64DecodeMatchesPeers) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  struct Case {
    const char* name;
    std::string input;
    bool clean;  // coreutils base64 -d accepts it as it is
  };
  // A fixed seed keeps the 300-byte block, and so the expected output, the same across runs.
  std::mt19937 rng(7);
  const std::string block = RandomBytes(rng, 300);
  std::string lines76;  // 76-character lines, as mail programs write them
  {
    // 300 bytes encode to 400 characters, which the loop below cuts into five 76-character lines
    // and one of 20, each ended with CR LF.
    std::string enc = Base64Encode(block, false);
    for (size_t i = 0; i < enc.size(); i += 76) lines76 += enc.substr(i, 76) + "\r\n";
  }
  // Only cases marked clean also go to coreutils, which rejects the rest; every case goes to
  // Python.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"one byte", "QQ==", true},
      {"two bytes", "QUI=", true},
      {"three bytes", "QUJD", true},
      {"four bytes", "QUJDRA==", true},
      {"five bytes", "QUJDREU=", true},
      {"76-character lines with CR LF", lines76, false},
      {"CR LF between groups", "QUJD\r\nREVG", false},
      {"padding ends the data", "QQ==QUJD", false},
      {"one byte without padding", "QQ", false},
      {"two bytes without padding", "QUI", false},
      {"stray blank", "QUJD REVG", false},
      {"junk in the middle", "QU*JD\x01RE!VG", false},
      {"single = inside a group", "QUJDRE=VG", false},
      {"= at a group start", "QUJD=REVG", false},
      {"8-bit junk", "QU\xe9JD\xff", false},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.input);
  // All inputs go to the peer in one run, and the rows come back in input order, hence the size
  // check before indexing.
  auto want = mimepeer::PeerRows("b64decode", inputs, dir.path());
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Comparing hex makes a mismatch in binary output readable in the failure message.
    EXPECT_EQ(mimepeer::Hex(Base64Decode(cases[i].input)), mimepeer::Hex(want[i]));
    if (cases[i].clean) {
      mimepeer::WriteFile(dir.path() / "in.b64", cases[i].input);
      // The third argument redirects base64's standard output into out.bin, which is read back
      // below.
      ASSERT_EQ(mimepeer::Run("base64", {"-d", (dir.path() / "in.b64").string()},
                              "> '" + (dir.path() / "out.bin").string() + "'"),
                0);
      EXPECT_EQ(mimepeer::Hex(Base64Decode(cases[i].input)), mimepeer::Hex(mimepeer::ReadFile(dir.path() / "out.bin")));
    }
  }
  // The last groups of an attachment whose size is not a multiple of 3 survive.
  EXPECT_EQ(Base64Decode(lines76), block);
}

// Encoding: 76-character lines, each ended, as coreutils writes them with CR LF.
TEST(MimeCoders, Base64EncodeMatchesCoreutils) {
  kvtest::TempDir dir("mime");
  std::mt19937 rng(11);
  // Sizes 0 to 5 cover every remainder modulo 3. 57 bytes fill exactly one 76-character line (57 /
  // 3 * 4 = 76), 56 and 58 sit on either side of it, and 114 fills exactly two lines.
  for (size_t n : {0, 1, 2, 3, 4, 5, 56, 57, 58, 114, 1000}) {
    SCOPED_TRACE(n);
    std::string data = RandomBytes(rng, n);
    mimepeer::WriteFile(dir.path() / "in.bin", data);
    // With -w 76, coreutils wraps at 76 and ends every line, the last included, with LF.
    ASSERT_EQ(mimepeer::Run("base64", {"-w", "76", (dir.path() / "in.bin").string()},
                            "> '" + (dir.path() / "out.b64").string() + "'"),
              0);
    std::string lf = mimepeer::ReadFile(dir.path() / "out.b64");
    std::string crlf;
    // Each LF becomes CR LF to give the expected default output; the unconverted text is what the
    // LF mode must produce.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Base64Encode(data), crlf);
    EXPECT_EQ(Base64Encode(data, true, true), lf);
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data);
  }
}

TEST(MimeCoders, QuotedPrintableDecodeMatchesQuopri) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  // The inputs cover upper- and lower-case hex, soft breaks before CR LF and before a lone LF, a
  // trailing =20, a soft break alone, and raw 8-bit bytes.
  const std::vector<std::string> inputs = {
      "plain text\r\n",      "a=3Db",         "caf=C3=A9",       "lower =3d =c3=a9",
      "soft=\r\nbreak",      "soft=\nbreak",  "ends with =20",   "tab\tkept",
      "=\r\n",               "x=\r\n\r\ny",   "8-bit \xe9 kept", "=00=FF",
  };
  auto want = mimepeer::PeerRows("qpdecode", inputs, dir.path());
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    EXPECT_EQ(mimepeer::Hex(QpDecode(inputs[i])), mimepeer::Hex(want[i]));
  }
}

// Where this decoder goes beyond quopri: soft breaks with blanks before the line end, and
// "=" before anything else dropped.
TEST(MimeCoders, QuotedPrintableDecodeOwnCases) {
  struct Case {
    const char* input;
    const char* want;
  } const cases[] = {
      {"a= \r\nb", "ab"},       {"a=\t \nb", "ab"},      {"a=G1", "aG1"},      {"a=4G", "a4G"},
      {"end=", "end"},          {"end=4", "end4"},       {"end=  ", "end"},    {"a=\rb", "a\rb"},
      {"a==41", "aA"},          {"a= x", "a x"},         {"=\r\n=\r\n", ""},   {"x=20=\r\n", "x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(QpDecode(c.input), c.want);
  }
  // A long run of blanks after "=" is text, not a held soft break.
  std::string blanks(CMimeQuotedPrintableDecoder::kMaxHeldBlanks + 10, ' ');
  EXPECT_EQ(QpDecode("a=" + blanks + "b\r\n"), "a" + blanks + "b\r\n");
}

// The decoder fed in pieces gives what it gives for the whole.
TEST(MimeCoders, QuotedPrintableDecoderSplitAnywhere) {
  // Each input leaves state open at many split points: a partial "=XX", blanks held after "=", a
  // lone LF soft break, and a "=" or "=\r" at the very end.
  const std::string inputs[] = {
      "soft=\r\nbreak =3D=c3=a9= \t\r\nx=\ny= \n=4G=",
      std::string("a=") + std::string(1030, ' ') + "\r\nb=\r",
  };
  for (const auto& in : inputs) {
    // The state pairs a decoder with its growing output. The first lambda feeds one piece, and the
    // second flushes what the decoder still holds and returns the output, which must match for
    // every way of splitting.
    splitfeed::ExpectSameOutcome<std::pair<CMimeQuotedPrintableDecoder, std::string>>(
        in, true, [](auto& st, std::string_view piece) { st.first.Feed(piece, st.second); },
        [](auto& st) {
          st.first.Finish(st.second);
          return st.second;
        });
  }
}

TEST(MimeCoders, QuotedPrintableEncodeEdgeCases) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  } const cases[] = {
      {"blank between letters", "a b", "a b"},
      {"blank before CR LF", "a \r\nb", "a=20\r\nb"},
      {"blank at the end", "a\t", "a=09"},
      {"equals sign", "1=2", "1=3D2"},
      {"lone dot", "x\r\n.\r\ny", "x\r\n=2E\r\ny"},
      {"lone dot at the start and end", ".", "=2E"},
      {"dot in a line", "x\r\n..\r\n.y", "x\r\n..\r\n.y"},
      {"8-bit", "caf\xc3\xa9", "caf=C3=A9"},
      {"lone CR and LF", "a\rb\nc", "a=0Db=0Ac"},
      {"no line starts with --", "--b\r\n-x\r\nx--b", "=2D-b\r\n-x\r\nx--b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QpEncode(c.input), c.want);
  }
  // 100 'x' are broken so that no line exceeds 76 characters; at a blank when there is one.
  std::string x100(100, 'x');
  // 75 characters plus the soft-break "=" make exactly 76.
  EXPECT_EQ(QpEncode(x100), std::string(75, 'x') + "=\r\n" + std::string(25, 'x'));
  std::string words = std::string(70, 'a') + " " + std::string(20, 'b');
  // The break comes after the blank, giving a 72-character line of 70 letters, a blank and "=".
  EXPECT_EQ(QpEncode(words), std::string(70, 'a') + " =\r\n" + std::string(20, 'b'));
  // LF mail: LF ends lines, soft breaks end in LF.
  EXPECT_EQ(QpEncode(x100 + "\n.\n", false, true), std::string(75, 'x') + "=\n" + std::string(25, 'x') + "\n=2E\n");
}

// Random binary through quoted-printable and base64: every byte comes back, lines stay
// within 76 characters, no line is a lone "." or starts with "--"; Python decodes our
// output the same.
TEST(MimeCoders, RandomRoundTrips) {
  // 300 samples of 0 to 399 bytes each; the even-numbered ones stay raw binary.
  std::mt19937 rng(2026);
  std::vector<std::string> samples, qp_texts, b64_texts;
  for (int i = 0; i < 300; ++i) {
    size_t n = rng() % 400;
    std::string s = RandomBytes(rng, n);
    // Text-like samples: letters, blanks, dots and line ends, where the edge cases live.
    if (i % 2) {
      // sizeof counts the terminating NUL, hence the minus one. That leaves 10 characters, each
      // chosen by a byte value modulo 10.
      static const char alphabet[] = "ab .-=\r\n\t\xe9";
      for (auto& c : s) c = alphabet[static_cast<unsigned char>(c) % (sizeof(alphabet) - 1)];
    }
    samples.push_back(s);
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    const std::string& s = samples[i];
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(testing::Message() << "sample " << i << " mode " << mode);
      // Mode 0 is text with CR LF, mode 1 is text with LF, and mode 2 is binary with CR LF.
      bool binary = mode == 2, lf = mode == 1;
      std::string eol = lf ? "\n" : "\r\n";
      std::string enc = QpEncode(s, binary, lf);
      ASSERT_EQ(QpDecode(enc), s);
      for (const auto& line : Lines(enc, eol)) {
        EXPECT_LE(line.size(), 76u) << line;
        EXPECT_NE(line, ".");
        EXPECT_NE(line.substr(0, 2), "--");
      }
      // Only the mode 0 encodings go to Python, so its rows line up one to one with samples.
      if (mode == 0) qp_texts.push_back(enc);
    }
    std::string b64 = Base64Encode(s);
    ASSERT_EQ(Base64Decode(b64), s);
    for (const auto& line : Lines(b64, "\r\n")) EXPECT_LE(line.size(), 76u);
    b64_texts.push_back(b64);
  }
  // The checks above have already run by now, so a missing Python skips only the peer comparison.
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  auto qp = mimepeer::PeerRows("qpdecode", qp_texts, dir.path());
  auto b64 = mimepeer::PeerRows("b64decode", b64_texts, dir.path());
  ASSERT_EQ(qp.size(), samples.size());
  ASSERT_EQ(b64.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mimepeer::Hex(qp[i]), mimepeer::Hex(samples[i]));
    EXPECT_EQ(mimepeer::Hex(b64[i]), mimepeer::Hex(samples[i]));
  }
}

// whole receives DecodedWhole, which is false in every case below that has no begin line, is cut
// short, holds bad lines or carries a second file.
std::string UuDecode(std::string_view in, bool* whole = nullptr) {
  CMimeCodeUu c;
  c.SetInput(in);
  std::string out;
  c.Decode(out);
  EXPECT_LE(out.size(), c.GetDecodeLength());
  if (whole) *whole = c.DecodedWhole();
  return out;
}

// SetFileHeader writes the mode and name into the begin line; the name defaults to file.bin.
std::string UuEncode(std::string_view in, bool lf = false, std::string_view name = "file.bin") {
  CMimeCodeUu c;
  c.SetInput(in);
  c.SetLfLineEnds(lf);
  c.SetFileHeader("644", name);
  std::string out;
  c.Encode(out);
  EXPECT_LE(out.size(), c.GetEncodeLength());
  return out;
}

// uuencode: what uuencoders write decodes as Python's email package decodes it, every
// spelling of the encoding takes this coder, and a body that is no whole file is told:
// given as it stands without a begin line, as far as it goes when cut short, only its
// first file, never more bytes than it has.
TEST(MimeCoders, UuencodeDecodeMatchesPythonAndTellsWhatIsNotWhole) {
  std::mt19937 rng(45);
  const std::string block = RandomBytes(rng, 1000);
  const std::string file = UuEncode(block);
  // Python's own encoder writes blanks for zero bits: "begin 666 -", then b2a_uu lines.
  const std::string blanks = "begin 666 -\n$00      \n \nend\n";
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // empty: as Python decodes it
    bool whole;
  };
  // Cases marked whole are checked against Python's output. The others are checked against want
  // exactly, and that includes an empty want.
  const std::vector<Case> cases = {
      {"an empty file", "begin 644 e\r\n`\r\nend\r\n", "", true},
      {"one byte", UuEncode("A"), "", true},
      {"45 bytes", UuEncode(block.substr(0, 45)), "", true},
      {"46 bytes, LF line ends", UuEncode(block.substr(0, 46), true), "", true},
      {"1000 random bytes", file, "", true},
      {"blanks for zero", blanks, "", true},
      {"text before the begin line, blanks after end", "Hello\r\n\r\n" + file + "  \r\n", "", true},
      {"a name with blanks, mode 0755", "begin 0755 my file.txt\n#86)C\n`\nend\n", "", true},
      {"no begin line", "just text\r\n", "just text\r\n", false},
      {"a begin line without an octal mode", "begin 9x9 f\n#86)C\n`\nend\n", "begin 9x9 f\n#86)C\n`\nend\n", false},
      {"cut short before end", file.substr(0, file.find("`\r\nend")), block, false},
      {"a line shorter than its count", "begin 644 f\n_86)C\n`\nend\n", "abc", false},
      {"characters outside the alphabet", "begin 644 f\n#abc\n`\nend\n", std::string("\x04\x20"), false},
      {"a second file after the first", UuEncode("one") + UuEncode("two"), "one", false},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.input);
  std::vector<std::string> python;
  if (mimepeer::HavePython()) {
    kvtest::TempDir dir("mime");
    python = mimepeer::PeerRows("uudecode", inputs, dir.path());
    ASSERT_EQ(python.size(), cases.size());
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // whole starts as the opposite of the expected value, so the check fails if UuDecode never
    // writes it.
    bool whole = !cases[i].whole;
    const std::string got = UuDecode(cases[i].input, &whole);
    EXPECT_EQ(whole, cases[i].whole);
    if (cases[i].whole && !python.empty()) {
      EXPECT_EQ(mimepeer::Hex(got), mimepeer::Hex(python[i]));
    } else if (!cases[i].whole) {
      EXPECT_EQ(mimepeer::Hex(got), mimepeer::Hex(cases[i].want));
    }
  }
  EXPECT_EQ(UuDecode(file), block);
  // Every spelling maps to the uuencode kind regardless of letter case, and the coder made from it
  // decodes the same file.
  for (const char* spelling : {"x-uuencode", "uuencode", "x-uue", "uue", "X-UUENCODE"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(MimeTransferKindOf(spelling), MimeTransferKind::kUuencode);
    auto coder = CreateTransferCoder(spelling);
    coder->SetInput(file);
    std::string out;
    coder->Decode(out);
    EXPECT_EQ(out, block);
  }
  EXPECT_EQ(MimeTransferKindOf("x-gzip64"), MimeTransferKind::kUnknown);
  EXPECT_EQ(MimeTransferKindOf("8BIT"), MimeTransferKind::kPlain);
  // Lines that claim more than they hold never grow the output.
  const std::string bomb = "begin 644 f\n" + [] {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "_\n";
    return lines;
  }() + "end\n";
  bool whole = true;
  EXPECT_TRUE(UuDecode(bomb, &whole).empty());
  EXPECT_FALSE(whole);
}

// Random files through our encoder: lines of at most 62 characters, each decoded back by
// us and by Python; the begin line keeps a mode and a name without line breaks.
TEST(MimeCoders, UuencodeRoundTrips) {
  std::mt19937 rng(46);
  std::vector<std::string> samples, encoded;
  for (int i = 0; i < 100; ++i) {
    samples.push_back(RandomBytes(rng, rng() % 300));
    // Odd-numbered samples use LF line ends, matching the split below.
    encoded.push_back(UuEncode(samples.back(), i % 2 == 1));
    bool whole = false;
    ASSERT_EQ(UuDecode(encoded.back(), &whole), samples.back());
    EXPECT_TRUE(whole);
    for (const auto& line : Lines(encoded.back(), i % 2 ? "\n" : "\r\n")) {
      EXPECT_LE(line.size(), 62u);
      // Data lines never contain a blank. The begin line's first blank sits at index 5, right
      // after "begin", and the rfind call tests only whether the line starts with "begin ".
      EXPECT_EQ(line.find(' '), line.rfind("begin ", 0) == 0 ? 5u : std::string::npos) << line;
    }
  }
  // CR, LF and the control byte in the name each become "_", so the begin line stays a single
  // line.
  const std::string named = UuEncode("x", false, "a\r\nb\x01");
  EXPECT_TRUE(named.starts_with("begin 644 a__b_\r\n")) << named;
  std::string mode, name;
  // Text before the begin line is skipped, and the name runs to the line end, blanks included.
  ASSERT_TRUE(CMimeCodeUu::FindFileHeader("x\r\nbegin 0600 the name\r\nM\r\n", mode, name));
  EXPECT_EQ(mode, "0600");
  EXPECT_EQ(name, "the name");
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  auto python = mimepeer::PeerRows("uudecode", encoded, dir.path());
  ASSERT_EQ(python.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(mimepeer::Hex(python[i]), mimepeer::Hex(samples[i])) << i;
}

// Encoded words: our decoded values against Python's email package.
TEST(MimeCoders, EncodedWordsMatchPython) {
  if (!mimepeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("mime");
  // The cases cover adjacent encoded words separated by blanks or tabs, words split across a fold,
  // a word amid plain text, lower-case encoding letters, and plain folding.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Subject", "=?utf-8?Q?two_words?="},
      {"Subject", "=?utf-8?q?a?= =?utf-8?q?b?="},
      {"Subject", "=?utf-8?B?Y2Fmw6k=?=\r\n =?utf-8?B?IGF1IGxhaXQ=?="},
      {"Subject", "plain =?utf-8?Q?caf=C3=A9?= and more"},
      {"Subject", "=?UTF-8?b?w6k?="},
      {"Subject", "folded\r\n\tline"},
      {"Subject", "=?utf-8?Q?a?=\t \t=?utf-8?Q?_b?="},
      {"Comments", "=?utf-8?Q?x=3F?="},
  };
  std::vector<std::string> rows;
  for (const auto& f : fields) rows.push_back(f.first + ": " + f.second);
  auto want = mimepeer::PeerRows("header", rows, dir.path());
  ASSERT_EQ(want.size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(FieldDecode(fields[i].first, fields[i].second), want[i]);
  }
}

// How a value decodes depends on the field. Subject, From and Content-Type decode encoded words;
// To keeps them inside quotes and addresses; X-Other only unfolds. The charset reported is the
// first word's, the language suffix after "*" dropped, and words that cannot be parsed are left as
// written.
TEST(MimeCoders, FieldDecodingByKind) {
  struct Case {
    const char* field;
    const char* value;
    const char* want;
    const char* charset;
  } const cases[] = {
      {"Subject", "=?iso-8859-1?Q?a?= =?utf-8?Q?b?=", "ab", "iso-8859-1"},
      {"Subject", "=?utf-8*en?Q?x?=", "x", "utf-8"},
      {"Subject", "=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated", ""},
      {"Subject", "=?utf-8?X?bad letter?=", "=?utf-8?X?bad letter?=", ""},
      {"Subject", "=??Q?empty_charset?=", "empty charset", ""},
      {"From", "=?utf-8?Q?J=C3=BCrgen?= <j@x.org>", "J\xc3\xbcrgen <j@x.org>", "utf-8"},
      {"To", "\"=?utf-8?Q?quoted?=\" <=?utf-8?Q?x?=@y>", "\"=?utf-8?Q?quoted?=\" <=?utf-8?Q?x?=@y>", ""},
      {"Content-Type", "application/pdf; name=\"=?utf-8?B?w6kucGRm?=\"", "application/pdf; name=\"\xc3\xa9.pdf\"",
       "utf-8"},
      {"X-Other", "=?utf-8?Q?not_decoded?=", "=?utf-8?Q?not_decoded?=", ""},
      {"X-Other", "a\r\n b\n\tc", "a b\tc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + ": " + c.value);
    std::string charset;
    EXPECT_EQ(FieldDecode(c.field, c.value, &charset), c.want);
    EXPECT_EQ(charset, c.charset);
  }
}

// Values that cannot stand in a header become encoded words (never with an empty
// charset), lines are folded at blanks, and decoding gives the value back.
TEST(MimeCoders, FieldEncoding) {
  struct Case {
    const char* field;
    std::string value;
    const char* charset;
  } const cases[] = {
      {"Subject", "caf\xc3\xa9 au lait", ""},
      {"Subject", "Gr\xc3\xbc\xc3\x9f" "e " + std::string(200, 'x') + " \xc3\xa9t\xc3\xa9 end", "utf-8"},
      {"Subject", std::string(40, '\xe9'), "iso-8859-1"},
      {"Subject", "line\r\nInjected: header", ""},
      {"X-Other", "word " + std::string(20, 'w') + " and so on " + std::string(100, 'z'), ""},
      {"From", "J\xc3\xbcrgen M\xc3\xbcller <jm@example.org>, other@example.org", "utf-8"},
      {"Content-Type", "application/octet-stream; name=\"r\xc3\xa9sum\xc3\xa9.pdf\"", "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string enc = FieldEncode(c.field, c.value, c.charset);
    EXPECT_EQ(enc.find("=??"), std::string::npos);
    for (unsigned char ch : enc) EXPECT_TRUE(ch == '\r' || ch == '\n' || ch == '\t' || (ch >= 32 && ch < 127));
    // A line break only ever comes before a blank (a fold, never a new field).
    for (size_t p = enc.find('\n'); p != std::string::npos; p = enc.find('\n', p + 1)) {
      ASSERT_LT(p + 1, enc.size());
      EXPECT_TRUE(enc[p + 1] == ' ' || enc[p + 1] == '\t');
    }
    auto lines = Lines(enc, "\r\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first line shares its line with the field name and ": ", so both count toward its
      // length.
      size_t len = lines[i].size() + (i == 0 ? std::string_view(c.field).size() + 2 : 0);
      // Only a line with a blank after its first character has somewhere to fold, so only such
      // lines must meet kFoldColumn; one long unbroken token may exceed it.
      bool can_fold = lines[i].find(' ', 1) != std::string::npos;
      if (can_fold) {
        EXPECT_LE(len, CFieldCodeBase::kFoldColumn) << lines[i];
      }
    }
    std::string charset;
    // Decoding must give back exactly the original value, embedded line break included.
    EXPECT_EQ(FieldDecode(c.field, enc, &charset), c.value);
  }
}

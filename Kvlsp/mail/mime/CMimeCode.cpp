/*
 * Implements the transfer coders declared with CMimeCodeBase: quoted-printable encoding with line
 * wrapping and escapes, base64 encoding and lenient decoding, and uuencode through UuFileReader,
 * plus the hex helpers that the other coders share. Each coder reads the input_ view set by
 * SetInput, takes flag_ and lf_ from the base, and appends to the caller's string, with LineEnd
 * choosing LF or CR LF. Quoted-printable decoding is handed to CMimeQuotedPrintableDecoder, which
 * is fed the whole input in one piece and then finished. The length methods give upper bounds
 * computed from the input size alone.
 */
#include "CMimeCode.h"

#include <algorithm>

#include "CMimeDecoder.h"
#include "UuFileReader.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotInAlphabet = 100;
constexpr unsigned char kPad = 64;

// Each byte's index in the base64 alphabet, 64 for "=", 100 for every other byte.
constexpr struct ReverseTable {
  unsigned char v[256];
  // Built at compile time: all 256 entries start as "not in alphabet", then the 64 alphabet bytes
  // get their index ('A' gives 0, '/' gives 63), then '=' gets the pad mark.
  constexpr ReverseTable() : v() {
    for (auto& e : v) e = kNotInAlphabet;
    for (unsigned i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    v[static_cast<unsigned char>('=')] = kPad;
  }
} kReverse;

// Longest encoded line, not counting the "=" of a soft line break.
constexpr size_t kQpLineChars = 75;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The mask makes any value give a digit, so callers can pass a whole byte or its shifted high
// half: 0xAB gives 'B', and 0xAB >> 4 gives 'A'.
char MimeHexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

int MimeHexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ---- quoted-printable ----

size_t CMimeCodeQP::GetEncodeLength() const {
  // Worst case: every byte is escaped to three characters, and every 73 characters cost a soft
  // break of '=' plus a line end (3 bytes). For 100 bytes: n = 300, 300 / 73 + 1 = 5 breaks, 300 +
  // 15 = 315.
  size_t n = input_.size() * 3;
  return n + (n / (kQpLineChars - 2) + 1) * 3;
}

// Each escape shrinks three characters to one, and a dropped '=' or soft break removes bytes, so
// the decoded text is never longer than the input.
size_t CMimeCodeQP::GetDecodeLength() const { return input_.size(); }

void CMimeCodeQP::Encode(std::string& out) {
  const std::string_view in = input_;
  const std::string_view eol = LineEnd();
  const size_t n = in.size();
  std::string line;
  // Index just past the blank, so a wrap there keeps the blank on the line that ends and moves
  // only the text after it.
  size_t after_blank = std::string::npos;  // break position after the line's last copied blank

  // Length of the line end at i: 1 for LF in LF mode, 2 for CR LF otherwise, 0 in binary mode
  // (flag_). A lone CR or LF that is not a line end falls through to the rule for control bytes
  // and is escaped.
  auto hard_end_at = [&](size_t i) {
    if (flag_ || i >= n) return size_t{0};
    if (lf_) return in[i] == '\n' ? size_t{1} : size_t{0};
    return (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n') ? size_t{2} : size_t{0};
  };
  auto escape = [](std::string& s, unsigned char c) {
    s += '=';
    s += MimeHexDigit(c >> 4);
    s += MimeHexDigit(c);
  };

  for (size_t i = 0; i < n; ++i) {
    if (size_t e = hard_end_at(i)) {
      out += line;
      out += eol;
      line.clear();
      after_blank = std::string::npos;
      // Together with the loop's ++i, this skips the whole line end, both bytes of a CR LF.
      i += e - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool last = i + 1 == n;
    const bool line_end_next = last || (!flag_ && hard_end_at(i + 1) != 0);
    bool escaped;
    if (IsBlank(static_cast<char>(c))) {
      // A blank at the end of the input or just before a CR or LF is escaped, so it survives if
      // trailing whitespace is stripped.
      escaped = last || in[i + 1] == '\r' || in[i + 1] == '\n';
    } else if (c == '.') {
      // Escaped only when the '.' would be the whole line: nothing before it and a line end or the
      // input's end right after.
      escaped = line.empty() && line_end_next;
    } else if (c == '-') {
      escaped = line.empty() && !last && in[i + 1] == '-';
    } else {
      // Space is handled above, so this escapes control bytes, bytes above 126 and '=' itself.
      escaped = c < 33 || c > 126 || c == '=';
    }
    const size_t len = escaped ? 3 : 1;

    // Loops because moving the text after a blank can still leave too long a line, for example
    // when a moved leading '.' grows to "=2E".
    while (line.size() + len > kQpLineChars) {
      // The blank must have text after it; when it is the line's last character, the whole line is
      // flushed with a soft break instead.
      if (after_blank != std::string::npos && after_blank < line.size()) {
        out.append(line, 0, after_blank);
        out += '=';
        out += eol;
        line.erase(0, after_blank);
        after_blank = std::string::npos;
        // The moved text now starts a line: a '.' or '-' there is escaped.
        if (!line.empty() && line[0] == '.') line.replace(0, 1, "=2E");
        // Any '-' that starts the moved text is escaped, whether or not another '-' follows it.
        if (!line.empty() && line[0] == '-') line.replace(0, 1, "=2D");
      } else {
        out += line;
        out += '=';
        out += eol;
        line.clear();
        after_blank = std::string::npos;
      }
    }
    // A soft break may have just emptied the line, so a '.' or "--" decided as plain above can now
    // start a line; escaping it leaves 3 characters on an empty line, still within the limit.
    if (!escaped && line.empty() && ((c == '.' && line_end_next) || (c == '-' && !last && in[i + 1] == '-'))) {
      escaped = true;
    }
    if (escaped) {
      escape(line, c);
    } else {
      line += static_cast<char>(c);
      // The break point is recorded only for blanks copied as they are; escaped blanks are never
      // break points.
      if (IsBlank(static_cast<char>(c))) after_blank = line.size();
    }
  }
  // The last line gets no line end, so the output ends as the input did.
  out += line;
}

void CMimeCodeQP::Decode(std::string& out) {
  CMimeQuotedPrintableDecoder decoder;
  decoder.Feed(input_, out);
  decoder.Finish(out);
}

// ---- base64 ----

size_t CMimeCodeBase64::GetEncodeLength() const {
  // Four characters per started group of three bytes: 10 bytes give 4 groups, 16 characters. With
  // line breaking, 2 bytes of CR LF are added per full line plus one for the last.
  size_t chars = (input_.size() + 2) / 3 * 4;
  if (flag_) chars += 2 * (chars / kLineLength + 1);
  return chars;
}

// Three bytes per four characters, plus 2 for a short last group.
size_t CMimeCodeBase64::GetDecodeLength() const { return input_.size() * 3 / 4 + 2; }

void CMimeCodeBase64::Encode(std::string& out) {
  const std::string_view in = input_;
  const std::string_view eol = LineEnd();
  size_t line = 0;
  // Writes the low 6 bits as one character and, when breaking lines, ends the line after
  // kLineLength characters.
  auto put = [&](unsigned v) {
    out += kBase64Alphabet[v & 63];
    if (flag_ && ++line == kLineLength) {
      out += eol;
      line = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits, written as four 6-bit values from the highest down.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
  }
  // One leftover byte gives two characters and "==", two give three and "=". For "M" (0x4D): v >>
  // 18 is 19 ('T'), v >> 12 masked is 16 ('Q'), giving "TQ==".
  if (size_t rest = in.size() - i) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    put(v >> 18);
    put(v >> 12);
    if (rest == 2) {
      put(v >> 6);
    } else {
      out += '=';
      // Padding counts toward the line length like any other character, so every full line stays
      // 76 characters long.
      if (flag_ && ++line == kLineLength) out += eol, line = 0;
    }
    out += '=';
    if (flag_ && ++line == kLineLength) out += eol, line = 0;
  }
  // A full line already got its line end from put; only a partial last line needs one here.
  if (flag_ && line > 0) out += eol;
}

void CMimeCodeBase64::Decode(std::string& out) {
  unsigned acc = 0;
  int quad = 0;  // characters of the current group
  int pads = 0;
  for (unsigned char ch : input_) {
    unsigned char v = kReverse.v[ch];
    if (v == kPad) {
      // Padding after two or three characters that completes the group ends the data;
      // an "=" anywhere else is junk.
      if (quad >= 2 && quad + ++pads >= 4) break;
      continue;
    }
    if (v == kNotInAlphabet) continue;
    pads = 0;
    acc = acc << 6 | v;
    if (++quad == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      quad = 0;
    }
  }
  // A last group of 2 or 3 characters carries 1 or 2 bytes; a lone character none.
  if (quad == 2) {
    // Two characters hold 12 bits, the top 8 of which are the byte: "QQ" gives acc = 16 << 6 | 16
    // = 1040, and 1040 >> 4 = 65 ('A'). Three characters hold 18 bits, giving two bytes from bits
    // 17..10 and 9..2.
    out += static_cast<char>(acc >> 4);
  } else if (quad == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
}

// ---- uuencode ----

namespace {

// Zero is written '`', so that no line ends in a blank that a mail system could strip.
char UuChar(unsigned v) { return (v & 63) == 0 ? '`' : static_cast<char>(32 + (v & 63)); }

}  // namespace

// The mode is kept only when it is one to six octal digits, else "644". A name that ends up empty
// or all white space becomes "attachment".
void CMimeCodeUu::SetFileHeader(std::string_view mode, std::string_view name) {
  mode_ = "644";
  if (!mode.empty() && mode.size() <= 6 && std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; }))
    mode_.assign(mode);
  name_.clear();
  for (char c : name) name_ += (static_cast<unsigned char>(c) < 32 || c == 127) ? '_' : c;
  if (name_.find_first_not_of(" \t\r\n\f") == std::string::npos) name_ = "attachment";
}

// The outputs are left untouched when the text has no begin line.
bool CMimeCodeUu::FindFileHeader(std::string_view text, std::string& mode, std::string& name) {
  UuFileReader reader(text);
  UuFile file;
  if (!reader.Next(file)) return false;
  mode = std::move(file.mode);
  name = std::move(file.name);
  return true;
}

size_t CMimeCodeUu::GetEncodeLength() const {
  const size_t lines = (input_.size() + kLineBytes - 1) / kLineBytes;
  // "begin " (6), the mode, a space, the name and CR LF, then per line a count character, 60
  // characters and CR LF, then "`" with CR LF (3) and "end" with CR LF (5). 100 bytes make 3
  // lines.
  return 6 + mode_.size() + 1 + name_.size() + 2 + lines * (1 + kLineBytes / 3 * 4 + 2) + 3 + 5;
}

// Every decoded line carries at most 3 bytes for 4 characters, and input without a
// begin line is given as it stands: never more than the input.
size_t CMimeCodeUu::GetDecodeLength() const { return input_.size(); }

void CMimeCodeUu::Encode(std::string& out) {
  const std::string_view in = input_;
  const std::string_view eol = LineEnd();
  out += "begin ";
  out += mode_;
  out += ' ';
  out += name_;
  out += eol;
  for (size_t i = 0; i < in.size(); i += kLineBytes) {
    const size_t n = std::min(kLineBytes, in.size() - i);
    // The first character of a line is its byte count: 45 for a full line, 1 (written '!') for a
    // single leftover byte.
    out += UuChar(static_cast<unsigned>(n));
    for (size_t j = 0; j < n; j += 3) {
      // A short last group is padded with zero bits and still written as four characters.
      unsigned v = static_cast<unsigned char>(in[i + j]) << 16;
      if (j + 1 < n) v |= static_cast<unsigned char>(in[i + j + 1]) << 8;
      if (j + 2 < n) v |= static_cast<unsigned char>(in[i + j + 2]);
      out += UuChar(v >> 18);
      out += UuChar(v >> 12);
      out += UuChar(v >> 6);
      out += UuChar(v);
    }
    out += eol;
  }
  // A zero-length line, written '`', then "end" closes the file.
  out += '`';
  out += eol;
  out += "end";
  out += eol;
}

void CMimeCodeUu::Decode(std::string& out) {
  UuFileReader reader(input_);
  UuFile file;
  if (!reader.Next(file)) {
    // No file at all: the bytes as they stand.
    out.append(input_);
    // Bytes copied as they stand do not count as decoded whole.
    whole_ = false;
    return;
  }
  out += file.data;
  // A second file in the same part: only the first is the content.
  UuFile second;
  whole_ = file.whole && !reader.Next(second);
}

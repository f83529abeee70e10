/*
 * Reads and writes RFC 2047 encoded words. ParseWord checks one word's frame and decodes its text
 * with CMimeCodeBase64 or DecodeQ; Decode scans the input for "=?", splices the decoded bytes in
 * between the surrounding text, and remembers the first word's charset in charset_ when none was
 * set. Encode cuts the input into words that fit kMaxWordLength, using charset_ (or
 * kDefaultCharset) and the letter from SetEncoding. The bytes are never converted between
 * charsets.
 */
#include "CMimeEncodedWord.h"

#include <algorithm>
#include <cctype>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Case-insensitive match on the two spellings, so "UTF-8" and "Utf8" both count.
bool IsUtf8(std::string_view charset) {
  std::string lower(charset);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "utf-8" || lower == "utf8";
}

// Q text keeps letters, digits and a few marks; the rest is escaped, a blank is '_'.
bool IsQLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// '_' becomes a blank and "=XY" the byte with that hex value; an '=' without two hex digits after
// it is kept as it stands.
void DecodeQ(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size()) {
      int hi = MimeHexValue(static_cast<unsigned char>(text[i + 1]));
      int lo = MimeHexValue(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
}

}  // namespace

bool CMimeEncodedWord::ParseWord(std::string_view text, size_t pos, size_t& end, std::string& charset,
                                 std::string& bytes) {
  if (text.substr(pos, 2) != "=?") return false;
  size_t q1 = pos + 2;
  size_t i = q1;
  while (i < text.size() && text[i] != '?' && !IsSpace(text[i])) ++i;
  // Requires "?X?" right after the charset, with a single letter X between the two '?'.
  if (i + 2 >= text.size() || text[i] != '?' || text[i + 2] != '?') return false;
  const char letter = text[i + 1];
  if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q') return false;
  const size_t start = i + 3;
  size_t j = start;
  while (j < text.size() && text[j] != '?' && !IsSpace(text[j])) ++j;
  // The text may hold no '?' or white space and must be closed by "?=".
  if (j + 1 >= text.size() || text[j] != '?' || text[j + 1] != '=') return false;
  std::string_view cs = text.substr(q1, i - q1);
  // Cuts an RFC 2231 language: "utf-8*en" gives "utf-8".
  charset.assign(cs.substr(0, cs.find('*')));
  std::string_view encoded = text.substr(start, j - start);
  bytes.clear();
  if (letter == 'B' || letter == 'b') {
    CMimeCodeBase64 b64;
    b64.SetInput(encoded);
    b64.Decode(bytes);
  } else {
    DecodeQ(encoded, bytes);
  }
  end = j + 2;
  return true;
}

void CMimeEncodedWord::Decode(std::string& out) {
  const std::string_view text = input_;
  size_t copied = 0;             // text before this position is handled
  bool after_word = false;       // the text since `copied` follows an encoded word
  std::string charset, bytes;
  size_t pos = 0;
  // A "=?" that does not start a valid word is stepped over by two characters, so a later "=?" can
  // still match.
  while ((pos = text.find("=?", pos)) != std::string_view::npos) {
    size_t end;
    if (!ParseWord(text, pos, end, charset, bytes)) {
      pos += 2;
      continue;
    }
    std::string_view gap = text.substr(copied, pos - copied);
    // Text between two words that is only white space is dropped: "=?a?Q?x?= =?a?Q?y?=" gives
    // "xy". Text before the first word is always kept, even if only white space.
    bool only_space = std::all_of(gap.begin(), gap.end(), IsSpace);
    if (!(after_word && only_space)) out.append(gap);
    out += bytes;
    if (charset_.empty()) charset_ = charset;
    copied = pos = end;
    after_word = true;
  }
  out.append(text.substr(copied));
}

// Counts every byte as tripled by Q and estimates one word per half a word's room, each costing
// the charset and its frame.
size_t CMimeEncodedWord::GetEncodeLength() const {
  // Q may triple every byte; each word adds its frame and a blank.
  size_t cs = (charset_.empty() ? kDefaultCharset.size() : charset_.size()) + 8;
  size_t data = input_.size() * 3 + 4;
  size_t room = kMaxWordLength > cs + 8 ? kMaxWordLength - cs : 8;
  return data + (data / (room / 2) + 1) * cs;
}

void CMimeEncodedWord::Encode(std::string& out) {
  const std::string charset = charset_.empty() ? std::string(kDefaultCharset) : charset_;
  const char letter = (letter_ == 'Q' || letter_ == 'q') ? 'Q' : 'B';
  const bool utf8 = IsUtf8(charset);
  // Room for the encoded text of one word, never less than one base64 group.
  const size_t frame = charset.size() + 7;
  const size_t room = std::max<size_t>(kMaxWordLength > frame ? kMaxWordLength - frame : 0, 8);
  const std::string_view in = input_;

  auto continuation = [&](size_t i) {
    return utf8 && i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80;
  };
  size_t i = 0;
  bool first = true;
  while (i < in.size() || first) {
    // Bytes this word takes: as many as fit, cut back to a character start.
    size_t take = 0;
    if (letter == 'B') {
      // Whole base64 groups only: room 59 takes 14 groups, 42 bytes, written as 56 characters.
      take = std::min(in.size() - i, room / 4 * 3);
    } else {
      size_t used = 0;
      while (i + take < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i + take]);
        // In Q a letter, digit, listed mark or blank costs one character, any other byte three.
        size_t w = (IsQLiteral(c) || c == ' ') ? 1 : 3;
        if (used + w > room) break;
        used += w;
        ++take;
      }
    }
    size_t cut = take;
    while (cut > 0 && continuation(i + cut)) --cut;
    if (cut > 0) take = cut;
    // A single byte is always taken, so the loop advances even when one escaped byte does not fit.
    if (take == 0 && i < in.size()) take = 1;

    // Decode drops this blank again, since it stands only between two encoded words.
    if (!first) out += ' ';
    out += "=?";
    out += charset;
    out += '?';
    out += letter;
    out += '?';
    std::string_view part = in.substr(i, take);
    if (letter == 'B') {
      CMimeCodeBase64 b64;
      b64.SetInput(part);
      b64.Encode(out);
    } else {
      for (unsigned char c : part) {
        if (c == ' ') {
          out += '_';
        } else if (IsQLiteral(c)) {
          out += static_cast<char>(c);
        } else {
          out += '=';
          out += MimeHexDigit(c >> 4);
          out += MimeHexDigit(c);
        }
      }
    }
    out += "?=";
    i += take;
    first = false;
  }
}

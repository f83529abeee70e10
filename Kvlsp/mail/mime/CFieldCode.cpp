/*
 * Decode joins folded lines and passes the value to the field kind's DecodeWords; Encode passes it
 * to EncodeWords and folds the result. Text and parameter fields decode the whole value, address
 * fields skip quoted strings and <addresses>, and the base copies the value unchanged. Free text
 * goes through CMimeEncodedWord with charset_, which decoding replaces with the charset the
 * decoder reports.
 */
#include "CFieldCode.h"

#include <algorithm>
#include <vector>

#include "CMimeEncodedWord.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at `sep` outside double quotes (a backslash escapes the next byte in quotes).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Inside quotes a backslash skips the byte after it, so an escaped quote or separator does not
    // count.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail is always pushed, so "a,b," gives three parts, the last one empty, and an empty text
  // gives one empty part.
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

bool MimeNeedsEncoding(std::string_view text) {
  for (unsigned char c : text) {
    // Tab is the only control byte allowed; CR, LF, DEL and every byte above 126 need encoding.
    if ((c < 32 && c != '\t') || c > 126) return true;
  }
  return false;
}

void CFieldCodeBase::Decode(std::string& out) {
  // Join folded lines: a line break followed by a blank or tab goes, the blank stays.
  std::string unfolded;
  unfolded.reserve(input_.size());
  const std::string_view in = input_;
  for (size_t i = 0; i < in.size(); ++i) {
    // CR LF plus a blank loses the CR here and the LF through the skipped index, so "a\r\n b"
    // becomes "a b"; a line break not followed by a blank stays.
    if (in[i] == '\r' && i + 2 < in.size() && in[i + 1] == '\n' && IsBlank(in[i + 2])) {
      ++i;
      continue;
    }
    if (in[i] == '\n' && i + 1 < in.size() && IsBlank(in[i + 1])) continue;
    unfolded += in[i];
  }
  DecodeWords(unfolded, out);
}

void CFieldCodeBase::Encode(std::string& out) {
  std::string encoded;
  EncodeWords(input_, encoded);
  Fold(encoded, out);
}

void CFieldCodeBase::DecodeFreeText(std::string_view text, std::string& out) {
  CMimeEncodedWord words;
  words.SetCharset(charset_);
  words.SetInput(text);
  words.Decode(out);
  charset_ = words.GetCharset();
}

void CFieldCodeBase::EncodeFreeText(std::string_view text, std::string& out) {
  if (!MimeNeedsEncoding(text)) {
    out.append(text);
    return;
  }
  // Words are runs between blanks; find the first and the last that need encoding.
  size_t first = std::string_view::npos, last_end = 0;
  // Words split at spaces only, so a tab stays inside a word. Because the whole text needs
  // encoding, some word does and first gets set. Example: "Hi Jörg there" keeps "Hi ", encodes
  // "Jörg" and keeps " there".
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (start < i && MimeNeedsEncoding(text.substr(start, i - start))) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    }
  }
  out.append(text.substr(0, first));
  CMimeEncodedWord words;
  words.SetCharset(charset_);
  words.SetEncoding('B');
  words.SetInput(text.substr(first, last_end - first));
  words.Encode(out);
  out.append(text.substr(last_end));
}

void CFieldCodeBase::Fold(std::string_view value, std::string& out) const {
  const std::string_view eol = LineEnd();
  const size_t line_start0 = out.size();
  size_t line_start = line_start0;
  size_t column = name_length_ + 2;  // "Name: "
  size_t blank = std::string::npos;  // where the line's last usable blank was written
  for (char c : value) {
    // A blank counts as a fold point only after a non-blank on the current line, so a run of
    // blanks folds before its first blank, which then opens the next line. With "Subject" the
    // column starts at 9, and once it passes 76 the line end goes in before that blank; a line
    // without such a blank stays long.
    if (IsBlank(c) && out.size() > line_start && !IsBlank(out.back())) blank = out.size();
    out += c;
    ++column;
    if (column > kFoldColumn && blank != std::string::npos) {
      out.insert(blank, eol);
      line_start = blank + eol.size();
      column = out.size() - line_start;
      blank = std::string::npos;
    }
  }
}

void CFieldCodeAddress::DecodeWords(std::string_view value, std::string& out) {
  size_t seg = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    DecodeFreeText(value.substr(seg, end - seg), out);
    seg = end;
  };
  while (i < value.size()) {
    char c = value[i];
    // Quoted strings and <addresses> are copied unchanged; the free text before each one is
    // decoded first.
    if (c == '"' || c == '<') {
      flush(i);
      const char close = c == '"' ? '"' : '>';
      size_t j = i + 1;
      while (j < value.size() && value[j] != close) {
        if (close == '"' && value[j] == '\\') ++j;
        ++j;
      }
      j = std::min(j + 1, value.size());
      out.append(value.substr(i, j - i));
      seg = i = j;
    } else {
      ++i;
    }
  }
  flush(value.size());
}

void CFieldCodeAddress::EncodeWords(std::string_view value, std::string& out) {
  bool first = true;
  for (std::string_view item : SplitOutsideQuotes(value, ',')) {
    if (!first) out += ',';
    first = false;
    size_t angle = item.find('<');
    if (!MimeNeedsEncoding(item) || angle == std::string_view::npos) {
      EncodeFreeText(item, out);
      continue;
    }
    // Display name before the <address>: unquote it and encode it.
    std::string_view lead = item.substr(0, item.find_first_not_of(" \t"));
    std::string_view phrase = Trim(item.substr(0, angle));
    std::string unquoted;
    // A quoted display name loses its quotes and backslash escapes before encoding, since an
    // encoded word cannot stand inside quotes.
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') {
      phrase = phrase.substr(1, phrase.size() - 2);
      for (size_t k = 0; k < phrase.size(); ++k) {
        if (phrase[k] == '\\' && k + 1 < phrase.size()) ++k;
        unquoted += phrase[k];
      }
    } else {
      unquoted.assign(phrase);
    }
    if (lead.size() < item.size()) out.append(lead);
    if (!unquoted.empty()) {
      EncodeFreeText(unquoted, out);
      out += ' ';
    }
    EncodeFreeText(item.substr(angle), out);
  }
}

void CFieldCodeParameter::EncodeWords(std::string_view value, std::string& out) {
  bool first = true;
  for (std::string_view item : SplitOutsideQuotes(value, ';')) {
    if (!first) out += ';';
    size_t eq = item.find('=');
    // The first item is the media type or disposition itself and is never treated as a parameter.
    if (first || !MimeNeedsEncoding(item) || eq == std::string_view::npos) {
      EncodeFreeText(item, out);
      first = false;
      continue;
    }
    // Example: " name=Jörg.txt" becomes " name=", a quote, an encoded word of Jörg.txt and a
    // closing quote; the value is trimmed and unquoted first, and no encoding letter is set here.
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.append(item.substr(0, eq + 1));
    out += '"';
    CMimeEncodedWord words;
    words.SetCharset(GetCharset());
    words.SetInput(v);
    words.Encode(out);
    out += '"';
  }
}

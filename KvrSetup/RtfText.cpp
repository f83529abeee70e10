#include "KvrSetup/RtfText.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "common/Utf8.h"

namespace kv {

namespace {

// Windows-1252 at 0x80..0x9F; elsewhere Latin-1.
constexpr uint16_t kCp1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

void AppendCodePoint(std::string& out, uint32_t c) {
  if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate is no character
  kv::AppendUtf8(out, c);
}

void AppendByte(std::string& out, unsigned char b) {
  // Bytes 0x80..0x9F are looked up in kCp1252High; every other byte is appended as its own code
  // point.
  AppendCodePoint(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
}

bool IsSkippedDestination(std::string_view word) {
  static constexpr std::string_view kSkipped[] = {"fonttbl", "colortbl", "stylesheet", "info",     "pict",
                                                  "header",  "footer",   "headerl",    "headerr",  "footerl",
                                                  "footerr", "object",   "listtable",  "listoverridetable",
                                                  "rsidtbl", "generator", "xmlnstbl",  "themedata", "datastore"};
  for (auto w : kSkipped)
    if (w == word) return true;
  return false;
}

// The character a symbol word stands for; 0 for other words.
uint32_t SymbolOf(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    uint32_t code;
  } kSymbols[] = {{"emdash", 0x2014}, {"endash", 0x2013},    {"bullet", 0x2022},   {"lquote", 0x2018},
                  {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D}};
  for (const auto& s : kSymbols)
    if (s.word == word) return s.code;
  return 0;
}

struct Group {
  bool skip = false;
  int uc = 1;  // characters that follow a \uN as its substitute
};

}  // namespace

std::string RtfText::ToText(std::string_view rtf) {
  std::string out;
  // An oversized document yields empty text rather than a partial one.
  if (rtf.size() > kMaxInputBytes) return out;
  // The bottom entry is never popped, so an unmatched '}' cannot empty the stack.
  std::vector<Group> stack{Group{}};
  int skip_chars = 0;       // substitutes of a \uN still to drop
  bool group_start = false;  // the last token opened a group
  size_t i = 0;
  auto emit = [&](auto&& fn) {
    if (stack.back().skip) return;
    // Substitutes are counted per output item, so a plain byte, a \'hh escape or a symbol each use
    // up one.
    if (skip_chars > 0) {
      --skip_chars;
      return;
    }
    fn();
  };
  while (i < rtf.size()) {
    char c = rtf[i];
    if (c == '{') {
      Group g = stack.back();
      // Past kMaxDepth the new group is skipped. All groups inside it copy that state, so they are
      // skipped too.
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) g.skip = true;
      stack.push_back(g);
      group_start = true;
      skip_chars = 0;
      ++i;
      continue;
    }
    if (c == '}') {
      if (stack.size() > 1) stack.pop_back();
      group_start = false;
      skip_chars = 0;
      ++i;
      continue;
    }
    bool at_group_start = group_start;
    group_start = false;
    // Raw line ends are only layout in RTF; lines come from \par and the like.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emit([&] { out += c; });
      ++i;
      continue;
    }
    // A control symbol or word.
    if (i + 1 >= rtf.size()) break;
    char n = rtf[i + 1];
    if (!std::isalpha(static_cast<unsigned char>(n))) {
      i += 2;
      switch (n) {
        case '\'': {
          unsigned value = 0;
          int digits = 0;
          // Fewer than two hex digits drop the escape. E.g. "\'e9" reads 14*16+9 = 233.
          while (digits < 2 && i < rtf.size() && std::isxdigit(static_cast<unsigned char>(rtf[i]))) {
            char h = rtf[i++];
            value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            ++digits;
          }
          if (digits == 2) emit([&] { AppendByte(out, static_cast<unsigned char>(value)); });
          break;
        }
        case '*':
          // "\*" marks the group as skipped only when it is the first token after '{', as in
          // "{\*\generator ...}".
          if (at_group_start) stack.back().skip = true;
          break;
        case '~': emit([&] { AppendCodePoint(out, 0xA0); }); break;
        case '_': emit([&] { out += '-'; }); break;
        case '\\': case '{': case '}': emit([&] { out += n; }); break;
        case '\r': case '\n': emit([&] { out += '\n'; }); break;
        default: break;
      }
      continue;
    }
    size_t start = ++i;
    while (i < rtf.size() && i - start < 32 && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
    std::string_view word = rtf.substr(start, i - start);
    bool has_param = false;
    bool negative = false;
    long param = 0;
    if (i < rtf.size() && rtf[i] == '-') {
      negative = true;
      ++i;
    }
    int param_digits = 0;
    while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i]))) {
      // Only the first 10 digits add to the value; further digits are consumed but ignored.
      if (param_digits++ < 10) param = param * 10 + (rtf[i] - '0');
      has_param = true;
      ++i;
    }
    if (negative) param = -param;
    if (i < rtf.size() && rtf[i] == ' ') ++i;  // the delimiter belongs to the word
    if (at_group_start && IsSkippedDestination(word)) {
      stack.back().skip = true;
    } else if (word == "par" || word == "line" || word == "sect" || word == "page") {
      emit([&] { out += '\n'; });
    } else if (word == "tab") {
      emit([&] { out += '\t'; });
    } else if (word == "uc" && has_param) {
      stack.back().uc = param < 0 ? 0 : (param > 10 ? 10 : static_cast<int>(param));
    } else if (word == "u" && has_param) {
      long cp = param < 0 ? param + 65536 : param;
      if (!stack.back().skip) {
        skip_chars = 0;
        AppendCodePoint(out, cp > 0 && cp < 0x110000 ? static_cast<uint32_t>(cp) : 0xFFFD);
        skip_chars = stack.back().uc;
      }
    } else if (auto symbol = SymbolOf(word)) {
      emit([&] { AppendCodePoint(out, symbol); });
    }
  }
  return out;
}

}  // namespace kv

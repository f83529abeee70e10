/*
 * Reads UTF-8 one code point at a time and writes each one back, so that a malformed byte, a
 * control character, a bidirectional-formatting character or a line or paragraph separator comes
 * out as U+FFFD. The two public neutralising functions differ only in whether '\n' and '\t'
 * survive. ElideMiddle splits characters with the same decoder, so a malformed byte counts as one
 * character, and it replaces a middle run of characters with "…".
 */
#include "common/DisplayText.h"

#include <vector>

#include "common/Utf8.h"

namespace kv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// The code point at text[i] and its length in bytes; a byte that starts no valid
// sequence (shortest form, no surrogate) is one U+FFFD.
char32_t DecodeAt(std::string_view text, size_t i, size_t& length) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  length = 1;
  // The lead byte gives the sequence length. Continuation bytes, 0xC0, 0xC1 (which could only
  // start an overlong form) and 0xF5–0xFF give 0.
  const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // A sequence cut short by the end of the text also yields U+FFFD with length 1, so decoding
  // resumes at the very next byte.
  if (n == 0 || i + n > text.size()) return n == 1 ? c : kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return kReplacement;
  }
  // Second-byte limits reject overlong 3- and 4-byte forms (E0 below A0, F0 below 90), the
  // surrogates (ED A0.. is U+D800–DFFF) and code points above U+10FFFF (F4 90..).
  if ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) >= 0xA0) || (c == 0xF0 && at(i + 1) < 0x90) ||
      (c == 0xF4 && at(i + 1) >= 0x90)) {
    return kReplacement;
  }
  // 0x7F >> n keeps the lead byte's payload bits (n=3 gives 0x0F). For E2 80 A6: 2, then 2<<6|0 =
  // 0x80, then 0x80<<6|0x26 = 0x2026.
  char32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (at(i + k) & 0x3F);
  length = n;
  return cp;
}

// C0 controls, DEL and the C1 controls.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Marks and embeddings, overrides and isolates of the bidirectional algorithm, and the
// line and paragraph separators.
bool SetsDirectionOrBreaks(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

std::string Neutral(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t c = DecodeAt(text, i, n);
    const bool kept = keepLines && (c == '\n' || c == '\t');
    // A U+FFFD from a malformed byte is not a control character, so it is appended as decoded.
    if (!kept && (IsControl(c) || SetsDirectionOrBreaks(c))) c = kReplacement;
    AppendUtf8(out, c);
    i += n;
  }
  return out;
}

}  // namespace

std::string NeutralOutsideText(std::string_view text) { return Neutral(text, false); }

std::string NeutralDisplayText(std::string_view text) { return Neutral(text, true); }

std::string ElideMiddle(std::string_view utf8, size_t maxChars) {
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < utf8.size();) {
    starts.push_back(i);
    size_t n = 0;
    (void)DecodeAt(utf8, i, n);
    i += n;
  }
  if (starts.size() <= maxChars) return std::string(utf8);
  if (maxChars == 0) return {};
  // The tail takes the smaller half of the characters left after the ellipsis. With maxChars 6:
  // tail 2, head 3, giving 3 + 1 + 2 = 6 characters.
  const size_t tail = (maxChars - 1) / 2;
  const size_t head = maxChars - 1 - tail;
  // starts[head] is where character head+1 begins, so exactly `head` whole characters are copied.
  std::string out(utf8.substr(0, starts[head]));
  AppendUtf8(out, kEllipsis);
  // With maxChars 1 the tail is 0 and the result is "…" alone.
  if (tail > 0) out.append(utf8.substr(starts[starts.size() - tail]));
  return out;
}

}  // namespace kv

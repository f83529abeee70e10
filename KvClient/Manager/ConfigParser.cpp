/*
 * Reads an INI-like configuration: section headers in brackets, key=value lines, ';' starting a
 * comment. FindHeaders and TokenScan find headers outside comments in one pass; FindSection
 * returns the text between a header and the next one. FindValue finds a key that occurs exactly
 * once at a token start in key position, and GetArgument converts its value by Kind into the
 * pointer held in the Destination variant. ParseConfig runs this over tables of required and
 * optional keys, gathers absent required keys through t_missing into one log line, then splits
 * ListDanger into rules. Its result is a count of failures, 0 meaning success.
 */
#include "Manager/ConfigParser.h"

#include <strings.h>

#include <cctype>
#include <algorithm>
#include <climits>
#include <vector>

#include "system/Log.h"

namespace {

constexpr int kLevelArgument = 63;

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
bool IsTokenStart(char c) { return IsLineBreak(c) || c == ' ' || c == '\t' || c == '"'; }

size_t LineEnd(std::string_view text, size_t pos) {
  while (pos < text.size() && !IsLineBreak(text[pos])) ++pos;
  return pos;
}

// An ASCII case-insensitive linear search from from; at worst text size times needle size
// comparisons.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

// The token starts of a text in one forward pass: a position counts when the byte
// before it is a line break, blank or double quote (or it is the first) and no ';'
// comes before it on its line.
class TokenScan {
 public:
  // at_ only moves forward, so calls must come in increasing pos order; a smaller pos would be
  // judged by the comment state at a later byte.
  explicit TokenScan(std::string_view text) : text_(text) {}
  // Moves to pos (only forwards) and says whether a token starts there.
  bool StartsToken(size_t pos) {
    for (; at_ < pos; ++at_) {
      char c = text_[at_];
      if (IsLineBreak(c)) {
        semicolon_ = false;
      } else if (c == ';') {
        semicolon_ = true;
      }
    }
    // Example: in "a;b" the 'b' follows a ';' on its line, so it starts no token.
    return !semicolon_ && (pos == 0 || IsTokenStart(text_[pos - 1]));
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool semicolon_ = false;
};

struct Header {
  // Both positions count from the start of the whole text.
  size_t start;  // the '['
  size_t end;    // after the ']'
  std::string_view name;
};

// Every section header of the text, in order, in linear time.
std::vector<Header> FindHeaders(std::string_view text) {
  // Only the part of each line before its first ';' can hold headers: "[legacy] ; [old]" yields
  // just legacy, and "[a] [b]" yields a and b.
  std::vector<Header> out;
  TokenScan scan(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t le = LineEnd(text, pos);
    std::string_view line = text.substr(pos, le - pos);
    size_t live = std::min(line.find(';'), line.size());
    size_t close = std::string_view::npos;  // the first ']' after the current '['
    for (size_t i = 0; i < live; ++i) {
      if (line[i] != '[' || !scan.StartsToken(pos + i)) continue;
      // The ']' found for one '[' is reused while it still lies ahead, so each line is searched
      // for ']' only when the last one is passed.
      if (close == std::string_view::npos || close <= i) close = line.find(']', i + 1);
      // A '[' with no ']' before the comment ends the scan of that line.
      if (close == std::string_view::npos || close >= live) break;
      out.push_back(Header{pos + i, pos + close + 1, line.substr(i + 1, close - i - 1)});
    }
    pos = le;
    while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
  }
  return out;
}

// "%d": blanks, an optional sign, digits; 32-bit.
bool ReadInt(std::string_view text, size_t pos, int32_t& out, size_t* after = nullptr) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  // Leading blanks and one sign are accepted; trailing text after the digits is left to the
  // caller.
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
    v = v * 10 + (text[pos++] - '0');
    // The bound INT32_MAX + 1 lets "-2147483648" through and stops a long digit run before int64
    // could overflow.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    ++digits;
  }
  if (digits == 0) return false;
  if (negative) v = -v;
  // "2147483648" fails here, and "-2147483648" passes.
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  // after is set only on success.
  if (after) *after = pos;
  return true;
}

// While a whole configuration is parsed, the keys and sections it lacks are gathered
// here and said in one line, instead of one failure line per key.
thread_local std::vector<std::string>* t_missing = nullptr;

// Codes: 1 missing, 2 no opening quote, 3 no closing quote or a bad string value, 4 a bad integer.
// A code-1 failure made during ParseConfig is gathered instead of logged, once per name, with
// sections bracketed as "[legacy]".
void Failure(int code, std::string_view what, std::string_view name) {
  std::string n(name);
  if (code == 1 && t_missing) {
    std::string entry = what == "section" ? "[" + n + "]" : n;
    if (std::find(t_missing->begin(), t_missing->end(), entry) == t_missing->end()) t_missing->push_back(entry);
    return;
  }
  if (code == 1 && what == "section") {
    Log::Get().Print(Log::kAlways, "is$ue: failure 1 to get section %s\n", n.c_str());
  } else {
    Log::Get().Print(Log::kAlways, "is$ue: failure %d to get argument %s\n", code, n.c_str());
  }
}

}  // namespace

// The first header whose name matches case-insensitively is used; its body runs to the next header
// of any name, and a later header of the same name is ignored.
bool ConfigParser::FindSection(std::string_view text, std::string_view section, std::string_view& out) {
  std::vector<Header> headers = FindHeaders(text);
  for (size_t h = 0; h < headers.size(); ++h) {
    std::string_view name = headers[h].name;
    // The size test comes first, so "leg" cannot match "legacy" as a prefix.
    if (name.size() != section.size() || strncasecmp(name.data(), section.data(), name.size()) != 0) continue;
    size_t stop = h + 1 < headers.size() ? headers[h + 1].start : text.size();
    out = text.substr(headers[h].end, stop - headers[h].end);
    return true;
  }
  return false;
}

// Whether pos lies in the key part of its line (before any '=' or ';'), where a key
// name can be; text inside values and comments is no key.
static bool InKeyPart(std::string_view s, size_t pos) {
  // Walks back to the start of the line; any '=' or ';' on the way means pos lies in a value or a
  // comment.
  for (size_t i = pos; i > 0; --i) {
    const char c = s[i - 1];
    if (IsLineBreak(c)) return true;
    if (c == '=' || c == ';') return false;
  }
  return true;
}

size_t ConfigParser::FindValue(std::string_view s, std::string_view key) {
  TokenScan scan(s);
  // The first occurrence among the keys; one that is the tail of an earlier key
  // ("Port" in "DumbPort") hides the key.
  size_t first = FindNoCase(s, key, 0);
  while (first != std::string_view::npos && !InKeyPart(s, first)) first = FindNoCase(s, key, first + 1);
  // The key must also start a token: a hit inside a longer word is not taken.
  if (first == std::string_view::npos || !scan.StartsToken(first)) return std::string_view::npos;
  // Any later token-start occurrence in key position makes the key ambiguous: "Port=1" followed by
  // "Port=2" yields npos, so the key counts as missing.
  for (size_t again = FindNoCase(s, key, first + 1); again != std::string_view::npos;
       again = FindNoCase(s, key, again + 1)) {
    if (InKeyPart(s, again) && scan.StartsToken(again)) return std::string_view::npos;
  }
  size_t le = LineEnd(s, first);
  // The value starts right after the first '=' on the key's line.
  size_t eq = s.substr(first, le - first).find('=');
  if (eq == std::string_view::npos) return std::string_view::npos;
  return first + eq + 1;
}
// Section, then key, then conversion; each step that fails reports through Failure and returns
// false, leaving the destination as it was.
bool ConfigParser::GetArgument(std::string_view text, std::string_view key, std::string_view section,
                               Destination destination, Kind kind) {
  std::string k(key);
  std::string_view s;
  if (!FindSection(text, section, s)) {
    Failure(1, "section", section);
    return false;
  }
  size_t v = FindValue(s, key);
  if (v == std::string_view::npos) {
    Failure(1, "argument", key);
    return false;
  }
  // The value text runs to the line's end and may still include a comment or other trailing text.
  std::string_view line = s.substr(v, LineEnd(s, v) - v);
  if (kind == Kind::kString) {
    // A string value is the text between the first two double quotes: Proxy0="a b" ; c gives "a
    // b".
    size_t open = line.find('"');
    if (open == std::string_view::npos) {
      Failure(2, "argument", key);
      return false;
    }
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) {
      Failure(3, "argument", key);
      return false;
    }
    std::string value(line.substr(open + 1, close - open - 1));
    // A value longer than kMaxValueBytes, or one holding a zero byte, is refused with code 3.
    if (value.size() > kMaxValueBytes || value.find('\0') != std::string::npos) {
      Failure(3, "argument", key);
      return false;
    }
    auto* dest = std::get_if<std::string*>(&destination);
    if (!dest) return false;
    **dest = std::move(value);
    Log::Get().Print(kLevelArgument, "string argument #%s is %s\n", k.c_str(), (*dest)->c_str());
    return true;
  }
  int32_t n = 0;
  // Parsing starts at the value and ignores what follows the digits: "5 ; x" gives 5, and "1,1"
  // gives 1.
  if (!ReadInt(line, 0, n)) {
    Failure(4, "argument", key);
    return false;
  }
  switch (kind) {
    case Kind::kInteger:
      if (auto* d = std::get_if<int32_t*>(&destination)) **d = n;
      break;
    case Kind::kSeconds:
    case Kind::kMinutes:
    case Kind::kHours: {
      // Converted to milliseconds in 64 bits: CfgFresh=24 (hours) gives 86400000, and
      // TimeSmooth=30 (seconds) gives 30000.
      int64_t unit = kind == Kind::kSeconds ? 1000 : (kind == Kind::kMinutes ? 60000 : 3600000);
      if (auto* d = std::get_if<int64_t*>(&destination)) **d = static_cast<int64_t>(n) * unit;
      break;
    }
    case Kind::kPercent:
      // A percent becomes a fraction: 85 gives 0.85.
      if (auto* d = std::get_if<double*>(&destination)) **d = n * 0.01;
      break;
    case Kind::kString:
      break;
  }
  // The log shows the number as written, before any unit conversion.
  Log::Get().Print(kLevelArgument, "integer argument #%s is %d\n", k.c_str(), n);
  return true;
}

bool ConfigParser::ParseDangerList(std::string_view value, std::vector<DangerRule>& rules) {
  std::vector<DangerRule> out;
  size_t pos = 0;
  // Rules past kMaxDangerRules are dropped without a failure; empty entries between ';' are
  // skipped.
  while (pos < value.size() && static_cast<int>(out.size()) < ConfigRecord::kMaxDangerRules) {
    if (value[pos] == ';') {
      ++pos;
      continue;
    }
    size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view entry = value.substr(pos, end - pos);
    pos = end;
    // "%2000s %200[^;]": a word, blanks, then the kind up to the ';'.
    size_t i = 0;
    while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
    if (i == entry.size()) continue;  // blanks only: nothing to add
    size_t p0 = i;
    while (i < entry.size() && !std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
    std::string_view pattern = entry.substr(p0, i - p0);
    while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
    // The kind is everything from the first non-blank after the pattern up to the ';', inner and
    // trailing blanks included: "a.exe  some kind;" gives pattern "a.exe", kind "some kind".
    std::string_view kind = entry.substr(i);
    // One bad entry fails the whole list; rules keeps its old contents, since it is replaced only
    // at the end.
    if (kind.empty() || pattern.size() > ConfigRecord::kMaxDangerPattern ||
        kind.size() > ConfigRecord::kMaxDangerKind) {
      return false;
    }
    out.push_back(DangerRule{std::string(pattern), std::string(kind)});
  }
  rules = std::move(out);
  return true;
}

int ConfigParser::ParseConfig(std::string_view text, ConfigRecord& r) {
  // An oversized text counts as one failure and leaves r untouched.
  if (text.size() > kMaxConfigBytes) {
    Log::Get().Print(Log::kAlways, "is$ue: configuration of %zu bytes refused\n", text.size());
    return 1;
  }
  struct Key {
    const char* section;
    const char* key;
    Kind kind;
    Destination dest;
  };
  // Every required key is read even when absent, so its Failure(1) lands in the gathered missing
  // list.
  const Key required[] = {
      {"legacy", "Authorization", Kind::kInteger, &r.Authorization},
      {"legacy", "HandleProxy", Kind::kInteger, &r.HandleProxy},
      {"legacy", "HandleCache", Kind::kInteger, &r.HandleCache},
      {"legacy", "HandleAdsOverride", Kind::kInteger, &r.HandleAdsOverride},
      {"legacy", "Port", Kind::kInteger, &r.Port},
      {"legacy", "CfgFresh", Kind::kHours, &r.CfgFreshMs},
      {"legacy", "AdjCoeffModem", Kind::kPercent, &r.AdjCoeffModem},
      {"legacy", "AdjCoeffDsl", Kind::kPercent, &r.AdjCoeffDsl},
      {"legacy", "TimeSmooth", Kind::kSeconds, &r.TimeSmoothMs},
      {"legacy", "ReAdj", Kind::kInteger, &r.ReAdj},
      {"legacy", "Turbo", Kind::kInteger, &r.Turbo},
      {"legacy", "MaxAge1", Kind::kHours, &r.MaxAge1Ms},
      {"legacy", "MaxRatio1", Kind::kPercent, &r.MaxRatio1},
      {"legacy", "MaxAge2", Kind::kHours, &r.MaxAge2Ms},
      {"legacy", "MaxRatio2", Kind::kPercent, &r.MaxRatio2},
      {"legacy", "Reliable", Kind::kInteger, &r.Reliable},
      {"legacy", "DumbPort", Kind::kInteger, &r.DumbPort},
      {"legacy", "Hzip", Kind::kInteger, &r.Hzip},
      {"legacy", "Proxy0", Kind::kString, &r.Proxy0},
      {"legacy", "Proxy1", Kind::kString, &r.Proxy1},
      {"legacy", "DumbProxy", Kind::kString, &r.DumbProxy},
      {"legacy", "DenialUrl", Kind::kString, &r.DenialUrl},
      {"legacy", "ReminderUrl", Kind::kString, &r.ReminderUrl},
      {"legacy", "AuthExempt", Kind::kString, &r.AuthExempt},
      {"legacy", "ListDanger", Kind::kString, &r.ListDanger},
      {"legacy", "Mu", Kind::kString, &r.Mu},
      {"Miscellaneous", "SpDbUrl", Kind::kString, &r.SpDbUrl},
      {"Miscellaneous", "SpDbVersion", Kind::kInteger, &r.SpDbVersion},
      {"Interaction", "MenuIcon", Kind::kString, &r.MenuIcon},
  };
  // Optional keys are read only when present and so are never named as missing.
  const Key optional[] = {
      {"legacy", "ConnLimit", Kind::kInteger, &r.ConnLimit},
      {"legacy", "Capacity", Kind::kInteger, &r.Capacity},
      {"legacy", "Fallback", Kind::kInteger, &r.Fallback},
      {"legacy", "UpstreamRefresh", Kind::kMinutes, &r.UpstreamRefreshMs},
      {"legacy", "UpstreamHost", Kind::kString, &r.UpstreamHost},
      {"legacy", "RefLevel", Kind::kInteger, &r.RefLevel},
      {"legacy", "Options", Kind::kInteger, &r.Options},
      {"Miscellaneous", "AvUrl", Kind::kString, &r.AvUrl},
  };
  // Tests for a key without logging anything.
  auto present = [&text](const Key& k) {
    std::string_view s;
    return FindSection(text, k.section, s) && FindValue(s, k.key) != std::string_view::npos;
  };
  // A missing key keeps its default (the log names it); only a value that is there and
  // malformed is a failure. A text with none of the keys is no configuration at all.
  int failures = 0;
  int found = 0;
  bool have_danger = false;
  std::vector<std::string> missing;
  // Points at this call's local list; it is cleared at the end of the loops, before any later
  // return.
  t_missing = &missing;
  for (const Key& k : required) {
    const bool there = present(k);
    found += there ? 1 : 0;
    bool ok = GetArgument(text, k.key, k.section, k.dest, k.kind);
    // An absent key keeps its default and is not counted; only a present but unreadable value is a
    // failure.
    if (there && !ok) ++failures;
    if (ok && std::string_view(k.key) == "ListDanger") have_danger = true;
    if (ok && std::string_view(k.key) == "Reliable") {
      // An optional second value: "Reliable=1,1".
      std::string_view s;
      if (FindSection(text, "legacy", s)) {
        size_t v = FindValue(s, "Reliable");
        // v is valid here because GetArgument has just found the same key.
        std::string_view line = s.substr(v, LineEnd(s, v) - v);
        size_t after = 0;
        int32_t first = 0;
        if (ReadInt(line, 0, first, &after)) {
          while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
          // "Reliable=1,1" sets Reliable2 to 1; with no comma Reliable2 keeps its value; "1,x" is
          // a failure.
          if (after < line.size() && line[after] == ',') {
            int32_t second = 0;
            if (ReadInt(line, after + 1, second)) {
              r.Reliable2 = second;
            } else {
              Failure(4, "argument", "Reliable");
              ++failures;
            }
          }
        }
      }
    }
  }
  for (const Key& k : optional) {
    if (!present(k)) continue;
    ++found;
    if (!GetArgument(text, k.key, k.section, k.dest, k.kind)) ++failures;
  }
  t_missing = nullptr;
  if (found == 0) {
    Log::Get().Print(Log::kAlways, "is$ue: the configuration has none of its keys\n");
    // Adding one makes the result non-zero even when no value failed, such as for an empty text.
    return failures + 1;
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : " ") + m;
    Log::Get().Print(Log::kAlways, "is$ue: the configuration lacks %zu of its keys (their defaults stay): %s\n",
                     missing.size(), list.c_str());
  }
  // The rules are parsed only when ListDanger was read into r.ListDanger.
  if (have_danger && !ParseDangerList(r.ListDanger, r.danger_rules)) {
    Log::Get().Print(Log::kAlways, "is$ue: failed to parse pListDanger\n");
    ++failures;
  }
  return failures;
}

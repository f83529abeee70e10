/*
 * Parses the ad-rules text into per-section lists and answers host and URL queries against them
 * with MatchUrl. Parse reads line by line, tracking the current [section] header, and lower-cases
 * every field except the client-program value. It refuses the whole text at the first bad line,
 * with that line's number in message_out. BuiltIn parses the embedded default text once and yields
 * empty rules if that fails. The queries scan their lists in order; AdLevel combines ad-host
 * membership with the first matching score rule into 0, 1 or 2.
 */
#include "adclass/AdRules.h"

#include <charconv>

#include "adclass/MatchUrl.h"

namespace {

// The default rules, embedded as a string literal at compile time; sizeof counts the literal's
// terminating NUL, which BuiltIn leaves out.
constexpr char kBuiltInText[] =
#include "adclass/adrules_default.txt"
    ;

// ReadMode never accepts 0, so a host mode of 0 in a score rule can mean "no host condition" in
// PathScore.
constexpr int kMinMode = 1;
constexpr int kMaxMode = 10;

// Splits on runs of spaces and tabs and drops empty fields: " a\t\tb " gives {"a", "b"}.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ReadInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be a number: "12x" fails. from_chars accepts a leading minus but not a
  // plus or spaces.
  return ec == std::errc() && p == s.data() + s.size();
}

bool ReadMode(std::string_view s, int& out) { return ReadInt(s, out) && out >= kMinMode && out <= kMaxMode; }

bool ReadTarget(std::string_view s, bool& on_host) {
  if (s == "host") {
    on_host = true;
    return true;
  }
  if (s == "url") {
    on_host = false;
    return true;
  }
  return false;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only; every other byte is left as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool MatchAny(const std::vector<AdRules::Pattern>& list, std::string_view text) {
  for (const AdRules::Pattern& p : list) {
    if (MatchUrl(text, p.text, p.mode)) return true;
  }
  return false;
}


}  // namespace

kv::Result<AdRules> AdRules::Parse(std::string_view text, std::string* message_out) {
  auto refuse = [&](int line_no, const char* why) -> kv::Result<AdRules> {
    if (message_out) *message_out = "line " + std::to_string(line_no) + ": " + why;
    return std::make_error_code(std::errc::invalid_argument);
  };
  if (text.size() > kMaxFileBytes) return refuse(0, "file too large");
  AdRules r;
  std::string section;
  size_t entries = 0;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline is still read. A trailing newline sets pos to the text's size
    // and ends the loop without an extra empty line.
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // CRLF endings are accepted by dropping one trailing CR before the length check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineChars) return refuse(line_no, "line too long");
    if (line.find('\0') != std::string_view::npos) return refuse(line_no, "NUL byte");
    std::vector<std::string_view> f = SplitBlanks(line);
    // Blank lines and lines whose first field starts with '#' are skipped. A '#' later on a line
    // is part of that line's fields.
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0].front() == '[') {
      // A header is a single bracketed field such as [flash]; "[]" fails the size check, and "[a
      // b]" fails because it splits into two fields.
      if (f.size() != 1 || f[0].back() != ']' || f[0].size() < 3) return refuse(line_no, "bad section line");
      section = std::string(f[0].substr(1, f[0].size() - 2));
      static constexpr std::string_view kSections[] = {
          "ad-hosts",       "path-scores",  "flash",          "adware-hosts",        "adware-exceptions",
          "oldstyle-pairs", "direct-hosts", "online-direct-hosts", "values"};
      bool known = false;
      for (std::string_view s : kSections) known = known || s == section;
      if (!known) return refuse(line_no, "unknown section");
      continue;
    }
    // Only entry lines count toward kMaxEntries, not headers, comments or blank lines.
    if (++entries > kMaxEntries) return refuse(line_no, "too many entries");
    // Hosts and URLs are compared lower-cased.
    std::vector<std::string> lf;
    for (std::string_view s : f) lf.push_back(LowerAscii(s));
    Pattern p;
    if (section == "ad-hosts" || section == "adware-hosts" || section == "direct-hosts" ||
        section == "online-direct-hosts") {
      // The mode is read from the raw field; the pattern is the lower-cased one.
      if (f.size() != 2 || !ReadMode(f[0], p.mode)) return refuse(line_no, "expected <mode> <pattern>");
      p.text = lf[1];
      std::vector<Pattern>& list = section == "ad-hosts"       ? r.ad_hosts
                                   : section == "adware-hosts" ? r.adware_hosts
                                   : section == "direct-hosts" ? r.direct_hosts
                                                               : r.online_direct_hosts;
      list.push_back(std::move(p));
    } else if (section == "path-scores") {
      ScoreRule s;
      // A score must be 100, 30 or 10. The optional last pair adds a host condition, as in "30 url
      // 2 /ads/ 1 adhost".
      if ((f.size() != 4 && f.size() != 6) || !ReadInt(f[0], s.score) ||
          (s.score != 100 && s.score != 30 && s.score != 10) || !ReadTarget(lf[1], s.on_host) ||
          !ReadMode(f[2], s.pattern.mode)) {
        return refuse(line_no, "expected <score> <host|url> <mode> <pattern> [<mode> <host>]");
      }
      s.pattern.text = lf[3];
      if (f.size() == 6) {
        if (!ReadMode(f[4], s.host.mode)) return refuse(line_no, "bad host mode");
        s.host.text = lf[5];
      }
      r.score_rules.push_back(std::move(s));
    } else if (section == "flash") {
      FlashRule fl;
      if (f.size() != 3 || !ReadTarget(lf[0], fl.on_host) || !ReadMode(f[1], fl.pattern.mode)) {
        return refuse(line_no, "expected <host|url> <mode> <pattern>");
      }
      fl.pattern.text = lf[2];
      r.flash_rules.push_back(std::move(fl));
    } else if (section == "adware-exceptions") {
      if (f.size() != 1) return refuse(line_no, "expected <pattern>");
      r.adware_exceptions.push_back(lf[0]);
    } else if (section == "oldstyle-pairs") {
      if (f.size() != 2) return refuse(line_no, "expected <host-pattern> <url-pattern>");
      r.oldstyle_pairs.push_back({lf[0], lf[1]});
    } else if (section == "values") {
      if (f.size() != 2) return refuse(line_no, "expected <name> <value>");
      if (lf[0] == "search-prefix") {
        r.search_prefix = lf[1];
      } else if (lf[0] == "portal-suffix") {
        // portal-suffix may repeat and accumulates. The other names overwrite, so the last such
        // line wins.
        r.portal_suffixes.push_back(lf[1]);
      } else if (lf[0] == "client-program") {
        // client-program keeps its original case; every other value is lower-cased.
        r.client_program = std::string(f[1]);
      } else if (lf[0] == "client-host") {
        r.client_host = lf[1];
      } else {
        return refuse(line_no, "unknown value");
      }
    } else {
      // An entry before any header lands here, since section starts out empty.
      return refuse(line_no, "entry outside a section");
    }
  }
  return r;
}

const AdRules& AdRules::BuiltIn() {
  static const AdRules rules = [] {
    kv::Result<AdRules> r = Parse(std::string_view(kBuiltInText, sizeof(kBuiltInText) - 1));
    // A failed parse of the built-in text gives empty rules, so every query then finds nothing.
    return r ? std::move(*r) : AdRules{};
  }();
  return rules;
}


bool AdRules::IsAdHost(std::string_view host) const { return MatchAny(ad_hosts, host); }

bool AdRules::IsDirectHost(std::string_view host) const { return MatchAny(direct_hosts, host); }

bool AdRules::IsOnlineDirectHost(std::string_view host) const { return MatchAny(online_direct_hosts, host); }

int AdRules::PathScore(std::string_view host, std::string_view url, bool* flash_out) const {
  // The flash flag is computed only when asked, from the first matching flash rule, and does not
  // affect the score.
  if (flash_out) {
    *flash_out = false;
    for (const FlashRule& f : flash_rules) {
      if (MatchUrl(f.on_host ? host : url, f.pattern.text, f.pattern.mode)) {
        *flash_out = true;
        break;
      }
    }
  }
  // Order matters: the first rule whose pattern and optional host condition both match gives the
  // score.
  for (const ScoreRule& s : score_rules) {
    if (!MatchUrl(s.on_host ? host : url, s.pattern.text, s.pattern.mode)) continue;
    if (s.host.mode != 0 && !MatchUrl(host, s.host.text, s.host.mode)) continue;
    return s.score;
  }
  return 0;
}

int AdRules::AdLevel(std::string_view host, std::string_view url) const {
  // A listed ad host is level 2 whatever its path. Otherwise score 100 is 2, 30 is 1, and 10 or no
  // match is 0.
  if (IsAdHost(host)) return 2;
  int score = PathScore(host, url, nullptr);
  if (score == 100) return 2;
  return score == 30 ? 1 : 0;
}

bool AdRules::IsAdwareClientHost(std::string_view host) const {
  for (const std::string& e : adware_exceptions) {
    // An exception is a plain prefix of the host, compared without MatchUrl, and it overrides
    // every adware-host pattern: exception "cdn" clears host "cdn.x".
    if (host.substr(0, e.size()) == e) return false;
  }
  return MatchAny(adware_hosts, host);
}

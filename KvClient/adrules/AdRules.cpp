#include "adrules/AdRules.h"

#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "http/HttpHeader.h"
#include "http/MatchUrl.h"
#include "platform/Paths.h"
#include "system/Log.h"
#include "system/Strings.h"

namespace {

constexpr char kBuiltInText[] =
#include "adrules/adrules_default.txt"
    ;

constexpr int kMinMode = 1;
constexpr int kMaxMode = 10;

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

bool MatchAny(const std::vector<AdRules::Pattern>& list, std::string_view text) {
  for (const AdRules::Pattern& p : list) {
    if (MatchUrl(text, p.text, p.mode)) return true;
  }
  return false;
}

std::string_view WithoutExe(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (EndsWithNoCase(name, ".exe")) name.remove_suffix(4);
  return name;
}

bool Contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

std::mutex g_rules_mu;
std::unique_ptr<AdRules> g_rules;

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
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineChars) return refuse(line_no, "line too long");
    if (line.find('\0') != std::string_view::npos) return refuse(line_no, "NUL byte");
    std::vector<std::string_view> f = SplitBlanks(line);
    if (f.empty() || f[0][0] == '#') continue;
    if (f[0].front() == '[') {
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
    if (++entries > kMaxEntries) return refuse(line_no, "too many entries");
    // Hosts and URLs are compared lower-cased.
    std::vector<std::string> lf;
    for (std::string_view s : f) lf.push_back(ToLowerAscii(s));
    Pattern p;
    if (section == "ad-hosts" || section == "adware-hosts" || section == "direct-hosts" ||
        section == "online-direct-hosts") {
      if (f.size() != 2 || !ReadMode(f[0], p.mode)) return refuse(line_no, "expected <mode> <pattern>");
      p.text = lf[1];
      std::vector<Pattern>& list = section == "ad-hosts"       ? r.ad_hosts
                                   : section == "adware-hosts" ? r.adware_hosts
                                   : section == "direct-hosts" ? r.direct_hosts
                                                               : r.online_direct_hosts;
      list.push_back(std::move(p));
    } else if (section == "path-scores") {
      ScoreRule s;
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
        r.portal_suffixes.push_back(lf[1]);
      } else if (lf[0] == "client-program") {
        r.client_program = std::string(f[1]);
      } else if (lf[0] == "client-host") {
        r.client_host = lf[1];
      } else {
        return refuse(line_no, "unknown value");
      }
    } else {
      return refuse(line_no, "entry outside a section");
    }
  }
  return r;
}

const AdRules& AdRules::BuiltIn() {
  static const AdRules rules = [] {
    kv::Result<AdRules> r = Parse(std::string_view(kBuiltInText, sizeof(kBuiltInText) - 1));
    return r ? std::move(*r) : AdRules{};
  }();
  return rules;
}

AdRules AdRules::LoadDefault() {
  std::filesystem::path file = kv::DataFolder() / kFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return BuiltIn();
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::string why;
  kv::Result<AdRules> r = in ? Parse(text, &why) : kv::Result<AdRules>(std::make_error_code(std::errc::io_error));
  if (!r) {
    Log::Get().Print(Log::kAlways, "is$ue: advertisement rules %s refused (%s); built-in list used\n",
                     file.c_str(), why.c_str());
    return BuiltIn();
  }
  return std::move(*r);
}

const AdRules& AdRules::Get() {
  std::lock_guard<std::mutex> lock(g_rules_mu);
  if (!g_rules) g_rules = std::make_unique<AdRules>(LoadDefault());
  return *g_rules;
}

void AdRules::Reload() {
  std::lock_guard<std::mutex> lock(g_rules_mu);
  g_rules = std::make_unique<AdRules>(LoadDefault());
}

bool AdRules::IsAdHost(std::string_view host) const { return MatchAny(ad_hosts, host); }

bool AdRules::IsDirectHost(std::string_view host) const { return MatchAny(direct_hosts, host); }

bool AdRules::IsOnlineDirectHost(std::string_view host) const { return MatchAny(online_direct_hosts, host); }

int AdRules::PathScore(std::string_view host, std::string_view url, bool* flash_out) const {
  if (flash_out) {
    *flash_out = false;
    for (const FlashRule& f : flash_rules) {
      if (MatchUrl(f.on_host ? host : url, f.pattern.text, f.pattern.mode)) {
        *flash_out = true;
        break;
      }
    }
  }
  for (const ScoreRule& s : score_rules) {
    if (!MatchUrl(s.on_host ? host : url, s.pattern.text, s.pattern.mode)) continue;
    if (s.host.mode != 0 && !MatchUrl(host, s.host.text, s.host.mode)) continue;
    return s.score;
  }
  return 0;
}

int AdRules::AdLevel(std::string_view host, std::string_view url) const {
  if (IsAdHost(host)) return 2;
  int score = PathScore(host, url, nullptr);
  if (score == 100) return 2;
  return score == 30 ? 1 : 0;
}

bool AdRules::IsAdwareClientHost(std::string_view host) const {
  for (const std::string& e : adware_exceptions) {
    if (host.substr(0, e.size()) == e) return false;
  }
  return MatchAny(adware_hosts, host);
}

bool AdRules::IsFromClient(std::string_view src_exe) const {
  return !client_program.empty() && !src_exe.empty() && EqualsNoCase(WithoutExe(src_exe), WithoutExe(client_program));
}

bool AdRules::EndsWithPortal(std::string_view text) const {
  for (const std::string& s : portal_suffixes) {
    if (!s.empty() && EndsWithNoCase(text, s)) return true;
  }
  return false;
}

int AdRules::AdClassify(const HttpHeaderReq& request, int aggressiveness, std::string_view src_exe) const {
  const std::string host = ToLowerAscii(request.Host());
  const std::string url = ToLowerAscii(request.Url());
  const int kind = request.Kind().kind;
  const bool has_referer = request.HasField("Referer");
  const std::string referer = has_referer ? ToLowerAscii(request.GetField("Referer")) : std::string();
  const std::string agent = request.HasField("User-Agent") ? request.GetField("User-Agent") : std::string();

  if (agent.starts_with("Gator") && IsAdwareClientHost(host)) return kRemove;
  if (!search_prefix.empty() && referer.starts_with(search_prefix) &&
      (kind == kPage || (kind == kRedir && request.Kind().number == 1))) {
    return kNoAd;
  }
  const bool from_client = IsFromClient(src_exe);
  int c = 0;
  if (kind != kCodeText && kind != kCodeProg && url.find("javascript") == std::string::npos) {
    if (IsAdHost(host) ||
        (from_client && !Contains(host, client_host) && !(has_referer && Contains(referer, client_host)))) {
      c = 100;
    } else {
      bool flash = false;
      c = PathScore(host, url, &flash);
      if (kind == kMediaSwf && flash && c < 30) c = 30;
    }
  }
  if (c + aggressiveness <= 100) return kNoAd;
  if (kind == kMediaImg || kind == kMediaSwf || kind == kMediaOther) return kRemove;
  if (from_client) return (kind == kCodeText || kind == kCodeProg) ? kNoAd : kLikely;
  if (aggressiveness > 70 && (!has_referer || !EndsWithPortal(referer))) return kLikely;
  return kSuspect;
}

bool AdRules::OldStyleCheck(const HttpHeaderReq& request, int aggressiveness) const {
  Log& log = Log::Get();
  log.Print(79, "OldStyle check for '%s' \n", request.Url().c_str());
  if (aggressiveness <= 59) return false;
  const int kind = request.Kind().kind;
  if (kind == kPage || kind == kCodeText || kind == kCodeProg) {
    log.Print(79, "OldStyle false 1\n");
    return false;
  }
  if (kind == kRedir && request.Kind().number == 1) return false;
  const std::string host = ToLowerAscii(request.Host());
  const std::string url = ToLowerAscii(request.Url());
  if (EndsWithPortal(host)) {
    log.Print(79, "OldStyle false 2\n");
    return false;
  }
  bool script = MatchUrl(url, "js", 3) || MatchUrl(url, "javascript", 3);
  for (const HostPathPair& p : oldstyle_pairs) {
    script = script || (Contains(host, p.host) && Contains(url, p.path));
  }
  if (script) {
    log.Print(79, "OldStyle false 3\n");
    return false;
  }
  if (request.HasField("Referer") && EndsWithPortal(ToLowerAscii(request.GetField("Referer")))) {
    log.Print(79, "OldStyle false 4\n");
    return false;
  }
  log.Print(79, "OldStyle true\n");
  return true;
}

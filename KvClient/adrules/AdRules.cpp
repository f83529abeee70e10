// The proxy's side of the advertisement rules: loading, and the request-based checks.
#include "adrules/AdRules.h"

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

// Bare program name: the directory and a trailing .exe (any case) are cut off, e.g.
// C:\Apps\Client.EXE gives Client.
std::string_view WithoutExe(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (EndsWithNoCase(name, ".exe")) name.remove_suffix(4);
  return name;
}

// An empty part matches nothing, so an empty client_host or pair field never counts as found.
bool Contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

std::mutex g_rules_mu;
std::unique_ptr<AdRules> g_rules;

}  // namespace

AdRules AdRules::LoadDefault() {
  std::filesystem::path file = kv::DataFolder() / kFileName;
  std::error_code ec;
  // No file, or it cannot be checked: the built-in rules, with no log line.
  if (!std::filesystem::is_regular_file(file, ec)) return BuiltIn();
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::string why;
  // A failed read becomes an io_error result, so it takes the same refusal path as text that Parse
  // rejects.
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

// False when either name is empty; otherwise the bare names are compared ignoring case.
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

  // A Gator agent asking an adware-client host is removed before any other test.
  if (agent.starts_with("Gator") && IsAdwareClientHost(host)) return kRemove;
  if (!search_prefix.empty() && referer.starts_with(search_prefix) &&
      (kind == kPage || (kind == kRedir && request.Kind().number == 1))) {
    return kNoAd;
  }
  const bool from_client = IsFromClient(src_exe);
  int c = 0;
  // Scripts (code kinds, or a URL mentioning javascript) keep score 0. Otherwise a known ad host
  // scores 100, as does a request from the client program to a host outside client_host unless its
  // Referer names client_host.
  if (kind != kCodeText && kind != kCodeProg && url.find("javascript") == std::string::npos) {
    if (IsAdHost(host) ||
        (from_client && !Contains(host, client_host) && !(has_referer && Contains(referer, client_host)))) {
      c = 100;
    } else {
      bool flash = false;
      c = PathScore(host, url, &flash);
      // A SWF that the path scoring flags as flash scores at least 30.
      if (kind == kMediaSwf && flash && c < 30) c = 30;
    }
  }
  // Score plus aggressiveness must pass 100: score 30 with aggressiveness 70 gives 100 and no ad;
  // with 71 it goes on.
  if (c + aggressiveness <= 100) return kNoAd;
  // Past the threshold, media is removed outright, the client's own code is let through and its
  // other requests are likely ads.
  if (kind == kMediaImg || kind == kMediaSwf || kind == kMediaOther) return kRemove;
  if (from_client) return (kind == kCodeText || kind == kCodeProg) ? kNoAd : kLikely;
  // High aggressiveness marks it likely unless the Referer ends with a portal suffix; otherwise it
  // is only suspect.
  if (aggressiveness > 70 && (!has_referer || !EndsWithPortal(referer))) return kLikely;
  return kSuspect;
}

bool AdRules::OldStyleCheck(const HttpHeaderReq& request, int aggressiveness) const {
  Log& log = Log::Get();
  log.Print(79, "OldStyle check for '%s' \n", request.Url().c_str());
  // Only aggressiveness of 60 and above checks anything; pages, code, a redirect numbered 1,
  // portal hosts, script-like URLs and portal referers all answer false.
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
  // A URL matching js or javascript, or any configured host and path pair both found in it, counts
  // as a script.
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

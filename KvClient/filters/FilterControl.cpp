/*
 * Classifies each browser request on its first pass and rewrites its header for where it will go.
 * Control refuses CONNECT with a generated 501 answer and takes the layered provider's redirection
 * lines. It picks a route through ChooseRoute and the reported-destination rules. It then sets
 * Via, the version, the request form, the connection fields, the weight and the sharing flag.
 * RouteEnvironment supplies the configuration, settings, ad rules and accelerator health, either
 * given directly or built from an UpstreamPool.
 */
#include "filters/FilterControl.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Manager/ConfigRecord.h"
#include "Manager/ModuleManager.h"
#include "adrules/AdRules.h"
#include "http/ControlHeaders.h"
#include "http/HttpHeader.h"
#include "local/OwnAddress.h"
#include "pool/UpstreamPool.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "transaction/Transaction.h"

namespace {

// The redirection lines of the layered provider, in the order it writes them right
// after the request line.
constexpr std::string_view kPreambleFields[] = {"DestIP", "DestPort", "SrcExe"};

bool IsMethod(const HttpHeaderReq& r, std::string_view m) { return EqualsNoCase(r.Method(), m); }

// Both sides are lowered, so the search ignores ASCII case; an empty part always matches.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  return ToLowerAscii(text).find(ToLowerAscii(part)) != std::string::npos;
}

// Unlike the other checks, this match is case-sensitive. Only when it holds does Control call
// ChooseRoute.
bool UserAgentRoutes(const HttpHeaderReq& r) {
  if (!r.HasField("User-Agent")) return false;
  std::string agent = r.GetField("User-Agent");
  return agent.find("Mozilla") != std::string::npos || agent.find("Gator") != std::string::npos;
}

constexpr char kRefusalBody[] = "This proxy does not open tunnels (CONNECT).\r\n";

// A fixed body made in the proxy.
class SliceFixedBody : public DesignSlice {
 public:
  explicit SliceFixedBody(std::string_view text) { buffer_.Append(text); }
  ByteBuffer* Data() override { return &buffer_; }
  bool HasPending() override { return !buffer_.Empty(); }

 private:
  ByteBuffer buffer_{1024};
};

// The health lambda keeps a reference to pool and the name lambda a copy of manager, so both must
// outlive the filter. Without a manager, connection_name is left unset. The proxy port is read
// once, here.
RouteEnvironment PoolEnvironment(UpstreamPool& pool, const ModuleManager* manager,
                                 std::function<void(Transaction&)> make_reference) {
  RouteEnvironment env;
  env.make_reference = std::move(make_reference);
  if (manager) env.connection_name = [manager] { return manager->DialUpEntry(); };
  env.accelerator_usable = [&pool] { return pool.IsUsable(pool.accelerator_health()); };
  env.proxy_port = ConfigRecord::Get().proxy_port;
  return env;
}

}  // namespace

FilterControl::FilterControl(RouteEnvironment environment) : env_(std::move(environment)) {}

FilterControl::FilterControl(UpstreamPool& pool, const ModuleManager* manager,
                             std::function<void(Transaction&)> make_reference)
    : env_(PoolEnvironment(pool, manager, std::move(make_reference))) {}

// The Content-Length counts the body without its terminating NUL: sizeof is 46, giving 45. The
// browser connection is closed after the answer.
void FilterControl::Refuse(Transaction& t) {
  std::string text = "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(sizeof kRefusalBody - 1) + "\r\nConnection: close\r\n\r\n";
  auto h = std::make_unique<HttpHeaderResp>();
  h->ParseText(text);
  h->SetHeaderLength(static_cast<uint32_t>(text.size()));
  t.SetGeneratedResponse(std::make_unique<Msg>(std::move(h), 1, std::make_unique<SliceFixedBody>(kRefusalBody)));
  t.closeDownSocket = true;
  t.req()->header_pending = false;
  Log::Get().Print(Log::kAlways, "%s: CONNECT refused (501)\n", t.Describe());
}

void FilterControl::Process(Transaction& transaction, ByteBuffer*, DesignSlice**) { Control(transaction); }

// Does nothing and returns false unless PQ-Version or Proxy-Connection is present. The
// Proxy-Connection value becomes the Connection value, or "close" when it is absent:
// Proxy-Connection: keep-alive gives Connection: keep-alive.
bool FilterControl::PrepareForOrigin(HttpHeaderReq& r) {
  if (!r.HasField("PQ-Version") && !r.HasField("Proxy-Connection")) return false;
  for (std::string_view f : {"PQ-Version", "FPF", "X-Kelvarion-Username"}) r.RemoveField(f);
  const std::string mode = r.HasField("Proxy-Connection") ? r.GetField("Proxy-Connection") : "close";
  r.RemoveField("Proxy-Connection");
  r.ReplaceField("Connection", mode);
  r.ToOriginForm();
  return true;
}

// An address of 0 means no usable destination was reported (TakeReportedDestination stores 0 when
// inet_pton fails), so port and program are not looked at. The program match is a substring match,
// so "myaol.exe" counts.
bool FilterControl::IsOnlineDestination(const Transaction& t) {
  if (t.onlineService) return true;
  const ReportedDestination& d = t.reportedDestination;
  if (d.address == 0) return false;
  if (d.port == kOnlinePortA || d.port == kOnlinePortB) return true;
  return ContainsNoCase(d.program, "aol") || ContainsNoCase(d.program, "acsd.exe");
}

// Succeeds only when the very first field is DestIP. The following names are taken in order while
// they match, so DestIP then SrcExe fills values[0] and values[2] and leaves values[1] as it was.
// Any of the three names after the matched run, such as a second DestIP, fails the whole read.
bool FilterControl::ReadPreamble(const HttpHeaderReq& request, std::string (&values)[3]) {
  // Only the lines the layered provider writes count: right after the request line,
  // in its order. The same names anywhere else come from the client.
  if (request.FieldCount() == 0 || !EqualsNoCase(request.FieldAt(0).first, kPreambleFields[0])) return false;
  size_t at = 0;
  // at moves only on a match, so a skipped name is not looked for again.
  for (size_t k = 0; k < 3 && at < request.FieldCount(); ++k) {
    if (EqualsNoCase(request.FieldAt(at).first, kPreambleFields[k])) values[k] = request.FieldAt(at++).second;
  }
  for (size_t i = at; i < request.FieldCount(); ++i) {
    for (std::string_view name : kPreambleFields) {
      if (EqualsNoCase(request.FieldAt(i).first, name)) return false;
    }
  }
  return true;
}

// Every preamble field is removed whatever the outcome, so none goes on to the server. On failure
// reportedDestination keeps its earlier values. A port that is not a number becomes 0 through
// atoi.
void FilterControl::TakeReportedDestination(Transaction& transaction, HttpHeaderReq& request) const {
  Log& log = Log::Get();
  std::string values[3];
  const bool from_provider = ReadPreamble(request, values);
  if (!from_provider) {
    log.Print(Log::kAlways, "is$ue: redirection lines outside the preamble dropped in (%s)\n", transaction.id().c_str());
  } else {
    std::string ip(TrimBlanks(values[0]));
    in_addr a{};
    ReportedDestination& d = transaction.reportedDestination;
    d.address = inet_pton(AF_INET, ip.c_str(), &a) == 1 ? a.s_addr : 0;
    d.port = std::atoi(values[1].c_str());
    d.program = CleanHeaderValue(TrimBlanks(values[2]));
    log.Print(Log::kAlways, "DestIp=%s  DestPort=%s  SrcExe='%s'\n", ip.c_str(), values[1].c_str(),
              d.program.c_str());
  }
  for (std::string_view name : kPreambleFields) request.RemoveField(name);
}

// The query is cut off before the extension test, so "/Setup.EXE?v=2" counts as a download.
// Otherwise the request's classification decides.
bool FilterControl::IsDownload(const HttpHeaderReq& r) const {
  std::string path = ToLowerAscii(r.Url());
  path = path.substr(0, path.find('?'));
  for (std::string_view ext : {".exe", ".zip", ".cab"}) {
    if (path.ends_with(ext)) return true;
  }
  return r.Kind().kind == kMediaOther || r.Kind().pass_by;
}

// Only the loopback names with the configured proxy port count; localhost on another port does
// not.
bool FilterControl::NamesThisProxy(const HttpHeaderReq& r) const {
  std::string host = ToLowerAscii(r.Host());
  return (host == "127.0.0.1" || host == "localhost") && r.Port() == env_.proxy_port;
}

// The first rule that applies wins. Parental control forces the accelerator. Acceleration off or
// HandleProxy 0 forces the origin, and HandleProxy 4 sends non-page requests there unless
// MaximumPrivacy is on. HandleProxy 1 forces the accelerator even before the health check. Online
// requests go to the origin unless they are images, SWF or ad hosts. Outside mode 3, without
// MaximumPrivacy, downloads and unreduced JPEGs also stay on the origin.
int FilterControl::ChooseRoute(const HttpHeaderReq& r, bool online) const {
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  if (env_.ParentalOn()) return kRouteAccelerator;
  if (!s.EnableAcceleration || cfg.HandleProxy == 0) return kRouteOrigin;
  if (cfg.HandleProxy == 4 && r.Kind().kind != kPage && !s.MaximumPrivacy) return kRouteOrigin;
  if (cfg.HandleProxy == 1) return kRouteAccelerator;
  if (!env_.AcceleratorUsable()) return kRouteOrigin;
  const std::string host = ToLowerAscii(r.Host());
  const std::string url = ToLowerAscii(r.Url());
  if (url.starts_with("ftp://")) return kRouteAccelerator;
  if (!IsMethod(r, "GET") && !IsMethod(r, "POST")) return kRouteOrigin;
  const AdRules& rules = env_.Rules();
  if (rules.IsDirectHost(host)) return kRouteOrigin;
  if (online && rules.IsOnlineDirectHost(host)) return kRouteOrigin;
  if (cfg.IsDangerous(url)) return kRouteOrigin;
  const int kind = r.Kind().kind;
  if (online && kind != kMediaImg && kind != kMediaSwf && !rules.IsAdHost(host)) return kRouteOrigin;
  if (env_.EffectiveMode() != 3 && !s.MaximumPrivacy) {
    if (IsDownload(r)) return kRouteOrigin;
    if (!env_.ImagesReduced() && kind == kMediaImg && r.Kind().number == kImageJpeg) return kRouteOrigin;
  }
  return kRouteAccelerator;
}

// Non-media weighs 1.0, conditional media 1.1, and ads 1.2 when ad removal is on. A GIF at level 4
// weighs 1.6; as an ad with removal off it weighs 1.6 × 1.25 = 2.0. Levels 6 and 7 give 1.4. A
// reduced JPEG at level 2 or 3 weighs 2.5. SWF, other media and unreduced JPEGs reach 3.0.
double FilterControl::Weight(const HttpHeaderReq& r, std::string_view src_exe) const {
  const SettingsRecord& s = env_.Settings();
  const int kind = r.Kind().kind;
  const int sub = r.Kind().number;
  if (kind != kMediaImg && kind != kMediaSwf && kind != kMediaOther) return 1.0;
  if (r.HasField("If-Modified-Since") || r.HasField("If-None-Match")) return 1.1;
  const bool ad = env_.Rules().AdClassify(r, s.Aggressiveness, src_exe) != AdRules::kNoAd;
  if (s.AdsRemoval && ad) return 1.2;
  const int level = ImageLevel(s);
  if (kind == kMediaImg && sub == kImageGif) {
    double w;
    if ((env_.Config().Options & kOptionPages) || level < 2) {
      w = 2.0;
    } else if (level <= 3) {
      w = 1.8;
    } else if (level <= 5) {
      w = 1.6;
    } else if (level > 7) {
      w = 1.2;
    } else {
      w = 1.4;
    }
    return ad ? w * 1.25 : w;
  }
  if (kind == kMediaImg && sub == kImageJpeg && env_.ImagesReduced() && level > 1) {
    if (level < 4) return 2.5;
    if (level < 6) return 2.0;
    if (level > 7) return 1.2;
    return 1.6;
  }
  if (kind == kMediaImg && sub != kImageJpeg) return 1.0;
  return 3.0;
}

// Works only on the first pass over a request header. It returns 1 when the header was changed and
// 0 otherwise.
int FilterControl::Control(Transaction& t) {
  Msg* msg = t.req();
  if (!msg || !msg->first_pass || !msg->header) return 0;
  Log& log = Log::Get();
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  HttpHeaderReq* r = t.ReqHeader();
  // An unparsable header still gets a route: the accelerator only when parental control is on, or
  // acceleration is on with HandleProxy 1. Its browser connection is closed afterwards.
  if (!r || !r->IsValid()) {
    t.weight = 1.0;
    t.closeDownSocket = true;
    t.hasBody = true;
    t.isGetOrHead = false;
    t.parentalRoute = false;
    t.route = env_.ParentalOn() || (s.EnableAcceleration && cfg.HandleProxy == 1) ? kRouteAccelerator : kRouteOrigin;
    return 0;
  }
  if (IsMethod(*r, "CONNECT")) {
    Refuse(t);
    return 0;
  }
  // A dependent stream returns before any field is changed.
  if (t.streamKind == Transaction::kStreamDependent) return 0;

  if (r->HasField("Expect")) log.Print(Log::kAlways, "unimplemented  %s: %s\n", "Expect", r->GetField("Expect").c_str());
  r->RemoveField("Te");
  // Multi-range requests lose their range and conditional fields, which leaves a plain request for
  // the whole body.
  if (r->IsMultiRange()) {
    r->DumpFields(Log::kAlways, "rare occurrence: multipart byteranges:\n", "---\n");
    for (std::string_view f : {"Range", "If-Range", "If-Unmodified-Since", "If-Match"}) r->RemoveField(f);
  }
  bool any_preamble = false;
  for (std::string_view name : kPreambleFields) any_preamble = any_preamble || r->HasField(name);
  if (any_preamble) TakeReportedDestination(t, *r);

  const std::string& url = r->Url();
  // The tag is taken off only when something comes before it, and the request is then classified
  // again from the shortened URL.
  if (url.size() > kFullQualityTag.size() && std::string_view(url).ends_with(kFullQualityTag)) {
    t.fullQuality = kFullQuality;
    r->SetUrl(url.substr(0, url.size() - kFullQualityTag.size()));
    r->Classify();
  }

  const bool online = IsOnlineDestination(t);
  if (env_.ParentalOn()) {
    t.route = kRouteAccelerator;
  } else if (t.fullQuality == 0 && UserAgentRoutes(*r)) {
    t.route = ChooseRoute(*r, online);
  } else {
    t.route = kRouteOrigin;
  }
  // An origin route becomes the reported destination when one was reported and Reliable2 is above
  // 1, or above 0 for online destinations.
  if (t.route == kRouteOrigin && t.reportedDestination.address != 0 &&
      (cfg.Reliable2 > 1 || (online && cfg.Reliable2 > 0))) {
    t.route = kRouteReported;
  }
  // An online request whose host is this proxy goes to the accelerator with its Host field
  // removed.
  if (t.route == kRouteReported && online && NamesThisProxy(*r)) {
    r->RemoveField("Host");
    t.route = kRouteAccelerator;
  }
  log.Print(Log::kAlways, "route=%d for (%s)='%s'  reqType=%s'\n", t.route, t.id().c_str(), r->Url().c_str(),
            r->Kind().Describe().c_str());

  // The request carries this proxy's name on, so that one that comes back to it through
  // another party ends there (FilterGenerator).
  const std::string via = std::string(r->Version() >= 101 ? "1.1 " : "1.0 ") + OwnAddress::ViaName();
  if (r->HasField("Via")) {
    const std::string before = r->GetField("Via");
    r->RemoveField("Via");
    r->AddField("Via", before + ", " + via);
  } else {
    r->AddField("Via", via);
  }

  // A chunked body keeps HTTP/1.1: HTTP/1.0 has no chunked coding.
  if (t.route != kRouteAccelerator && r->Version() == 101 && (IsMethod(*r, "PUT") || IsMethod(*r, "POST")) &&
      !r->LengthUnusable()) {
    r->SetVersion(100);
  }
  // The reported route keeps the form the request came in.
  if (t.route == kRouteOrigin) {
    r->ToOriginForm();
  } else if (t.route == kRouteAccelerator || t.route == kRouteSecondUpstream) {
    r->ToAbsoluteForm();
  }

  // Keep-alive is refused for online requests sent to their reported destination, and
  // closeDownSocket follows the same choice. Every route other than the origin gets
  // Proxy-Connection as well as Connection.
  const bool keep = r->AllowsKeepAlive() && !(t.route == kRouteReported && online);
  t.closeDownSocket = !keep;
  const char* mode = keep ? "keep-alive" : "close";
  r->RemoveField("Connection");
  r->RemoveField("Proxy-Connection");
  if (t.route == kRouteOrigin) {
    r->AddField("Connection", mode);
  } else {
    r->AddField("Proxy-Connection", mode);
    r->AddField("Connection", mode);
  }
  if (t.route == kRouteAccelerator && online) {
    for (std::string_view f : {"X-z", "X-Pageview", "X-AIM", "X-IWX"}) r->RemoveField(f);
  }
  t.isGetOrHead = IsMethod(*r, "GET") || IsMethod(*r, "HEAD");
  t.hasBody = !t.isGetOrHead;
  // Set only with HandleProxy 4, acceleration on and parental control off.
  t.parentalRoute = !env_.ParentalOn() && s.EnableAcceleration && cfg.HandleProxy == 4;
  t.weight = Weight(*r, t.reportedDestination.program);

  if (t.route == kRouteAccelerator) {
    if (!r->Kind().IsMedia()) r->RemoveField("Accept-Encoding");
    // Only a request the accelerator server will get reads its reference page back
    // from the cache: one it cannot take now goes to the origin server instead.
    if (env_.AcceleratorUsable()) env_.MakeReference(t);
    // Without a reference page the tag passed on is empty.
    std::string_view tag = t.referencePage ? std::string_view(t.referencePage->digest) : std::string_view();
    AddControlHeaders(*r, tag, t.adAction, cfg, s, env_.ConnectionName());
  }
  // This runs before mayShare is set, so a request whose cookie is dropped here counts as
  // cookieless below.
  if (s.MaximumPrivacy && (t.adAction == 1 || t.adAction == 2)) r->RemoveField("Cookie");
  // A full-quality request is never shared. Any other is shared when it goes to the accelerator,
  // is media or a download, or carries no Cookie.
  if (t.fullQuality != 0) {
    t.mayShare = false;
  } else {
    t.mayShare = t.route == kRouteAccelerator || r->Kind().IsMedia() || IsDownload(*r) || !r->HasField("Cookie");
  }
  log.Print(125, "Control: closeDownSocket=%d\n", t.closeDownSocket ? 1 : 0);
  return r->Changed() ? 1 : 0;
}

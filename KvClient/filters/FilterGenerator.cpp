/*
 * Decides, on a request's first pass once its header has been read, whether the proxy answers the
 * request itself or lets it go out prepared. Process tries these in order: a request to this proxy
 * or one looping back through it, a parental-control block (or 400 for an unreadable header), an
 * ad placeholder, and a 304 built from the URL cache. Every answer ends in MarkAnswered, which
 * installs the generated response, fills the output slot with a SliceGenerator and closes the
 * browser connection. A request that passes gets privacy scrubbing, an ad action and a
 * reference-page flag on its transaction. MakeReference acts on that flag later, using the URL map
 * that ResponseFinished keeps up to date.
 */
#include "filters/FilterGenerator.h"

#include <memory>

#include "Manager/ConfigRecord.h"
#include "adrules/AdRules.h"
#include "cache/BrowserCache.h"
#include "common/Brand.h"
#include "filters/FilterControl.h"
#include "http/HttpHeader.h"
#include "kvrclnt/include/kvrclnt.h"
#include "local/ErrorPage.h"
#include "local/Placeholders.h"
#include "local/SliceGenerated.h"
#include "refcache/RefCache.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "system/SystemClock.h"
#include "transaction/Transaction.h"

namespace {

constexpr std::string_view kHttpPrefix = "http://";
// Slot numbers: the generated Msg takes its body under slot 1, and MarkAnswered uses request stage
// slot 2 when Process was given no output slot.
constexpr int kSlotGeneratedBody = 1;
constexpr int kSlotAnswered = 2;

// Only a tag at the very end of the URL counts; the same text elsewhere in the URL does not.
bool HasFullQualityTag(const HttpHeaderReq& r) {
  return std::string_view(r.Url()).ends_with(FilterControl::kFullQualityTag);
}

// ASCII-only: only bytes A-Z change, so the result does not depend on a locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of a Referer: after "http://", up to the first '/' (and a port), lower-cased.
std::string RefererHost(std::string_view referer) {
  if (StartsWithNoCase(referer, kHttpPrefix)) referer.remove_prefix(kHttpPrefix.size());
  referer = referer.substr(0, referer.find('/'));
  referer = referer.substr(0, referer.find(':'));
  return Lower(referer);
}

std::string StatusLineVersion(const HttpHeaderReq* r) {
  // HTTP/1.1 only when the request's version number is at least 101; no header at all gives
  // HTTP/1.0.
  return r && r->Version() >= 101 ? "HTTP/1.1" : "HTTP/1.0";
}

// Makes the generated response message of an answer.
std::unique_ptr<Msg> GeneratedResponse(const std::string& text, std::unique_ptr<DesignSlice> body) {
  auto h = std::make_unique<HttpHeaderResp>();
  // The whole text, blank line included, is the header, so its length is the text's size and the
  // body comes only from the slice.
  h->ParseText(text);
  h->SetHeaderLength(static_cast<uint32_t>(text.size()));
  return std::make_unique<Msg>(std::move(h), kSlotGeneratedBody, std::move(body));
}

}  // namespace

FilterGenerator::FilterGenerator(RouteEnvironment environment, CacheStore* store, FreshnessRandom random,
                                 std::function<int64_t()> now_tick)
    : env_(std::move(environment)), store_(store), random_(std::move(random)), now_tick_(std::move(now_tick)) {
  // With no injected clock, cache ages are measured on the proxy's own TickMs.
  if (!now_tick_) now_tick_ = [] { return static_cast<int64_t>(TickMs()); };
  // The URL map starts out filled from the store. ResponseFinished then adds each finished
  // response.
  map_.populate(store_);
}

void FilterGenerator::ResponseFinished(std::string_view url, uint32_t size) { map_.ResponseFinished(url, size); }

// Example: list ` "a", W/"b"` against stored `"b"` gives "a" and then "b" after trimming and
// stripping, so it matches. A weak prefix on either side is ignored.
bool FilterGenerator::EntityTagListMatches(std::string_view list, std::string_view stored) {
  auto strip = [](std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.size() >= 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/') tag.remove_prefix(2);
    return tag;
  };
  stored = strip(stored);
  // An empty stored tag never matches, not even "*".
  if (stored.empty()) return false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = strip(list.substr(0, comma));
    if (tag == "*" || tag == stored) return true;
    // That was the last element, so none matched.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Splits on every dot, so an empty host gives one empty label and returns "".
std::string FilterGenerator::DomainOf(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t at = 0;
  while (true) {
    const size_t dot = host.find('.', at);
    labels.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const size_t n = labels.size();
  size_t keep = 2;
  if (n >= 3 && labels[n - 1].size() == 2 && labels[n - 2].size() <= 2) keep = 3;
  // A host with no more labels than are kept, such as "localhost" or "example.com", is returned
  // whole (lower-cased).
  if (keep >= n) return Lower(host);
  size_t start = 0;
  for (size_t i = 0; i < n - keep; ++i) start += labels[i].size() + 1;
  return Lower(host.substr(start));
}

// Order matters: an exempt host passes before anything else, and unusable settings block every
// other request. Disabled parental control then passes it, and a missing or unreadable header is
// blocked. With a null header this returns false only when the settings are usable and parental
// control is off.
bool FilterGenerator::CheckParental(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  const std::string host = r ? Lower(r->Host()) : std::string();
  const int policy = GetPolicyType();
  // An empty exempt domain would occur in every host: it exempts nothing.
  const std::string& exempt = env_.Config().AuthExempt;
  if (!exempt.empty() && !host.empty() && BelongsToDomain(exempt.c_str(), host.c_str())) return false;
  if (!PControlSettingsOK(false)) return true;
  if (!IsParentalControlEnabled()) return false;
  if (!r || !r->IsValid()) return true;

  if (r->HasField("Referer")) {
    const std::string referrer = RefererHost(r->GetField("Referer"));
    const int kind = r->Kind().kind;
    // Kinds fetched as parts of a page (pictures, movies, code and unknown non-pages) get the
    // Referer rule below. Pages go straight to the site check.
    const bool picture_like = kind == kMediaImg || kind == kMediaSwf || kind == kMediaOther || kind == kCodeText ||
                              kind == kCodeProg || kind == kUnknownNonPage;
    if (picture_like) {
      const std::string domain = DomainOf(host);
      const bool same_domain = BelongsToDomain(domain.c_str(), referrer.c_str());
      const bool pics_allowed = CanLoadPicsFromOtherDomains();
      if (!same_domain) {
        // Cross-domain with pictures from other domains disallowed: blocked for any non-zero
        // policy; under policy 0 blocked unless CheckSite gives 1.
        if (!pics_allowed) return policy != 0 || CheckSite(host.c_str(), policy) != 1;
        // Cross-domain pictures allowed under policy 0 pass without a site check. Other policies
        // fall through to it.
        if (policy == 0) return false;
      } else if (pics_allowed && policy == 0) {
        return false;
      }
    }
  }
  // Under policy 0 the request is blocked when CheckSite gives 0, under policy 1 when it gives 1.
  // Any other policy never blocks here.
  const int c = CheckSite(host.c_str(), policy);
  if (policy == 0) return c == 0;
  if (policy == 1) return c == 1;
  return false;
}

int FilterGenerator::PlaceholderFor(const HttpHeaderReq* r, bool html_otherwise) const {
  const int kind = r ? r->Kind().kind : 0;
  // A movie gets the flash placeholder only when the configuration asks for it; otherwise it falls
  // to the picture placeholder below.
  if (kind == kMediaSwf && env_.Config().flash_placeholder != 0) return kPlaceholderFlash;
  // RemoveAd passes false, so even a page ad gets the GIF. BlockPage passes true, so a page (or an
  // unknown kind) gets the HTML placeholder.
  if (!html_otherwise || kind == kMediaImg || kind == kMediaSwf) return kPlaceholderGif;
  return kPlaceholderHtml;
}

void FilterGenerator::MarkAnswered(Transaction& t, DesignSlice** output_slot) {
  Msg* req = t.req();
  // Clearing first_pass stops Process and later first-pass work from treating the request as new.
  req->first_pass = false;
  req->header_pending = false;
  // The request's body (if any) is never read: the browser connection ends here.
  t.closeDownSocket = true;
  // A slot that already holds a slice keeps it. A new SliceGenerator goes only into an empty slot.
  if (!output_slot) output_slot = t.StageSlot(kDirectionRequest, kSlotAnswered);
  if (output_slot && !*output_slot) *output_slot = new SliceGenerator;
}

void FilterGenerator::AnswerWithPlaceholder(Transaction& t, DesignSlice** output_slot, int code) {
  const Placeholder& p = GetPlaceholder(code);
  // Content-Length is the placeholder body's size, which is exactly what SliceGenerated carries.
  std::string text = StatusLineVersion(t.ReqHeader()) + " 200 OK\r\nContent-Type: " + std::string(p.content_type) +
                     "\r\nContent-Length: " + std::to_string(p.body.size()) +
                     "\r\nDate: " + FormatHttpDate(NowCalendarMs()) + "\r\n\r\n";
  t.SetGeneratedResponse(GeneratedResponse(text, std::make_unique<SliceGenerated>(p.body)));
  MarkAnswered(t, output_slot);
  // Recorded as removed, unlike cache answers, which are recorded as cached.
  t.timing.type = TimeData::kRemoved;
}

void FilterGenerator::AnswerBlocked(Transaction& t, DesignSlice** output_slot, int code) {
  const Placeholder& p = GetPlaceholder(code);
  std::string body = p.body;
  if (code == kPlaceholderHtml) {
    // Says whose page it is, what happened and what to do.
    const bool store_unusable = !PControlSettingsOK(false);
    const std::string product = kv::GetBrand().GetProductName();
    const HttpHeaderReq* r = t.ReqHeader();
    // The host is escaped before going into the HTML. An unreadable header leaves it out of the
    // sentence.
    const std::string host = r && r->IsValid() ? ErrorPage::Escape(r->Host()) : std::string();
    body = "<html><head><meta charset=\"utf-8\"><title>Blocked by parental control</title></head><body>"
           "<h2 align=\"center\">" + product + "</h2>";
    const std::string& row = GetPlaceholder(kPlaceholderHtml).body;  // the placeholder's row
    const size_t from = row.find("<p"), to = row.find("</p>");
    // Copies the placeholder row from its first "<p" through its first "</p>" (4 characters). If
    // either is missing, nothing is copied.
    if (from != std::string::npos && to != std::string::npos) body += row.substr(from, to + 4 - from);
    body += "<p align=\"center\">This page" + (host.empty() ? std::string() : " on <b>" + host + "</b>") +
            " is blocked by the parental-control policy.</p>";
    if (store_unusable) {
      body +=
          "<p align=\"center\">The parental-control settings are missing or damaged, so every page is blocked "
          "until they are saved again: ask whoever set up parental control on this computer (its administrator) to "
          "save them again.</p>";
    } else {
      body +=
          "<p align=\"center\">If you need this page, ask whoever set up parental control on this computer (the "
          "person who knows its password) to allow it.</p>";
    }
    body += "</body></html>";
  }
  // Content-Length comes from the final body, which for HTML is the page built above, not the
  // placeholder's.
  std::string text = StatusLineVersion(t.ReqHeader()) + " 403 Forbidden\r\nContent-Type: " +
                     std::string(p.content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nDate: " + FormatHttpDate(NowCalendarMs()) + "\r\n\r\n";
  t.SetGeneratedResponse(GeneratedResponse(text, std::make_unique<SliceGenerated>(body)));
  MarkAnswered(t, output_slot);
  t.timing.type = TimeData::kRemoved;
}

void FilterGenerator::AnswerWithPage(Transaction& t, DesignSlice** output_slot, const std::string& page) {
  // The header text keeps its blank line. The body is everything after the first one.
  const size_t body = page.find("\r\n\r\n") + 4;
  t.SetGeneratedResponse(GeneratedResponse(page.substr(0, body), std::make_unique<SliceGenerated>(page.substr(body))));
  MarkAnswered(t, output_slot);
  t.timing.type = TimeData::kRemoved;
}

void FilterGenerator::AnswerUnreadable(Transaction& t, DesignSlice** output_slot) {
  // Passes false where AnswerForThisProxy passes whether the method is HEAD.
  AnswerWithPage(t, output_slot, ErrorPage::Make(400, "Bad Request", "The proxy cannot read this request.", false));
  Log::Get().Print(80, "Parental: unreadable request refused: %s\n", t.Describe());
}

bool FilterGenerator::AnswerForThisProxy(Transaction& t, DesignSlice** output_slot) {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || !r->IsValid()) return false;
  const bool head = r->Method() == "HEAD";
  // The Via check comes first, so a looping request gets 508 whatever host it names.
  if (r->HasField("Via") && r->GetField("Via").find(OwnAddress::ViaName()) != std::string::npos) {
    AnswerWithPage(t, output_slot,
                   ErrorPage::Make(508, "Loop Detected",
                                   "This request came back to the proxy that had sent it on, so it ends here.", head));
    Log::Get().Print(Log::kAlways, "is$ue: (%s) request loop ended: %s\n", t.id().c_str(), t.Describe());
    return true;
  }
  // Built once, so the ports are those configured at the first valid request.
  if (!own_) own_.emplace(std::vector<uint16_t>{env_.Config().proxy_port, env_.Config().pass_through_port});
  if (!own_->Names(r->Host(), r->Port())) return false;
  AnswerWithPage(t, output_slot, ErrorPage::ThisProxyPage(head));
  Log::Get().Print(56, "(%s) the proxy's own address: %s\n", t.id().c_str(), t.Describe());
  return true;
}

bool FilterGenerator::BlockPage(Transaction& t, DesignSlice** output_slot) {
  const HttpHeaderReq* r = t.ReqHeader();
  AnswerBlocked(t, output_slot, PlaceholderFor(r, true));
  Log& log = Log::Get();
  log.Print(80, "Parental: page blocked: %s\n", t.Describe());
  // The request's fields go to the log at the same level as the block message.
  if (r) r->DumpFields(80, "REQ--------\n", "---------\n");
  return true;
}

bool FilterGenerator::RemoveAd(Transaction& t, DesignSlice** output_slot) {
  AnswerWithPlaceholder(t, output_slot, PlaceholderFor(t.ReqHeader(), false));
  Log::Get().Print(80, "Ad removed: %s\n", t.Describe());
  return true;
}

void FilterGenerator::ScrubPrivacy(Transaction& t) const {
  HttpHeaderReq* r = t.ReqHeader();
  if (!r || !env_.Settings().MaximumPrivacy) return;
  const std::string host = Lower(r->Host());
  // Cookies are dropped only for hosts the ad rules name; other hosts keep them.
  if (r->HasField("Cookie") && env_.Rules().IsAdHost(host)) r->RemoveField("Cookie");
  if (r->HasField("Referer")) {
    const std::string referer = r->GetField("Referer");
    const bool same = StartsWithNoCase(referer, kHttpPrefix) && DomainOf(RefererHost(referer)) == DomainOf(host);
    if (!same) r->RemoveField("Referer");
  }
}

int FilterGenerator::AdAction(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || HasFullQualityTag(*r) || r->IsFtp()) return AdRules::kNoAd;
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  // Movies go whenever animation stopping is on, before and regardless of the ad-handling switch
  // below.
  if (s.StopFlashAnimation && r->Kind().kind == kMediaSwf) return AdRules::kRemove;
  // HandleAdsOverride 0 follows the user's AdsRemoval, 2 turns handling off, and any other value
  // turns it on.
  const bool handle = (cfg.HandleAdsOverride != 0 && cfg.HandleAdsOverride != 2) ||
                      (cfg.HandleAdsOverride == 0 && s.AdsRemoval);
  if (!handle) return AdRules::kNoAd;
  std::string preamble[3];
  // The program name is the third preamble value, present only when the layered provider wrote the
  // preamble; otherwise the rules see an empty name.
  const std::string_view program = FilterControl::ReadPreamble(*r, preamble) ? std::string_view(preamble[2]) : "";
  int action = env_.Rules().AdClassify(*r, s.Aggressiveness, program);
  Log::Get().Print(78, "ad action=%d for (%s)='%s' \n", action, t.id().c_str(), r->Url().c_str());
  // In effective mode 0, a suspect or likely ad is removed here when the old-style check agrees.
  if (env_.EffectiveMode() == 0 && (action == AdRules::kSuspect || action == AdRules::kLikely) &&
      env_.Rules().OldStyleCheck(*r, s.Aggressiveness)) {
    return AdRules::kRemove;
  }
  return action;
}

int FilterGenerator::CacheAnswerKind(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || env_.Config().HandleCache == 0 || r->IsFtp()) return kCacheNone;
  // Requests are answered from the cache only for MSIE versions of at least kMinMsieVersion; any
  // other browser always goes out.
  if (r->MsieVersion() < kMinMsieVersion) return kCacheNone;
  if (r->WantsFreshCopy() || r->HasField("Range") || r->Method() != "GET") return kCacheNone;
  // Only a conditional GET can be answered with 304, so a request without If-Modified-Since goes
  // out.
  if (!r->HasField("If-Modified-Since")) return kCacheNone;
  const int kind = r->Kind().kind;
  if (kind == kCodeText || kind == kCodeProg || kind == kUnknownNonPage) return kCacheCode;
  if (kind == kMediaImg || kind == kMediaSwf || kind == kMediaOther) return kCacheMedia;
  return kCacheNone;
}

bool FilterGenerator::AnswerFromCache(Transaction& t, DesignSlice** output_slot, int kind) {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r) return false;
  Log& log = Log::Get();
  log.Print(78, "%s: cache entry found\n", t.Describe());
  r->DumpFields(78, "Request-------\n", "---------\n");
  // The store is keyed by the absolute URL, so a request in origin form still finds its entry.
  const std::string url = AbsoluteRequestUrl(t);
  std::unique_ptr<HttpHeader> stored;
  CacheTimes times;
  // A failed lookup, or one that finds no header, lets the request go out.
  if (!pceInfo(stored, times, url.c_str(), true, store_) || !stored) return false;
  auto* entry = dynamic_cast<HttpHeaderResp*>(stored.get());
  if (!entry) return false;

  const int64_t now = now_tick_();
  if (entry->Status() != 200 && entry->Status() != 304) return false;
  // An entry that was partial, warned about or set cookies is never used to confirm the browser's
  // copy.
  for (std::string_view f : {"Content-Range", "Warning", "Set-Cookie"}) {
    if (entry->HasField(f)) return false;
  }
  // Only entries with no expiry time but with both a sync and a modification time qualify.
  if (times.expire != kUnknownTick || times.last_sync == kUnknownTick || times.last_modified == kUnknownTick)
    return false;
  // The modification must come before the sync, and the sync must not be in the future.
  if (!(times.last_modified <= times.last_sync && times.last_sync <= now)) return false;
  // Body sizes from 2 to 51200 bytes, inclusive.
  if (times.size < kMinCachedBodyBytes || times.size > kMaxCachedBodyBytes) return false;

  // The store holds what the proxy delivered, not what this browser holds: answer
  // "not modified" only when the browser's own validators name the stored copy.
  if (r->HasField("If-None-Match")) {
    // CacheAnswerKind required If-Modified-Since, so it is always present here. When If-None-Match
    // is also sent, the tags decide alone and the dates are not compared.
    if (!entry->HasField("ETag") || !EntityTagListMatches(r->JoinField("If-None-Match"), entry->GetField("ETag")))
      return false;
  } else {
    const auto since = ParseHttpDate(r->GetField("If-Modified-Since"));
    const auto modified = entry->HasField("Last-Modified") ? ParseHttpDate(entry->GetField("Last-Modified"))
                                                           : std::optional<int64_t>(CalendarMsFromTick(times.last_modified));
    // A stored modification later than the browser's date means the browser holds an older copy,
    // so the request goes out.
    if (!since || !modified || *modified > *since) return false;
  }

  // Example: last_modified 1000, last_sync 61000 and now 121000 give an age of 60000 ms and a
  // stability of 60000 ms.
  const int64_t age = now - times.last_sync;
  const int64_t stability = times.last_sync - times.last_modified;
  const ConfigRecord& cfg = env_.Config();
  const FreshnessLimits first{cfg.MaxAge1Ms, cfg.MaxRatio1};
  const FreshnessLimits second{cfg.MaxAge2Ms, cfg.MaxRatio2};
  // Two age/ratio limit pairs from the configuration and one random draw decide freshness.
  if (!CacheFreshness::Passes(age, stability, times.size, kind, first, second, random_.Get())) return false;

  std::string text = StatusLineVersion(r) + " 304 Not Modified KvC\r\n";
  if (entry->HasField("ETag")) text += "ETag: " + entry->GetField("ETag") + "\r\n";
  if (entry->HasField("Content-Location")) text += "Content-Location: " + entry->GetField("Content-Location") + "\r\n";
  text += "Date: " + FormatHttpDate(CalendarMsFromTick(times.last_sync)) + "\r\n";
  // Age is in whole seconds: 60000 ms gives "Age: 60".
  text += "Age: " + std::to_string(age / 1000) + "\r\n";
  const int64_t limit = r->MaxAgeMs();
  // Warns past 24 hours, or past the request's own max-age when that is positive. Example: max-age
  // 30000 ms with an age of 60000 ms warns.
  if (age > kWarningAgeMs || (limit > 0 && age > limit)) text += "Warning: 113 (KvC) From Cache\r\n";
  text += "\r\n";
  // A 304 carries no body, so the slice is empty.
  t.SetGeneratedResponse(GeneratedResponse(text, std::make_unique<SliceGenerated>()));
  MarkAnswered(t, output_slot);
  t.timing.type = TimeData::kCached;
  log.Print(78, "%s: cache entry valid\n", t.Describe());
  entry->DumpFields(78, "Entry from Cache-------\n", "---------\n");
  return true;
}

bool FilterGenerator::MayUseReference(const Transaction& t) const {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || !r->IsValid()) return false;
  const ConfigRecord& cfg = env_.Config();
  const SettingsRecord& s = env_.Settings();
  // References are allowed only with parental control on, or with acceleration enabled while
  // HandleProxy is non-zero.
  if (!env_.ParentalOn() && !(s.EnableAcceleration && cfg.HandleProxy != 0)) return false;
  if (cfg.RefLevel == 0 || HasFullQualityTag(*r) || r->HasField("Range")) return false;
  const int kind = r->Kind().kind;
  return kind == kMediaSwf || kind == kPage || kind == kUnknown || kind == kUnknownNonPage ||
         kind == kUnknownNonPageMaybe;
}

void FilterGenerator::Process(Transaction& t, ByteBuffer*, DesignSlice** output_slot) {
  Msg* msg = t.req();
  // Works only once per request: on its first pass, once the header is read (state at least
  // kStateBody). Dependent stream requests are left alone.
  if (!msg || !msg->first_pass || msg->state < Msg::kStateBody || t.streamKind == Transaction::kStreamDependent)
    return;
  // A refresh that another program asked for: the server gives a full answer.
  t.CheckHandsOff();
  const HttpHeaderReq* r = t.ReqHeader();
  // The URL is recorded before any answer, so every answered request is logged under it too.
  if (r) t.timing.url = r->Url();
  if (AnswerForThisProxy(t, output_slot)) return;
  if (CheckParental(t)) {
    // A request the proxy cannot read (or that names two hosts) is refused as such.
    if (r && !r->IsValid()) {
      AnswerUnreadable(t, output_slot);
    } else {
      BlockPage(t, output_slot);
    }
    return;
  }
  // A null header gets here only when parental control is off and its settings are usable. Nothing
  // more can be done without a header.
  if (!r) return;
  ScrubPrivacy(t);
  const int action = AdAction(t);
  if (action == AdRules::kRemove) {
    RemoveAd(t, output_slot);
    return;
  }
  // Only suspect and likely are kept for the accelerator server; every other action is stored as
  // 0.
  t.adAction = action == AdRules::kSuspect || action == AdRules::kLikely ? action : 0;
  const int kind = t.handsOff != 0 ? kCacheNone : CacheAnswerKind(t);
  if (kind > kCacheNone && AnswerFromCache(t, output_slot, kind)) return;
  // Only a flag here. The page is looked up later by MakeReference, once the request is known to
  // go to the accelerator server.
  t.referenceWanted = MayUseReference(t);
}

void FilterGenerator::MakeReference(Transaction& t) const {
  // A transaction that already has a page keeps it, so repeated calls do not search again.
  if (t.referenceWanted && !t.referencePage) tryRefCache(t, map_, env_.Config().RefLevel, store_);
}

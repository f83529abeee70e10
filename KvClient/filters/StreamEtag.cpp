#include "filters/StreamEtag.h"

#include <algorithm>
#include <string>

#include "http/HttpHeader.h"
#include "system/HttpDate.h"
#include "system/Log.h"

void addLastDate2Etag(HttpHeader& h, int64_t now_ms) {
  std::optional<int64_t> age;
  if (h.HasField("Last-Modified")) {
    if (auto lm = ParseHttpDate(h.GetField("Last-Modified"))) age = std::max<int64_t>(now_ms - *lm, 0);
  }
  std::string value;
  int64_t expiry = 0;
  if (h.HasField("ETag")) {
    value = h.GetField("ETag");
    if (value.empty() || value.back() != '"') return;
    // A value that already carries the tag is left as it is.
    if (value.find(kEtagTag) != std::string::npos) return;
    value.pop_back();
    expiry =
        age ? std::min(static_cast<int64_t>(0.05 * static_cast<double>(*age)), kEtagExpiryCapMs) : kEtagExpiryCapMs;
  } else {
    value = "\"";
    expiry = age ? std::min(static_cast<int64_t>(0.1 * static_cast<double>(*age)), kNewEtagExpiryCapMs)
                 : kEtagExpiryCapMs;
  }
  value += kEtagTag;
  value += FormatHttpDate(now_ms + expiry);
  value += '"';
  Log::Get().Print(kStreamLogLevel, "addLastDate2Etag() set '%s'\n", value.c_str());
  h.ReplaceField("ETag", value);
}

int64_t removeAdded(HttpHeader& h, std::string_view name) {
  if (!h.HasField(name)) return 0;
  std::string value = h.GetField(name);
  const size_t at = value.find(kEtagTag);
  if (at == std::string::npos) return 0;
  std::string date_text = value.substr(at + kEtagTag.size(), kMaxEtagDateChars);
  if (size_t q = date_text.find('"'); q != std::string::npos) date_text.resize(q);
  const int64_t date = ParseHttpDate(date_text).value_or(0);
  std::string rest = value.substr(0, at) + '"';
  h.RemoveField(name);
  if (rest.size() > 2) h.AddField(name, rest);
  Log::Get().Print(kStreamLogLevel, "removeAdded() '%s: %s'\n", std::string(name).c_str(), rest.c_str());
  // A tag whose date cannot be read counts as long expired.
  return date != 0 ? date : 1;
}

void checkOurEtag(HttpHeaderReq& r, int64_t now_ms) {
  auto field = [&](std::string_view n) { return r.HasField(n) ? r.GetField(n) : std::string("nil"); };
  Log::Get().Print(kStreamLogLevel, "checkOurEtag: \n F_RANGE: %s\n F_IF_RANGE: %s\n F_UNLESS_MODIFIED_SINCE: %s\n",
                   field("Range").c_str(), field("If-Range").c_str(), field("Unless-Modified-Since").c_str());
  removeAdded(r, "If-None-Match");
  removeAdded(r, "If-Match");
  const int64_t d = removeAdded(r, "If-Range");
  if (d == 0) return;
  const bool passed = d <= now_ms;
  const bool origin_etag = r.HasField("If-Range");
  if (passed) {
    // Expired: with the origin's own ETag the origin decides; with none the whole
    // file is fetched again.
    if (!origin_etag) r.RemoveField("Range");
    r.RemoveField("Unless-Modified-Since");
    return;
  }
  // Still fresh: the range stays, under the origin's validator. The origin's ETag
  // stays in "If-Range"; without one the browser's date of the file takes its place.
  if (!origin_etag) {
    std::string date;
    if (r.HasField("Unless-Modified-Since")) date = r.GetField("Unless-Modified-Since");
    if (date.empty() && r.HasField("If-Unmodified-Since")) date = r.GetField("If-Unmodified-Since");
    if (size_t semi = date.find(';'); semi != std::string::npos) date.resize(semi);
    if (!date.empty() && ParseHttpDate(date)) {
      r.AddField("If-Range", date);
    } else {
      // No validator at all: a part of a file that may have changed is never asked for.
      r.RemoveField("Range");
    }
  }
  r.RemoveField("Unless-Modified-Since");
}

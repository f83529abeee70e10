#pragma once
// The expiry date hidden in a response's "ETag", so that a browser resuming a
// multi-stream download later is told by its own conditional request whether its
// part is still fresh.
#include <cstdint>
#include <string_view>

class HttpHeader;
class HttpHeaderReq;

// "kvc-826519-" then an HTTP date, just before the ETag's closing quote.
inline constexpr std::string_view kEtagTag = "kvc-826519-";
// Longest date text read after the tag.
inline constexpr size_t kMaxEtagDateChars = 31;
// Expiry of the date: a share of the file's age, capped.
inline constexpr int64_t kEtagExpiryCapMs = 30ll * 3600000;
inline constexpr int64_t kNewEtagExpiryCapMs = 120ll * 3600000;
// Log level of the multi-stream lines.
inline constexpr int kStreamLogLevel = 52;

// Adds the tag and the expiry date (now_ms: calendar time) to the response's ETag,
// making one when there is none.
void addLastDate2Etag(HttpHeader& response, int64_t now_ms);
// Takes the tag out of the named request field; the date found (calendar ms), 0 when
// there was none.
int64_t removeAdded(HttpHeader& request, std::string_view name);
// Takes the tags out of a browser's conditional request and decides whether its range
// may still be asked for. A range is only kept with a validator of the origin's own
// ("If-Range" with its ETag or its date), so that a changed file comes back whole.
void checkOurEtag(HttpHeaderReq& request, int64_t now_ms);

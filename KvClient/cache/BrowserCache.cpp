/*
 * Gives the proxy two reads of the URL cache, each on the store passed in or, when that is null,
 * CacheStore::Default, which is null when the default store could not be opened. ReadCacheEntry
 * copies a stored body into a ByteBuffer; pceInfo converts an entry's calendar times to ticks and
 * parses its stored header. Both report failure as false.
 */
#include "cache/BrowserCache.h"

#include <string>

#include "cache/CacheStore.h"
#include "http/FindHeader.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "system/Strings.h"

namespace {

constexpr uint32_t kReadSlackBytes = 2048;

// A calendar time of 0 means the entry has none.
int64_t TickOrUnknown(int64_t calendar_ms) { return calendar_ms == 0 ? kUnknownTick : TickFromCalendarMs(calendar_ms); }

std::string DateOrNone(int64_t calendar_ms) { return calendar_ms == 0 ? std::string("(none)") : FormatHttpDate(calendar_ms); }

}  // namespace

bool ReadCacheEntry(const char* url, ByteBuffer& buffer, uint32_t size, CacheStore* store) {
  if (!store) store = CacheStore::Default();
  const char* shown = url ? url : "";
  if (!store || !url) {
    Log::Get().Print(40, "ReadCacheEntry(%s) can not retrieve; GetLastError()=%d\n", shown, 2);
    return false;
  }
  // ReadBody returns at most size bytes and, for a stored entry, records this read as a use even
  // when the size check below then fails.
  auto body = store->ReadBody(url, size);
  if (!body) {
    Log::Get().Print(40, "ReadCacheEntry(%s) can not retrieve; GetLastError()=%d\n", shown, 2);
    return false;
  }
  // Summed in 64 bits so a size near UINT32_MAX plus the slack cannot wrap before the capacity
  // check.
  uint64_t want = static_cast<uint64_t>(size) + kReadSlackBytes;
  if (want > ByteBuffer::kMaxCapacity || buffer.Reserve(static_cast<uint32_t>(want)) < want) {
    Log::Get().Print(40, "ReadCacheEntry(%s) can not read\n", shown);
    return false;
  }
  // A shorter body fails after the buffer has grown, with its content unchanged.
  if (body->size() != size) {
    Log::Get().Print(40, "ReadCacheEntry(%s) : %d != %d\n", shown, static_cast<int>(body->size()),
                     static_cast<int>(size));
    return false;
  }
  buffer.Append(body->data(), static_cast<uint32_t>(body->size()));
  return true;
}

bool pceInfo(std::unique_ptr<HttpHeader>& header_out, CacheTimes& times_out, const char* url, bool strict,
             CacheStore* store) {
  if (!store) store = CacheStore::Default();
  if (!store || !url) return false;
  auto e = store->Info(url);
  if (!e) return false;
  if (strict && !EqualsNoCase(e->url, url)) {
    Log::Get().Print(83, "GetCacheEntry(strict) failed: '%s' != '%s'\n", url, e->url.c_str());
    return false;
  }
  // Times and size are written before the header is parsed, so they are set even when false is
  // returned; header_out changes only on success.
  times_out.expire = TickOrUnknown(e->expire_time);
  times_out.last_modified = TickOrUnknown(e->last_modified_time);
  times_out.last_sync = TickOrUnknown(e->last_sync_time);
  times_out.last_access = TickOrUnknown(e->last_access_time);
  // Clamped: a body over 4 GiB reports UINT32_MAX.
  times_out.size = static_cast<uint32_t>(std::min<uint64_t>(e->size, UINT32_MAX));

  Log& log = Log::Get();
  // Built only when level 83 is on; the stored header is shown with MaskSecretFields applied.
  if (log.IsOn(83)) {
    log.Print(83, "URI: %s\n", e->url.c_str());
    log.Print(83,
              "pceInfo: size=%d\nExpireTime=%s\nLastModifiedTime=%s\nLastAccessTime=%s\nLastSyncTime=%s\n"
              "CurrentTime=%s\ndwExemptDelta=%d\ndwHeaderInfoSize=%d\n----[\n%s\n]----\n",
              static_cast<int>(times_out.size), DateOrNone(e->expire_time).c_str(),
              DateOrNone(e->last_modified_time).c_str(), DateOrNone(e->last_access_time).c_str(),
              DateOrNone(e->last_sync_time).c_str(), FormatHttpDate(NowCalendarMs()).c_str(), 0,
              static_cast<int>(e->header.size()), MaskSecretFields(e->header).c_str());
  }

  ByteBuffer text;
  text.Append(e->header);
  std::unique_ptr<HttpHeader> parsed;
  if (!FindHeader(2, text, parsed) || !parsed || !parsed->IsValid()) return false;
  parsed->DumpFields(83, "CacheEntry-------\n", "---------\n");
  header_out = std::move(parsed);
  return true;
}

/*
 * Copies the body bytes of qualifying responses as they pass to the browser and turns each
 * complete copy into a cache entry. BeforeDelivery and AfterDelivery bracket each pass of the last
 * response filter over the same input buffer. Before appends only the bytes past the count that
 * After remembered, so each byte is copied once; the captures are keyed by the transaction's
 * address in captures_. Finish removes the capture and queues an entry in waiting_ when the copy
 * is whole. Flush hands all waiting entries to the store in one call and logs each result.
 */
#include "local/CacheFill.h"

#include "cache/CacheStore.h"
#include "http/HttpHeader.h"
#include "refcache/RefCache.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

bool CacheFill::IsCandidate(const Transaction& t) {
  const HttpHeaderReq* q = t.ReqHeader();
  const HttpHeaderResp* r = t.RespHeader();
  if (!q || !r || !q->IsValid() || !r->IsValid()) return false;
  if (q->Method() != "GET" || q->HasField("Range") || q->IsFtp()) return false;
  if (t.timing.type != TimeData::kFetched || t.streamKind != Transaction::kStreamPlain) return false;
  if (r->Status() != 200 || !r->MayBeCached() || r->HasField("Content-Range") || r->HasField("Vary")) return false;
  // Only bodies whose length the header states, without a transfer coding.
  if (r->HasField("Transfer-Encoding") || r->LengthUnusable()) return false;
  // A negative length is refused, as is any length above kMaxFillBodyBytes; an empty body
  // qualifies.
  const int64_t length = r->ContentLength();
  return length >= 0 && length <= kMaxFillBodyBytes;
}

void CacheFill::BeforeDelivery(const Transaction& t, const ByteBuffer* input) {
  if (!input) return;
  auto it = captures_.find(&t);
  if (it == captures_.end()) {
    // A refused transaction gets no capture, so IsCandidate runs again on each of its later calls.
    if (!IsCandidate(t)) return;
    it = captures_.emplace(&t, Capture{}).first;
    // The watched buffer is fixed here; a later call with another buffer abandons the capture.
    it->second.buffer = input;
    // The stated length, so that the copy grows in one block.
    it->second.body.reserve(static_cast<size_t>(t.RespHeader()->ContentLength()));
  }
  Capture& c = it->second;
  if (c.abandoned) return;
  // Bytes join the input only at its end and leave only from its front.
  if (c.buffer != input || input->Size() < c.left) {
    c.abandoned = true;
    c.body.clear();
    return;
  }
  const std::string_view fresh = input->View().substr(c.left);
  // The size cap is checked on every pass, because bytes keep arriving after the stated length was
  // accepted.
  if (c.body.size() + fresh.size() > kMaxFillBodyBytes) {
    c.abandoned = true;
    c.body.clear();
    return;
  }
  c.body.append(fresh);
}

void CacheFill::AfterDelivery(const Transaction& t, const ByteBuffer* input) {
  auto it = captures_.find(&t);
  if (it == captures_.end() || it->second.abandoned || !input) return;
  // The bytes the filter left unconsumed; the next BeforeDelivery skips exactly these. If the
  // filter passed everything on, this is 0 and the next pass copies the whole input.
  it->second.left = input->Size();
}

void CacheFill::Finish(const Transaction& t) {
  auto it = captures_.find(&t);
  if (it == captures_.end()) return;
  // The capture is moved out and erased first, so the transaction is forgotten whatever the
  // outcome below.
  Capture c = std::move(it->second);
  captures_.erase(it);
  const Msg* resp = t.resp();
  const HttpHeaderResp* r = t.RespHeader();
  // A non-zero left means bytes were still in the buffer after the last delivery, so the browser
  // did not get the whole body.
  if (c.abandoned || !resp || resp->state != Msg::kStateComplete || !r || c.left != 0) return;
  // The copy must match the stated Content-Length exactly; a shorter or longer copy is dropped.
  if (r->ContentLength() != static_cast<int64_t>(c.body.size())) return;
  CacheEntry e;
  e.url = AbsoluteRequestUrl(t);
  e.header = r->Text();
  e.body = std::move(c.body);
  const int64_t now = NowCalendarMs();
  // An unreadable Last-Modified becomes 0.
  if (r->HasField("Last-Modified")) e.last_modified_time = ParseHttpDate(r->GetField("Last-Modified")).value_or(0);
  if (r->HasField("Expires")) {
    const auto expires = ParseHttpDate(r->GetField("Expires"));
    e.expire_time = expires ? *expires : now;  // an unreadable date is a date past
  } else if (const int64_t max_age = r->MaxAgeMs(); max_age >= 0) {
    e.expire_time = now + max_age;
  }
  e.last_sync_time = now;
  e.last_access_time = now;
  waiting_.push_back(std::move(e));
}

void CacheFill::Flush() {
  if (waiting_.empty()) return;
  // waiting_ is emptied before the store is looked up, so the entries are dropped when no store
  // exists.
  std::vector<CacheEntry> entries = std::move(waiting_);
  waiting_.clear();
  CacheStore* store = store_ ? store_ : CacheStore::Default();
  if (!store) return;
  Log& log = Log::Get();
  // The entries move into the store: what the log shows of them is kept first.
  std::vector<std::pair<std::string, size_t>> shown;
  // The URLs and sizes are copied only when one of the two log levels is on; otherwise shown stays
  // empty and nothing is logged.
  if (log.IsOn(40) || log.IsOn(41)) {
    shown.reserve(entries.size());
    for (const CacheEntry& e : entries) shown.emplace_back(e.url, e.body.size());
  }
  const std::vector<std::error_code> results = store->Queue(std::move(entries));
  // Results are read by the same index as the entries were queued, so results[i] belongs to the
  // i-th entry.
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto& [url, size] = shown[i];
    if (results[i]) {
      log.Print(40, "cache fill of %s refused: %s\n", url.c_str(), results[i].message().c_str());
    } else {
      log.Print(41, "cache fill: %s size=%d\n", url.c_str(), static_cast<int>(size));
    }
  }
}

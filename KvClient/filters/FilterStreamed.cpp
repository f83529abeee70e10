/*
 * Splits a large ranged download into several parallel range requests and merges their bytes into
 * the main transaction's response. On the main's first 206 answer, MainFirstPass rewrites its
 * header into a whole or open-ended answer. It installs a SliceStreamed whose State holds the
 * file's validators, its total, how far bytes are merged (current_last) and how far they are
 * requested (last_requested). Each later main pass copies the main's bytes, then creates dependent
 * transactions for the next spans, limited by stream count, look-ahead and backlog. Each dependent
 * checks its answer against that State on its first pass, then hands its bytes over once they
 * reach the merged end. A failed span is recorded as an error the main requests again; too many
 * errors, or streams that disagree on the file, fail the whole download.
 */
#include "filters/FilterStreamed.h"

#include <algorithm>
#include <string>

#include "filters/StreamEtag.h"
#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/DesignSocketPool.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

bool IsClosedOrFailed(const SocketPipeline* s) {
  return !s || s->state() == SocketPipeline::kClosedByPeer || s->state() == SocketPipeline::kFailed;
}

std::string FieldOr(const HttpHeader& h, std::string_view name) { return h.HasField(name) ? h.GetField(name) : ""; }

std::string StatusLine(const HttpHeaderResp& h) {
  std::string line = h.StartLine();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Copy rule: the stream's waiting bytes (the first at offset next) go into the merged
// output when they reach its end. Returns true when the stream's span is delivered.
bool CopyStream(ByteBuffer& in, int64_t& next, uint32_t& discard, int64_t stream_last, SliceStreamed& merged,
                const char* who, const std::string& id) {
  Log& log = Log::Get();
  SliceStreamed::State& mss = merged.mss;
  // Discarded bytes are the prefix a server sent before the requested first byte. They still
  // advance next so it keeps matching file offsets.
  if (discard > 0 && !in.Empty()) {
    const uint32_t n = std::min(discard, in.Size());
    log.Print(kStreamLogLevel, "data was already sent, discarding: %u of %u\n", n, in.Size());
    in.Consume(n);
    discard -= n;
    next += n;
  }
  // Bytes that start beyond the merged end stay in the input and wait for earlier streams to catch
  // up. The result is true only when the merged data already covers the span.
  if (in.Empty() || next > mss.current_last + 1 || mss.current_last >= stream_last) {
    return mss.current_last >= stream_last;
  }
  // Overlap: bytes another stream already merged are dropped. Example: next 800 with current_last
  // 999 drops 200 bytes.
  if (next < mss.current_last + 1) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(mss.current_last + 1 - next, in.Size()));
    log.Print(kStreamLogLevel, "data was already sent, discarding: %u of %u\n", n, in.Size());
    in.Consume(n);
    next += n;
    if (in.Empty()) return false;
  }
  const auto n = static_cast<uint32_t>(std::min<int64_t>(in.Size(), stream_last - mss.current_last));
  log.Print(kStreamLogLevel, "mss.current_last=%lld  before '%s' ranges copied (%s), size=%u\n",
            static_cast<long long>(mss.current_last), who, id.c_str(), n);
  merged.buffer().Append(in.Data(), n);
  in.Consume(n);
  next += n;
  mss.current_last += n;
  // Example: total 5000 is finished once current_last reaches 4999.
  if (mss.current_last + 1 >= mss.total) mss.finished = true;
  if (mss.current_last >= stream_last) {
    // Bytes past the span are not this stream's to give.
    in.Clear();
    return true;
  }
  return false;
}

// The windows count in Ethernet-sized segments. Over loopback a segment is 64 KB: a
// window of a few kilobytes would stall the connection, so there it is left alone.
void SetStreamWindow(SocketPipeline* s, int size) {
  // Only the top byte of the peer address is tested, so every 127.x.x.x peer keeps its window.
  if (!s || (s->peer() >> 24) == 127) return;
  s->AdjustRcvWindow(size, FilterStreamed::kWindowLowFactor, FilterStreamed::kWindowHighFactor);
}

}  // namespace

Transaction* FilterStreamed::FindMain(ContainerTransactions& list, uint32_t group) {
  // Group 0 belongs to no download, so it never has a main.
  if (group == 0) return nullptr;
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) {
    Transaction& t = list.At(p);
    if (t.streamKind == Transaction::kStreamMain && t.streamGroup == group) return &t;
  }
  return nullptr;
}

SliceStreamed* FilterStreamed::MergedSlice(Transaction& main) {
  Msg* resp = main.resp();
  if (!resp) return nullptr;
  // Only response stage slots from 1 up are searched; the first SliceStreamed found is the merged
  // one.
  for (int n = 1; n < kStageCount; ++n) {
    DesignSlice** slot = resp->StageSlot(n);
    if (slot && *slot) {
      if (auto* s = dynamic_cast<SliceStreamed*>(*slot)) return s;
    }
  }
  return nullptr;
}

// Counts mains of every download in the list; the count splits the stream budget between
// concurrent downloads.
int FilterStreamed::MultiStreamCount() {
  int n = 0;
  for (auto p = transactions_->Begin(); !transactions_->AtEnd(p); p = transactions_->Next(p)) {
    if (transactions_->At(p).streamKind == Transaction::kStreamMain) ++n;
  }
  return n;
}

void FilterStreamed::Process(Transaction& t, ByteBuffer* input, DesignSlice** output_slot) {
  Msg* resp = t.resp();
  if (!resp || !resp->header || !resp->header->IsValid() || !output_slot) return;
  // The response time is set on the first pass only, and kept if already set.
  if (resp->first_pass && t.timing.response == 0) t.timing.response = TickMs();
  switch (t.streamKind) {
    case Transaction::kStreamPlain:
      // A plain answer to a browser range request gets only its ETag tagged with the current date.
      if (resp->first_pass && t.browserRequestedRange) addLastDate2Etag(*resp->header, NowCalendarMs());
      return;
    case Transaction::kStreamMain: {
      if (resp->first_pass && !*output_slot) MainFirstPass(t, output_slot);
      // MainFirstPass may have demoted the transaction to plain; then its answer passes through
      // untouched.
      if (t.streamKind != Transaction::kStreamMain) return;
      auto* merged = dynamic_cast<SliceStreamed*>(*output_slot);
      if (merged && input) MainEveryPass(t, *input, *merged);
      return;
    }
    case Transaction::kStreamDependent: {
      if (resp->first_pass && !*output_slot) DependentFirstPass(t, output_slot);
      auto* dep = dynamic_cast<SliceStreamedDep*>(*output_slot);
      // A finished dependent stops copying, even if bytes still arrive.
      if (dep && input && !t.streamDone) DependentEveryPass(t, *input, *dep);
      return;
    }
    default:
      return;
  }
}

void FilterStreamed::MainFirstPass(Transaction& t, DesignSlice** output_slot) {
  Log& log = Log::Get();
  auto& h = *t.RespHeader();
  const std::string desc = t.Describe();
  // Not 206 means the server ignored the range: the answer goes to the browser as it is.
  if (h.Status() != 206) {
    log.Print(kStreamLogLevel, "ranges non supported in (%s)='%s'\n", desc.c_str(), StatusLine(h).c_str());
    t.streamKind = Transaction::kStreamPlain;
    return;
  }
  uint32_t first = 0, last = 0, total = 0;
  const int n = h.GetContentRange(first, last, total);
  const std::string ranges = FieldOr(h, "Content-Range");
  // Needs all three numbers with first < last < total. For example, "bytes 0-99999/5000000"
  // qualifies.
  if (n != 3 || first >= last || last >= total) {
    log.Print(kStreamLogLevel, "ranges are bad in (%s)='%s'\n", desc.c_str(), ranges.c_str());
    h.RemoveField("Content-Range");
    t.streamKind = Transaction::kStreamPlain;
    return;
  }
  auto merged = std::make_unique<SliceStreamed>();
  SliceStreamed::State& mss = merged->mss;
  log.Print(kStreamLogLevel, "length=%lld  ranges='%s'\n", static_cast<long long>(h.ContentLength()), ranges.c_str());
  if (first != t.rangeFirst) {
    log.Print(kStreamLogLevel, "is$ue: inconsistent in ranges, first: req (%u-%u) != resp (%u-%u)\n", t.rangeFirst,
              t.rangeLast, first, last);
    mss.gap = true;
  } else {
    mss.gap = last < t.rangeLast;
  }
  if (last != t.rangeLast) {
    log.Print(kStreamLogLevel, "inconsistent in ranges, corrected: req.range (%u-%u) != resp.range (%u-%u)\n",
              t.rangeFirst, t.rangeLast, first, last);
    // The server's last byte wins, so dependents start right after what the main actually gets.
    t.rangeLast = last;
  }
  // Validators every dependent answer must repeat (taken before the ETag is tagged).
  mss.etag = FieldOr(h, "ETag");
  mss.last_modified = FieldOr(h, "Last-Modified");
  mss.total = total;
  mss.main_next = first;
  mss.last_requested = t.rangeLast;
  mss.main_active = 1;
  // From byte 0 the browser sees a plain 200. Otherwise it keeps 206 with a range to the file's
  // end. Example: first 1000, total 5000 gives "bytes 1000-4999/5000" and Content-Length 4000.
  if (t.rangeFirst == 0) h.SetStatus(200, "OK");
  h.RemoveField("Content-Range");
  if (!h.HasField("Accept-Ranges")) h.AddField("Accept-Ranges", "bytes");
  if (first != 0) {
    h.AddField("Content-Range",
               "bytes " + std::to_string(first) + "-" + std::to_string(total - 1) + "/" + std::to_string(total));
  }
  h.ReplaceField("Content-Length", std::to_string(total - first));
  addLastDate2Etag(h, NowCalendarMs());
  h.RemoveField("X-Cache");
  // The main's connection is not reused; it ends with this download.
  t.closeDownSocket = true;
  SetStreamWindow(t.ServerSocket(), t.onlineService ? kMainWindowOnline : kMainWindow);
  *output_slot = merged.release();
}

void FilterStreamed::MainEveryPass(Transaction& t, ByteBuffer& input, SliceStreamed& merged) {
  Log& log = Log::Get();
  SliceStreamed::State& mss = merged.mss;
  if (mss.failed) {
    input.Clear();
    return;
  }
  // The main never skips a prefix, so it gets a zero discard count.
  uint32_t no_discard = 0;
  if (mss.main_active > 0) {
    if (CopyStream(input, mss.main_next, no_discard, t.rangeLast, merged, "main", t.id())) {
      mss.main_active = 0;
      log.Print(kStreamLogLevel, "main deactivated, numDepStreams=%d\n", mss.dep_streams);
    } else if (input.Empty() && IsClosedOrFailed(t.ServerSocket())) {
      // The main's own connection ended before its span: the rest is fetched again.
      mss.main_active = 0;
      // The error span starts at whichever of the main's next byte and the first unmerged byte is
      // later, so merged bytes are not requested again.
      RecordError(mss, std::max(mss.main_next, mss.current_last + 1), t.rangeLast);
    }
  } else {
    input.Clear();
  }
  // Runs on every pass once the main is inactive; ReleaseMainConnection returns early when the
  // socket is already detached.
  if (mss.main_active == 0) ReleaseMainConnection(t);

  const int64_t total = mss.total;
  // huge makes each new dependent request the whole remainder. It applies to big files, or to any
  // file once an error has occurred.
  const bool huge = (total > kHugeTotal && mss.last_requested > kHugeRequested) || (mss.err.num > 0 && total > 0);
  const int multi = MultiStreamCount();
  // One main gives m = 2, two give 1, three or more give 0. Any m below 2 limits the download to
  // one stream at a time.
  const int m = multi > 0 ? 2 / multi : 2;

  // The error budget grows with the bytes merged: kBaseErrors plus one per kErrorsPerBytes.
  if (mss.err.num > mss.current_last / kErrorsPerBytes + kBaseErrors) {
    log.Print(kStreamLogLevel, "too many streams errors: mss.err.num=%d\n", mss.err.num);
    FailMain(t, merged, "too many streams errors");
    return;
  }
  if (mss.finished) {
    Msg* resp = t.resp();
    // A finished merge marks the main's response complete unless it is already further along.
    if (resp && resp->state < Msg::kStateComplete) resp->state = Msg::kStateComplete;
    return;
  }
  // Error recovery (also for the last span of the file, which no later dependent
  // would ask for again).
  if (mss.err.pending && mss.current_last < mss.err.last) {
    // Retries only what is still unmerged of the recorded span. Raising last_requested keeps new
    // dependents from requesting it again.
    const int64_t first = std::max(mss.err.first, mss.current_last + 1);
    CreateDependent(t, merged, first, mss.err.last, "clear error");
    mss.last_requested = std::max(mss.last_requested, mss.err.last);
    mss.err.pending = false;
  }
  // New dependents.
  const int limit = (m == 2 && !huge) ? 2 : 1;
  while (mss.last_requested + 1 < total && !mss.finished) {
    // The main counts as a stream while active. With a limit of 2, an active main allows only one
    // dependent.
    if (mss.main_active + mss.dep_streams >= limit) break;
    // Stops requesting too far ahead of the merged end while the main still feeds it, and stops
    // while the merged backlog is large.
    if (mss.main_active > 0 && mss.last_requested - mss.current_last > kMaxAhead) break;
    if (merged.buffer().Size() > kMaxMergedBacklog) break;
    const int64_t first = mss.last_requested + 1;
    // Example: last_requested 99999 gives the next span from 100000 to 99999 + kDependentSpan, but
    // never past total - 1.
    const int64_t last = huge ? total - 1 : std::min(mss.last_requested + kDependentSpan, total - 1);
    CreateDependent(t, merged, first, last, nullptr);
    mss.last_requested = last;
  }
}

void FilterStreamed::ReleaseMainConnection(Transaction& main) {
  // The main's own span is over; the download lives on in its dependents. Without its
  // connection the main counts as still receiving, so a browser that hears nothing
  // while a later span starts is not taken for one that stopped reading.
  Msg* resp = main.resp();
  // Does nothing without a pool or with the socket already detached, so repeated calls are
  // harmless.
  if (!server_pool_ || !resp || !resp->socket()) return;
  SocketPipeline* s = resp->DetachSocket();
  Log::Get().Print(kStreamLogLevel, "(%s) main's own connection released\n", main.id().c_str());
  server_pool_->Release(s, true);
}

void FilterStreamed::CreateDependent(Transaction& main, SliceStreamed& merged, int64_t first, int64_t last,
                                     const char* why) {
  SliceStreamed::State& mss = merged.mss;
  // Offsets go to the dependent as 32-bit values.
  auto dep = Transaction::MakeDependent(main, static_cast<uint32_t>(first), static_cast<uint32_t>(last));
  if (HttpHeaderReq* r = dep->ReqHeader()) {
    // A changed file answers in full, never with a part of the new one.
    r->RemoveField("If-Range");
    // A weak ETag is not used for If-Range, since HTTP allows only strong validators there;
    // Last-Modified is used instead.
    if (!mss.etag.empty() && mss.etag.rfind("W/", 0) != 0) {
      r->AddField("If-Range", mss.etag);
    } else if (!mss.last_modified.empty()) {
      r->AddField("If-Range", mss.last_modified);
    }
  }
  dep->mainSlice = &merged;
  // Counted before the push, so the stream limits see the new dependent at once.
  ++mss.dep_streams;
  Transaction& d = transactions_->Push(std::move(dep));
  const int multi = MultiStreamCount();
  if (why) {
    Log::Get().Print(kStreamLogLevel, "new dependent (%s) (%s) %lld-%lld;  numStreams()=%d  numMultistream=%d\n", why,
                     d.id().c_str(), static_cast<long long>(first), static_cast<long long>(last),
                     mss.main_active + mss.dep_streams, multi);
  } else {
    Log::Get().Print(kStreamLogLevel, "new dependent in (%s) %lld-%lld;  numStreams()=%d  numMultistream=%d\n",
                     d.id().c_str(), static_cast<long long>(first), static_cast<long long>(last),
                     mss.main_active + mss.dep_streams, multi);
  }
}

void FilterStreamed::DependentFirstPass(Transaction& t, DesignSlice** output_slot) {
  Log& log = Log::Get();
  Msg* resp = t.resp();
  auto& h = *t.RespHeader();
  auto dep = std::make_unique<SliceStreamedDep>();
  SliceStreamedDep* d = dep.get();
  *output_slot = dep.release();
  // The dependent's header goes nowhere; its connection is not reused.
  resp->header_pending = false;
  t.closeDownSocket = true;
  SetStreamWindow(t.ServerSocket(), t.onlineService ? kDependentWindowOnline : kDependentWindow);
  Transaction* main = FindMain(*transactions_, t.streamGroup);
  SliceStreamed* merged = main ? MergedSlice(*main) : nullptr;
  // Without the main's merged slice there is nothing to feed; it ends without an error.
  if (!merged) {
    EndDependent(t, false, nullptr);
    return;
  }
  SliceStreamed::State& mss = merged->mss;
  const std::string desc = t.Describe();
  const std::string ranges = FieldOr(h, "Content-Range");
  log.Print(kStreamLogLevel, "length=%lld  ranges='%s'\n", static_cast<long long>(h.ContentLength()), ranges.c_str());
  // Every stream must describe the same file as the main's answer.
  const std::string etag = FieldOr(h, "ETag");
  const std::string lm = FieldOr(h, "Last-Modified");
  // An empty stored validator accepts any value from the dependent.
  const bool same_file =
      (mss.etag.empty() || etag == mss.etag) && (mss.last_modified.empty() || lm == mss.last_modified);
  int64_t first = 0, last = -1, total = mss.total;
  if (h.Status() != 206) {
    log.Print(kStreamLogLevel, "ranges non supported in dependent (%s)='%s'\n", desc.c_str(), StatusLine(h).c_str());
    const int64_t length = h.ContentLength();
    // A full 200 answer is accepted only with a known length. It then covers bytes 0 to length -
    // 1.
    if (length < 0 || h.Status() != 200) {
      EndDependent(t, true, merged);
      return;
    }
    last = length - 1;
    total = length;
  } else {
    uint32_t f = 0, l = 0, tot = 0;
    const int n = h.GetContentRange(f, l, tot);
    // Two numbers are enough; without a total the main's total is assumed.
    if (n < 2) {
      log.Print(kStreamLogLevel, "is$ue: dependent ranges are bad in (%s)='%s'\n", desc.c_str(), ranges.c_str());
      EndDependent(t, true, merged);
      return;
    }
    first = f;
    last = l;
    if (n == 3) total = tot;
  }
  // A different file fails the whole download. The dependent then ends without touching the stream
  // count.
  if (!same_file || total != mss.total) {
    FailMain(*main, *merged, "streams disagree on the file");
    EndDependent(t, false, nullptr);
    return;
  }
  // A span that ends early is an error, so its range is requested again.
  if (last < t.rangeLast) {
    EndDependent(t, true, merged);
    return;
  }
  if (first > last) {
    log.Print(kStreamLogLevel, "is$ue: first=%lld > last=%lld\n", static_cast<long long>(first),
              static_cast<long long>(last));
    EndDependent(t, true, merged);
    return;
  }
  if (first < t.rangeFirst) {
    log.Print(kStreamLogLevel, "inconsistent in ranges, first: req (%u-%u) != resp (%lld-%lld)\n", t.rangeFirst,
              t.rangeLast, static_cast<long long>(first), static_cast<long long>(last));
    // A server that starts early has its prefix skipped. Example: a full 200 answer for a span
    // from 2000000 discards 2000000 bytes.
    t.discardBytes = static_cast<uint32_t>(t.rangeFirst - first);
  } else if (first > t.rangeFirst) {
    log.Print(kStreamLogLevel, "is$ue: inconsistent in ranges, first: req (%u-%u) != resp (%lld-%lld)\n",
              t.rangeFirst, t.rangeLast, static_cast<long long>(first), static_cast<long long>(last));
    EndDependent(t, true, merged);
    return;
  }
  // A longer answer is accepted: CopyStream stops at rangeLast and drops the rest.
  if (last != t.rangeLast) {
    log.Print(kStreamLogLevel, "inconsistent in ranges, corrected: req.range (%u-%u) != resp.range (%lld-%lld)\n",
              t.rangeFirst, t.rangeLast, static_cast<long long>(first), static_cast<long long>(last));
  }
  d->next = first;
}

void FilterStreamed::DependentEveryPass(Transaction& t, ByteBuffer& input, SliceStreamedDep& dep) {
  Transaction* main = FindMain(*transactions_, t.streamGroup);
  SliceStreamed* merged = main ? MergedSlice(*main) : nullptr;
  // A gone or failed main ends the dependent quietly, with no error counted.
  if (!merged || merged->mss.failed) {
    EndDependent(t, false, nullptr);
    return;
  }
  if (CopyStream(input, dep.next, t.discardBytes, t.rangeLast, *merged, "dependent", t.id())) {
    EndDependent(t, false, merged);
    Log::Get().Print(kStreamLogLevel, "dependent deactivated, numDepStreams=%d\n", merged->mss.dep_streams);
  }
}

void FilterStreamed::RecordError(SliceStreamed::State& mss, int64_t first, int64_t last) {
  // A second error before the first was retried jumps straight to kFatalErrors. Only the newest
  // span is kept for the retry.
  mss.err.num = mss.err.pending ? kFatalErrors : mss.err.num + 1;
  Log::Get().Print(kStreamLogLevel, "ranges streams error #%d in %lld-%lld\n", mss.err.num,
                   static_cast<long long>(first), static_cast<long long>(last));
  mss.err.first = first;
  mss.err.last = last;
  mss.err.pending = true;
}

void FilterStreamed::EndDependent(Transaction& t, bool error, SliceStreamed* merged) {
  // A dependent ends only once, so the stream count drops once per dependent.
  if (t.streamDone) return;
  t.streamDone = true;
  if (merged) {
    --merged->mss.dep_streams;
    if (error) RecordError(merged->mss, t.rangeFirst, t.rangeLast);
  }
  t.mainSlice = nullptr;
  // Whatever it still holds goes nowhere; it ends now.
  Msg* resp = t.resp();
  if (resp) {
    if (SliceZero* z = resp->Receive()) {
      z->Current().Clear();
      z->HeldBack().Clear();
    }
    resp->header_pending = false;
    // Left unconfirmed unless already complete, so an ended dependent is not mistaken for a
    // finished response.
    if (resp->state < Msg::kStateComplete) resp->state = Msg::kStateUnconfirmed;
  }
  t.closeDownSocket = true;
}

void FilterStreamed::FailMain(Transaction& main, SliceStreamed& merged, const char* why) {
  Log::Get().Print(Log::kAlways, "(%s) multi-stream download fails: %s\n", main.id().c_str(), why);
  merged.mss.failed = true;
  // Bytes merged but not yet delivered are dropped; nothing more reaches the browser.
  merged.buffer().Clear();
  main.closeDownSocket = true;
  Msg* resp = main.resp();
  if (resp) {
    if (SliceZero* z = resp->Receive()) z->Current().Clear();
    // A response already failed stays failed; otherwise it becomes unconfirmed.
    if (resp->state != Msg::kStateFailed) resp->state = Msg::kStateUnconfirmed;
  }
}

void FilterStreamed::DependentEnded(ContainerTransactions& list, Transaction& dep) {
  if (dep.streamKind != Transaction::kStreamDependent || dep.streamDone) return;
  Transaction* main = FindMain(list, dep.streamGroup);
  SliceStreamed* merged = main ? MergedSlice(*main) : nullptr;
  // Once the download is finished or failed, an ending dependent is only marked done, with no
  // error recorded.
  if (!merged || merged->mss.finished || merged->mss.failed) {
    dep.streamDone = true;
    return;
  }
  // It ended before delivering its span (connection cut, refused...).
  EndDependent(dep, true, merged);
}

/*
 * Implements the transaction's life. It is built for an accepted browser connection or as a
 * dependent range request. As bytes arrive, UpdateState runs the header search, skips interim
 * answers, decides the body length and handles a closed connection. The engine polls a finish
 * test, and cleanup hands the connections to their pools. UpdateState calls TestBodyLength, which
 * calls ExpectedBodyLength, which may advance the receive slice's chunk walk, so each UpdateState
 * call can move that walk. cleanup runs at most once, called directly or from the destructor.
 */
#include "transaction/Transaction.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "transaction/SliceZero.h"

namespace {

// Shared by every transaction; the pre-increment makes the first id "Tr1".
std::atomic<uint32_t> g_transaction_serial{0};

// Interim answers (1xx but 101) skipped before the final response; past this many the
// next one is taken as the response.
constexpr int kMaxInterimResponses = 16;

bool IsInterim(const HttpHeaderResp& h) {
  // 101 is excluded, so a protocol switch is taken as the response itself.
  return h.Status() >= 100 && h.Status() < 200 && h.Status() != 101;
}

}  // namespace

Transaction::Transaction(SocketPipeline* browser_socket)
    : req_(std::make_unique<Msg>()), serial_(++g_transaction_serial) {
  id_ = "Tr" + std::to_string(serial_);
  if (browser_socket) {
    req_->AttachSocket(browser_socket, true);
    req_->state = Msg::kStateReading;
  }
  // startTime and timing.start share one tick.
  startTime = TickMs();
  timing.start = startTime;
  Log::Get().Print(18, "(%s).Transaction()\n", id_.c_str());
}

std::unique_ptr<Transaction> Transaction::MakeDependent(const Transaction& main, uint32_t first, uint32_t last) {
  auto t = std::make_unique<Transaction>(nullptr);
  Log::Get().Print(18, "(%s).Transaction() dependent: %u-%u\n", t->id_.c_str(), first, last);
  // Without a main request header the dependent has no header, yet the steps below still run.
  if (const HttpHeaderReq* mh = main.ReqHeader()) {
    auto h = std::make_unique<HttpHeaderReq>(*mh);
    h->RemoveField("Range");
    h->SetRange(first, last);
    h->SetId(t->req_->id());
    t->req_->header = std::move(h);
    t->timing.url = t->ReqHeader()->Url();
  }
  // The request is its header; it waits only to be sent.
  t->req_->state = Msg::kStateComplete;
  t->req_->first_pass = false;
  // The placeholder is owned by the request message: cleanup closes and deletes it unless a
  // browser pool takes it.
  t->req_->AttachSocket(new SocketPseudo, true);
  t->streamKind = kStreamDependent;
  t->streamGroup = main.streamGroup;
  t->rangeFirst = first;
  t->rangeLast = last;
  t->closeDownSocket = false;
  t->route = main.route;
  t->reportedDestination = main.reportedDestination;
  t->onlineService = main.onlineService;
  t->fullQuality = main.fullQuality;
  t->hasBody = main.hasBody;
  t->isGetOrHead = main.isGetOrHead;
  t->parentalRoute = main.parentalRoute;
  t->mayShare = main.mayShare;
  t->weight = main.weight;
  t->adAction = main.adAction;
  return t;
}

Transaction::~Transaction() {
  // Without pools, owned connections are closed and deleted, and pool connections are only
  // detached.
  if (!cleaned_up_) cleanup(nullptr, nullptr);
}

bool Transaction::IsActive(int direction) {
  Msg* m = msg(direction);
  // A message is active once its header is complete; new, reading and failed messages are not.
  return m && (m->state == Msg::kStateBody || m->state == Msg::kStateComplete || m->state == Msg::kStateUnconfirmed);
}

bool Transaction::HasPendingData(int direction) { return IsActive(direction) && msg(direction)->HasPending(); }

DesignSlice** Transaction::StageSlot(int direction, int n) {
  Msg* m = msg(direction);
  return m ? m->StageSlot(n) : nullptr;
}

HttpHeaderReq* Transaction::ReqHeader() const {
  return req_ && req_->header ? req_->header->AsReq() : nullptr;
}

HttpHeaderResp* Transaction::RespHeader() const {
  return resp_ && resp_->header ? resp_->header->AsResp() : nullptr;
}

Msg& Transaction::AttachServerSocket(SocketPipeline* server_socket) {
  // The response message is made once; later calls only replace its connection, which the pool
  // keeps owning (owned false).
  if (!resp_) resp_ = std::make_unique<Msg>();
  resp_->AttachSocket(server_socket, false);
  return *resp_;
}

SocketPipeline* Transaction::ServerSocket() const { return resp_ ? resp_->socket() : nullptr; }

void Transaction::SetGeneratedResponse(std::unique_ptr<Msg> response) { resp_ = std::move(response); }

bool Transaction::IsAcceleratedResponse() const {
  const HttpHeaderResp* h = RespHeader();
  // All three must hold: the accelerator route, an accelerated header, and a positive PsSource.
  return route == kRouteAccelerator && h && h->IsAccelerated() && h->PsSource() > 0;
}

void Transaction::SetState(Msg& m, int state) {
  // Only real changes are logged.
  if (m.state == state) return;
  Log::Get().Print(56, "(%s:%s).state: %d ---> %d\n", id_.c_str(), m.id().c_str(), m.state, state);
  m.state = state;
}

void Transaction::UpdateState(int direction, int hzip) {
  Log& log = Log::Get();
  log.Print(17, "(%s).UpdateState(%d)\n", id_.c_str(), direction);
  Msg* m = msg(direction);
  SliceZero* slice = m ? m->Receive() : nullptr;
  if (!slice) {
    log.Assume(false, "Transaction", __LINE__);
    return;
  }
  // A message without a socket counts as connected, so it never takes the closed-connection paths
  // below.
  int s = m->socket() ? m->socket()->state() : SocketPipeline::kConnected;
  log.Assume(s == SocketPipeline::kConnected || s == SocketPipeline::kClosedByPeer || s == SocketPipeline::kFailed,
             "Transaction", __LINE__);
  const bool closed = s == SocketPipeline::kClosedByPeer || s == SocketPipeline::kFailed;

  // Loops once per header found, so several interim answers in one read are all skipped.
  while (m->state == Msg::kStateNew || m->state == Msg::kStateReading) {
    HeaderFrameOptions frames;
    // Header frames are decoded only on a response that has a socket.
    if (direction == kDirectionResponse && m->socket()) {
      frames.hzip = hzip;
      frames.codec = &m->socket()->inflater();
      frames.accelerator_route = route == kRouteAccelerator;
    }
    m->header.reset();
    // An incomplete header waits for more bytes, or fails the message if the connection has
    // closed.
    if (!FindHeader(direction, slice->Current(), m->header, frames)) {
      if (closed) SetState(*m, Msg::kStateFailed);
      return;
    }
    m->header->SetId(m->id());
    // An invalid header skips the body tests now. On the next call ExpectedBodyLength gives
    // unknown, so the body runs until the connection closes.
    if (!m->header->IsValid()) {
      log.Print(56, "(%s:%s).state: %d ---> %d on HTTP_MAJOR_ERROR\n", id_.c_str(), m->id().c_str(), m->state,
                Msg::kStateBody);
      m->state = Msg::kStateBody;
      return;
    }
    auto* rh = dynamic_cast<HttpHeaderResp*>(m->header.get());
    // Counted over the whole response, however the reads split it.
    if (rh && IsInterim(*rh) && interim_responses_ < kMaxInterimResponses) {
      // An interim answer ("100 Continue"): the final response follows on the same
      // connection; the message starts again behind it.
      ++interim_responses_;
      log.Print(56, "(%s:%s) interim response %d skipped\n", id_.c_str(), m->id().c_str(), rh->Status());
      // The received count is reduced by the interim header's length, so the next header's
      // positions start again at zero.
      slice->DropConsumedHeader(rh->HeaderLength());
      m->header.reset();
      continue;
    }
    // Past the cap an interim answer stands for the response: the rest of the server's
    // answer still follows on the connection, which must not serve another request.
    if (rh && IsInterim(*rh)) closeDownSocket = true;
    SetState(*m, Msg::kStateBody);
    if (direction == kDirectionResponse) {
      if (req_ && req_->header) req_->header->DumpFields(4, "REQ--------\n", "---------\n");
      m->header->DumpFields(4, "RSP--------\n", "---------\n");
    }
  }

  // This may advance the chunk walk of the receive slice.
  int k = TestBodyLength(direction, *slice);
  log.Print(56, "knowledge=%d\n", k);
  if (m->state == Msg::kStateBody && k == kBodyComplete) {
    const HttpHeaderReq* rq = ReqHeader();
    log.Print(56, "url=%s\n(%s:%s).state: %d --> %d\n", rq ? rq->Url().c_str() : "", id_.c_str(), m->id().c_str(),
              m->state, Msg::kStateComplete);
    m->state = Msg::kStateComplete;
    // For a request, bytes beyond its expected length are dropped before its end is confirmed.
    if (direction == kDirectionRequest) DropBytesAfterRequest(*m, *slice);
    // Nothing more is read into the slice: emptied buffers give their blocks back.
    slice->Current().Release();
    slice->HeldBack().Release();
  }
  if (m->state == Msg::kStateBody && slice->BadChunk()) {
    // A malformed chunked body never ends well: it ends now, unconfirmed, and its
    // connection is not reused.
    log.Print(56, "(%s:%s).state: %d ---> %d on a bad chunk\n", id_.c_str(), m->id().c_str(), m->state,
              Msg::kStateUnconfirmed);
    m->state = Msg::kStateUnconfirmed;
    closeDownSocket = true;
  }
  // Nothing more happens while the message has ended or its connection is still open. A main
  // stream whose response still holds bytes also waits.
  if (m->IsEnded()) return;
  if (!closed) return;
  if (streamKind == kStreamMain && resp_ && resp_->HasPending()) return;

  // The connection closed or failed with the message incomplete.
  int next = Msg::kStateUnconfirmed;
  if (direction == kDirectionRequest) {
    next = Msg::kStateFailed;
  } else if (k == kBodyUntilClose && s == SocketPipeline::kClosedByPeer) {
    next = Msg::kStateComplete;
  }
  // Unconfirmed is assigned directly, with a log line that also gives the knowledge and socket
  // state.
  if (next == Msg::kStateUnconfirmed) {
    log.Print(56, "(%s:%s).state: %d ---> %d (knowledge=%d sstatus=%d)\n", id_.c_str(), m->id().c_str(), m->state,
              next, k, s);
    m->state = next;
  } else {
    SetState(*m, next);
  }
}

void Transaction::DropBytesAfterRequest(Msg& m, SliceZero& slice) {
  // The browser connection carries one request: what follows it (a pipelined request)
  // is neither sent on nor answered, and the connection closes after the answer.
  const uint64_t header_length = m.header ? m.header->HeaderLength() : 0;
  const int64_t expected = ExpectedBodyLength(kDirectionRequest, slice);
  // Example: header 200, Content-Length 50, received 300 leave 50 extra bytes to drop. A negative
  // expected length (unknown, need more, bad) drops nothing.
  if (expected < 0 || slice.Received() <= header_length + static_cast<uint64_t>(expected)) return;
  const uint64_t extra = slice.Received() - header_length - static_cast<uint64_t>(expected);
  Log::Get().Print(Log::kAlways, "is$ue: (%s) %llu bytes after the request dropped\n", id_.c_str(),
                   static_cast<unsigned long long>(extra));
  // The count is capped to 32 bits for DropReceivedTail, which caps it again at the current
  // buffer's size.
  slice.DropReceivedTail(static_cast<uint32_t>(std::min<uint64_t>(extra, UINT32_MAX)));
}

int64_t Transaction::ExpectedBodyLength(int direction, SliceZero& slice) {
  Msg* m = msg(direction);
  const HttpHeader* h = m ? m->header.get() : nullptr;
  if (!h || !h->IsValid()) return kLengthUnknown;
  // A request with a positive Content-Length uses it. One with Transfer-Encoding has unknown
  // length, and any other has no body; requests are never walked as chunked.
  if (direction == kDirectionRequest) {
    int64_t cl = h->ContentLength();
    if (cl > 0) return cl;
    if (h->HasField("Transfer-Encoding")) return kLengthUnknown;
    return 0;
  }
  const auto* rh = dynamic_cast<const HttpHeaderResp*>(h);
  const HttpHeaderReq* rq = ReqHeader();
  // HEAD answers and 1xx, 204 and 304 answers carry no body.
  if ((rq && rq->Method() == "HEAD") || (rh && (rh->Status() < 200 || rh->Status() == 204 || rh->Status() == 304))) {
    return 0;
  }
  // For a main stream's 206, while its header has not yet gone to the browser, the length comes
  // from the Content-Range total when GetContentRange returns 3.
  if (rh && streamKind == kStreamMain && rh->Status() == 206 && m->header_pending) {
    uint32_t first = 0, last = 0, total = 0;
    if (rh->GetContentRange(first, last, total) == 3) return total;
  }
  // A walk once started goes on: the browser's copy of the header may have lost its
  // "Transfer-Encoding" to the converter since.
  if (h->IsChunked() || slice.ChunkPosition() >= 0) {
    // With move_tail false, this path never moves a cut line into the held-back buffer.
    int64_t r = slice.ChunksUpdate(*h, IsAcceleratedResponse(), false, id_);
    if (r == SliceZero::kChunksNeedMore) return kLengthNeedMore;
    if (r == SliceZero::kChunksBad) return kLengthBad;
    return r;
  }
  int64_t cl = h->ContentLength();
  // A negative Content-Length means the body runs until the connection closes.
  return cl >= 0 ? cl : kLengthUnknown;
}

int Transaction::TestBodyLength(int direction, SliceZero& slice) {
  Msg* m = msg(direction);
  int64_t expected = ExpectedBodyLength(direction, slice);
  const uint64_t header_length = m && m->header ? m->header->HeaderLength() : 0;
  const uint64_t received = slice.Received();
  const uint64_t body = received > header_length ? received - header_length : 0;
  Log::Get().Print(17, "(%s).TestBodyLength(%d ..): expected=%lld received_header=%llu received=%llu\n", id_.c_str(),
                   direction, static_cast<long long>(expected), static_cast<unsigned long long>(header_length),
                   static_cast<unsigned long long>(received));
  // Need-more and bad both read as incomplete; UpdateState handles a bad walk through BadChunk.
  if (expected == kLengthNeedMore || expected == kLengthBad) return kBodyIncomplete;
  if (expected == kLengthUnknown) return kBodyUntilClose;
  if (direction == kDirectionResponse && body > static_cast<uint64_t>(expected)) {
    Log::Get().Print(0, "is$ue: EXTRA DATA %llu bytes in (%s)\n",
                     static_cast<unsigned long long>(body - static_cast<uint64_t>(expected)), id_.c_str());
  }
  // Example: header 300, received 1300, expected 1000 give a body of 1000, which is complete;
  // received 1200 is incomplete. Extra bytes are logged only for responses.
  return body >= static_cast<uint64_t>(expected) ? kBodyComplete : kBodyIncomplete;
}

void Transaction::FiltersRan(int direction) {
  Msg* m = msg(direction);
  // The state test also covers failed and unconfirmed messages, since both lie above kStateBody.
  if (m && m->header && m->state >= Msg::kStateBody) m->first_pass = false;
}

bool Transaction::mayFinish() { return MayFinishAt(std::nullopt); }

bool Transaction::mayFinish(uint64_t now) { return MayFinishAt(now); }

bool Transaction::MayFinishAt(std::optional<uint64_t> now) {
  Log& log = Log::Get();
  // After cleanup there is no request, and the transaction may go.
  if (!req_) return true;
  if (resp_ && (resp_->state == Msg::kStateComplete || resp_->state == Msg::kStateUnconfirmed) &&
      !resp_->HasPending()) {
    log.Print(56, "(%s).mayFinish() OK: resp().state=%d\n", id_.c_str(), resp_->state);
    return true;
  }
  if (req_->state == Msg::kStateFailed || (resp_ && resp_->state == Msg::kStateFailed)) {
    log.Print(56, "(%s).mayFinish() error I: req().state=%d getMsg(RSP)=%d\n", id_.c_str(), req_->state,
              resp_ ? 1 : 0);
    return true;
  }
  // Once the browser connection has closed or failed, the response no longer matters.
  if (req_->GetSendingState() != 0) {
    log.Print(56,
              "(%s).mayFinish() error II: req().GetSendingState()=%d getMsg(RSP)=%d resp().GetSendingState()=%d\n",
              id_.c_str(), req_->GetSendingState(), resp_ ? 1 : 0, resp_ ? resp_->GetSendingState() : -11);
    return true;
  }
  // While the server connection is open, the transaction waits.
  if (!resp_ || resp_->GetSendingState() == 0) return false;

  // The server side closed or failed.
  const bool pending = resp_->HasPending();
  if (pending) {
    // The browser may still take the rest unless it has been idle a while and either
    // little waits for it or it has been idle for long.
    bool browser_may_take = converting;
    if (SocketPipeline* b = req_->socket(); b && !browser_may_take) {
      const uint64_t tick = now ? *now : TickMs();
      uint64_t idle = tick > b->stateTime() ? tick - b->stateTime() : 0;
      uint64_t waiting = 0;
      // The backlog is taken from the highest-numbered occupied stage slot only.
      for (int n = kStageCount - 1; n >= 0; --n) {
        if (DesignSlice* slice = *resp_->StageSlot(n)) {
          waiting = slice->PendingBytes();
          break;
        }
      }
      // Example: idle 1500 ms with 10000 bytes waiting gives up. With 50000 bytes waiting, it
      // holds on until idle reaches 120000 ms.
      browser_may_take = !(idle >= kBrowserIdleMs && (waiting <= kBrowserBacklogBytes || idle >= kBrowserGiveUpMs));
    }
    if (browser_may_take) {
      log.Print(56, "(%s).mayFinish() may not finish: resp().GetSendingState()=%d\n", id_.c_str(),
                resp_->GetSendingState());
      return false;
    }
    log.Print(56, "(%s).mayFinish() error III: resp().GetSendingState()=%d\n", id_.c_str(), resp_->GetSendingState());
  } else {
    log.Print(56, "(%s).mayFinish() half-error IV: resp().GetSendingState()=%d\n", id_.c_str(),
              resp_->GetSendingState());
  }
  // Reached also without a browser socket and not converting: then browser_may_take stays false.
  return true;
}

bool Transaction::KeepWaiting(int flag, uint64_t waited_ms, uint64_t pending_bytes) const {
  // Example: a main stream asked with flag 1 waits up to 180 s. Otherwise it waits 1 s, or up to
  // 120 s while more than 20480 bytes are pending; waited 5000 with 30000 pending keeps waiting.
  if (flag == 1 && streamKind == kStreamMain && waited_ms < kMainStreamWaitMs) return true;
  if (waited_ms < kBrowserIdleMs) return true;
  return pending_bytes > kBrowserBacklogBytes && waited_ms < kBrowserGiveUpMs;
}

void Transaction::cleanup(DesignSocketPool* browser_pool, DesignSocketPool* server_pool) {
  if (cleaned_up_) return;
  // The flag is set first, so the destructor's later call does nothing.
  cleaned_up_ = true;
  Log& log = Log::Get();
  SocketPipeline* bs = req_ ? req_->socket() : nullptr;
  SocketPipeline* ss = resp_ ? resp_->socket() : nullptr;
  log.Print(18, "(%s).cleanup(): reqsock=%d respsock=%d\n", id_.c_str(), bs ? bs->handle() : -5,
            !resp_ ? -6 : ss ? ss->handle() : -5);
  // The main's response owns the slice, so only the pointer is dropped.
  mainSlice = nullptr;

  if (bs) {
    bool owned = req_->OwnsSocket();
    // Detached before release so that the message's destructor cannot free a connection the pool
    // now holds.
    req_->DetachSocket();
    if (browser_pool) {
      browser_pool->Release(bs, true);
    } else if (owned) {
      bs->CloseHard();
      delete bs;
    }
  }
  // Must run before resp_ is reset, since it reads the response state and socket.
  ReleaseServerSocket(server_pool);
  req_.reset();
  resp_.reset();
  referencePage.reset();
}

void Transaction::ReleaseServerSocket(DesignSocketPool* server_pool) {
  SocketPipeline* ss = resp_ ? resp_->socket() : nullptr;
  if (!ss) return;
  const bool ready = resp_->state == Msg::kStateComplete;
  Log::Get().Print(125, "state=%s  closeDownSocket=%d\n", ready ? "READY" : "not ready", closeDownSocket ? 1 : 0);
  // The connection is kept only for a complete response, without closeDownSocket, and still
  // connected; the pool is told !keep.
  const bool keep = ready && !closeDownSocket && ss->state() == SocketPipeline::kConnected;
  bool owned = resp_->OwnsSocket();
  resp_->DetachSocket();
  if (server_pool) {
    server_pool->Release(ss, !keep);
  } else if (owned) {
    ss->CloseHard();
    delete ss;
  }
}

void Transaction::CheckHandsOff() {
  HttpHeaderReq* h = ReqHeader();
  if (!h) return;
  HandsOffList& list = Log::Get().HandsOff();
  uint32_t value = list.Find(h->Url());
  // The Referer is looked up only when the URL itself has no entry.
  if (value == 0 && h->HasField("Referer")) value = list.Find(h->GetField("Referer"));
  if (value == 0) return;
  handsOff = value;
  // Without validators the server cannot answer 304, so the body comes in full.
  h->RemoveField("If-Modified-Since");
  h->RemoveField("If-None-Match");
}

const char* Transaction::Describe() const {
  // A thread-local buffer: the pointer stays valid until the next Describe on the same thread, and
  // snprintf truncates at 999 characters.
  static thread_local char buf[1000];
  const HttpHeaderReq* h = ReqHeader();
  if (!h) {
    std::snprintf(buf, sizeof buf, "(%s) (null)", id_.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "(%s) '%s' %s", id_.c_str(), h->Host().c_str(), h->Url().c_str());
  }
  return buf;
}

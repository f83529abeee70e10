/*
 * Moves HTTP messages between the browser and the server sockets, in either direction. ReadAll
 * collects the sockets WantsRead allows and learns which are ready, either from the earlier wait
 * or from Select. ReadNewData then reads into each message's receive slice, and AfterRead advances
 * the transaction. CheckTimeouts then fails sockets that stalled. WriteData sends a message's
 * header and then its body from the input buffer. AddWaits and NoticeDeparted build poll entries
 * for the end-of-pass wait and for browsers that leave while their answer is converted.
 */
#include "ends/Ends.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "Manager/ConfigRecord.h"
#include "ends/SliceLast.h"
#include "filters/FilterControl.h"
#include "http/HeaderCodec.h"
#include "http/HttpHeader.h"
#include "platform/WinsockErrors.h"
#include "pool/UpstreamPool.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "sockets/SocketSet.h"
#include "sockets/WaitReadiness.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

bool IsClosedOrFailed(const SocketPipeline* s) {
  return s->state() == SocketPipeline::kClosedByPeer || s->state() == SocketPipeline::kFailed;
}

// A missing header counts as not coded; any value other than "identity" (compared
// case-insensitively) counts as coded.
bool IsTransferCoded(const HttpHeader& h) {
  if (!h.HasField("Transfer-Encoding")) return false;
  std::string v = h.GetField("Transfer-Encoding");
  return strcasecmp(v.c_str(), "identity") != 0;
}

// The socket a direction's message is written to.
SocketPipeline* TargetSocket(int direction, Transaction& t) {
  // A request goes to the server socket; a response goes to the browser's request socket, or
  // nowhere when there is no request message.
  if (direction == kDirectionRequest) return t.ServerSocket();
  return t.req() ? t.req()->socket() : nullptr;
}

void FailSocket(SocketPipeline* s) { s->changeState(SocketPipeline::kFailed); }

}  // namespace

bool Ends::WantsRead(Transaction& t, int direction) {
  Msg* m = t.msg(direction);
  // Only messages in the reading or body state are read.
  if (!m || (m->state != Msg::kStateReading && m->state != Msg::kStateBody)) return false;
  SocketPipeline* s = m->socket();
  if (!s || !s->IsOpen() || s->state() != SocketPipeline::kConnected || s->IsPseudo()) return false;
  SliceZero* z = m->Receive();
  // Current plus held-back bytes must stay under the cap: for example, 200000 current plus 62144
  // held back reaches 262144, so the socket is not read.
  return z && z->Current().Size() + z->HeldBack().Size() < kMaxWaitingBytes;
}

void Ends::ReadAll(int direction, ContainerTransactions& transactions, UpstreamPool* pool,
                   const WaitReadiness* waited) {
  const bool known = waited && waited->Known();
  // The set is rebuilt each round, because the previous round's reads change what WantsRead
  // allows.
  for (int round = 0; round < kMaxReadRounds; ++round) {
    SocketSet set;
    for (auto p = transactions.Begin(); !transactions.AtEnd(p); p = transactions.Next(p)) {
      Transaction& t = transactions.At(p);
      if (WantsRead(t, direction)) set.Add(*t.msg(direction)->socket());
    }
    if (set.Empty()) break;
    // In the first round with known readiness no Select is made: every socket the wait did not
    // find idle is marked ready, including those it did not watch, and if every socket was idle
    // the loop stops.
    if (round == 0 && known) {
      bool any = false;
      for (size_t i = 0; i < set.Count(); ++i) {
        if (waited->At(set.HandleAt(i)) == WaitReadiness::Seen::kIdle) continue;
        set.SetReadyAt(i);
        any = true;
      }
      if (!any) break;
    } else if (Socket::Select(&set, nullptr, nullptr) <= 0) {
      break;
    }
    // Another round only when some read filled all the room it had (more may wait).
    if (!ReadNewData(direction, transactions, set, pool)) break;
  }
  // Time-outs are checked once per call, however many rounds ran.
  CheckTimeouts(direction, transactions, pool);
}

bool Ends::ReadNewData(int direction, ContainerTransactions& transactions, const SocketSet& ready,
                       UpstreamPool* pool) {
  bool filled = false;
  Log& log = Log::Get();
  // Log levels are offset by 2 for the response direction.
  const int level = direction == kDirectionRequest ? 0 : 2;
  for (auto p = transactions.Begin(); !transactions.AtEnd(p); p = transactions.Next(p)) {
    Transaction& t = transactions.At(p);
    if (!WantsRead(t, direction)) continue;
    Msg* m = t.msg(direction);
    SocketPipeline* s = m->socket();
    if (!ready.IsReady(*s)) continue;
    SliceZero* z = m->Receive();
    // Held-back bytes go back into the current buffer before the room is measured.
    z->RestoreHeldBack();
    ByteBuffer& buf = z->Current();
    // With 200000 bytes waiting, the room is 262144 - 200000 = 62144; at or over the cap it is 0.
    const uint32_t room = kMaxWaitingBytes > buf.Size() ? kMaxWaitingBytes - buf.Size() : 0;
    // Read into the room the buffer has; it grows only while the sending side lags, or
    // to what is still to come of a body of stated length, so that one read takes all
    // of it that has arrived.
    const uint32_t want = std::min({kReadBytes, std::max(room, kMinReadRoom),
                                    std::max({buf.FreeAfterEnd(), kMinReadRoom, StatedRest(*m, *z)})});
    // Under the cap at most a read's room more than it waits, so the buffer never
    // needs to grow past that.
    if (buf.Reserve(want, kMaxWaitingBytes + kMinReadRoom) < kMinReadRoom) {
      log.Print(Log::kAlways, "is$ue: ReadNewData(%d) (%s) no room for more bytes\n", direction, t.id().c_str());
      return false;
    }
    // The request is clipped to the space Reserve actually left after the end.
    const uint32_t asked = std::min(want, buf.FreeAfterEnd());
    const int n = s->Receive(buf.WritePtr(), static_cast<int>(asked));
    if (n < 0) {
      const int err = WSAGetLastError();
      // Would-block skips AfterRead for this transaction; the socket stays as it was.
      if (err == kv::WSAEWOULDBLOCK) continue;
      log.Print(70 + level, "ReadNewData(%d) (%s) WSAGetLastError()=%d (s.count=%d)\n", direction, t.id().c_str(), err,
                static_cast<int>(transactions.Size()));
      FailSocket(s);
    } else if (n == 0) {
      log.Print(70 + level, "ReadNewData(%d) (%s) received=0\n", direction, t.id().c_str());
      // A zero-byte receive means the peer closed its side.
      s->changeState(SocketPipeline::kClosedByPeer);
    } else {
      log.Print(71 + level, "ReadNewData(%d) (%s) received=%d\n", direction, t.id().c_str(), n);
      buf.Commit(static_cast<uint32_t>(n));
      z->CountReceived(static_cast<uint32_t>(n));
      // A read that took all it asked for may have left more in the socket, which asks ReadAll for
      // another round.
      if (static_cast<uint32_t>(n) == asked) filled = true;
    }
    // Runs after an error, a close or data alike, so the message state reacts to each.
    AfterRead(direction, t, pool);
  }
  return filled;
}

// Nonzero only for a valid, unchunked header in the body state with a positive length. For
// example, header 300 + length 1000 gives end 1300; with 500 received, the rest is 800, capped at
// kReadBytes.
uint32_t Ends::StatedRest(const Msg& m, const SliceZero& z) {
  const HttpHeader* h = m.header.get();
  if (!h || !h->IsValid() || m.state != Msg::kStateBody || h->IsChunked()) return 0;
  const int64_t length = h->ContentLength();
  if (length <= 0) return 0;
  const uint64_t end = uint64_t{h->HeaderLength()} + static_cast<uint64_t>(length);
  return z.Received() < end ? static_cast<uint32_t>(std::min<uint64_t>(end - z.Received(), kReadBytes)) : 0;
}

void Ends::AfterRead(int direction, Transaction& t, UpstreamPool* pool) {
  // For a response, the pool may take the transaction over when updateIfNotConnected returns true,
  // and UpdateState is then skipped.
  if (direction == kDirectionResponse && pool && pool->updateIfNotConnected(t)) return;
  t.UpdateState(direction, ConfigRecord::Get().Hzip);
}

void Ends::CheckTimeouts(int direction, ContainerTransactions& transactions, UpstreamPool* pool) {
  Log& log = Log::Get();
  const uint64_t now = TickMs();
  const size_t count = transactions.Size();
  for (auto p = transactions.Begin(); !transactions.AtEnd(p); p = transactions.Next(p)) {
    Transaction& t = transactions.At(p);
    Msg* m = t.msg(direction);
    if (!m) continue;
    SocketPipeline* s = m->socket();
    if (!s || s->IsPseudo()) continue;
    if (s->state() == SocketPipeline::kConnected) {
      if (direction == kDirectionResponse && (m->state == Msg::kStateReading || m->state == Msg::kStateBody)) {
        // The wait starts at the pool entry's use_start when the socket is pooled, otherwise at
        // the transaction's start.
        PoolEntry* e = pool ? pool->Find(s) : nullptr;
        // While the request goes up (a slow upload) its bytes count as progress; the
        // wait for the answer starts once it has all been sent.
        uint64_t start = e ? e->use_start : t.startTime;
        const SliceZero* z = m->Receive();
        uint64_t progress = z ? z->Received() : 0;
        // Once the request has all been sent, the clock restarts from that moment; before that,
        // the request bytes sent count as progress.
        if (t.requestSentAt != 0) {
          start = std::max(start, t.requestSentAt);
        } else {
          progress += t.requestBytesSent;
        }
        const uint64_t elapsed = now > start ? now - start : 0;
        // A lone transaction gets the shorter limit.
        const uint64_t limit = count < 2 ? kServerTimeoutFewMs : kServerTimeoutMs;
        // About 205 bytes per elapsed second: after 150001 ms the least is 0.2 * 150001 * 1024 /
        // 1000 ≈ 30720 bytes, and a socket with less progress than that is failed.
        const double least = 0.2 * static_cast<double>(elapsed) * 1024 / 1000;
        if (elapsed > limit && static_cast<double>(progress) < least) {
          log.Print(84, "Timeout in down: %s : socket %d\n", t.Describe(), s->handle());
          t.upstreamFailure = Transaction::kTimedOut;
          FailSocket(s);
        }
      } else if (direction == kDirectionRequest && m->state <= Msg::kStateReading) {
        // A browser still sending its header is timed from the transaction's start.
        const uint64_t elapsed = now > t.startTime ? now - t.startTime : 0;
        const uint64_t limit = count < 2 ? kBrowserHeaderTimeoutFewMs : kBrowserHeaderTimeoutMs;
        if (elapsed > limit) {
          log.Print(84, "Timeout in upper: %s : socket %d; cnTr.Size()=%d\n", t.Describe(), s->handle(),
                    static_cast<int>(count));
          FailSocket(s);
        }
      }
    }
    // A connection that closed or failed ends its message by the message's own rules.
    if (IsClosedOrFailed(s) && !m->IsEnded()) AfterRead(direction, t, pool);
  }
}

// On the first call a SliceLast holding the header text becomes the output. Each call then sends
// what remains of the header and the body bytes at hand; it returns early on would-block and goes
// on from there on the next call.
void Ends::WriteData(int direction, Transaction& t, ByteBuffer* input, DesignSlice** output, UpstreamPool* pool) {
  Log& log = Log::Get();
  const int level = direction == kDirectionRequest ? 0 : 2;
  Msg* m = t.msg(direction);
  if (!m || !output) return;
  // A request answered in the proxy is not sent on.
  if (direction == kDirectionRequest && t.resp() && !t.resp()->socket() && t.resp()->IsEnded()) return;
  // An answer whose body is still converted waits, header included.
  if (direction == kDirectionResponse && t.answerHeld) return;
  bool first = false;
  if (!*output) {
    log.Print(75 + level, "WriteData(%d, %s ..) first pass\n", direction, t.id().c_str());
    // An invalid or missing header gives an empty text, so only the body is sent.
    std::string text = m->header && m->header->IsValid() ? m->header->Text() : std::string();
    *output = new SliceLast(text);
    first = true;
  }
  SliceLast* last = (*output)->AsLast();
  // Output slices of other kinds are not written here.
  if (!last) return;

  SocketPipeline* s = nullptr;
  if (direction == kDirectionRequest) {
    // A request needs the pool: a server socket that is already closed or failed stops here,
    // otherwise Obtain may assign one, and writing goes on only once it is connected.
    if (!pool) return;
    s = t.ServerSocket();
    if (s && IsClosedOrFailed(s)) return;
    pool->Obtain(t);
    s = t.ServerSocket();
    if (!s || s->state() != SocketPipeline::kConnected) return;
    m->sending = true;
  } else {
    s = TargetSocket(direction, t);
    if (!s || IsClosedOrFailed(s)) return;
  }

  const uint32_t at_hand = input ? input->Size() : 0;
  if (direction == kDirectionResponse && !last->header_started) {
    const HttpHeaderResp* rh = t.RespHeader();
    // An immediate-refresh answer with no body at hand on a later pass is marked complete, so its
    // header goes alone.
    if (at_hand == 0 && !m->IsEnded() && !first && rh && rh->IsImmediateRefresh()) {
      m->state = Msg::kStateComplete;
    } else if (rh && IsTransferCoded(*rh) && at_hand < kChunkedStartBytes && !m->IsEnded()) {
      log.Print(73, "(%s %d) WriteData() bounced on size %u\n", t.id().c_str(), direction, at_hand);
      return;
    }
  }
  // A request made for the accelerator server that the pool sent to the origin server
  // instead goes in the origin's form, without the control headers.
  if (direction == kDirectionRequest && !last->header_started && t.route == kRouteOrigin && t.ReqHeader() &&
      FilterControl::PrepareForOrigin(*t.ReqHeader())) {
    last->buffer().Clear();
    last->buffer().Append(t.ReqHeader()->Text());
    log.Print(73, "(%s) request rewritten for the origin server\n", t.id().c_str());
  }
  // Towards the accelerator server the header goes in a frame of the connection's
  // compressed header stream.
  if (direction == kDirectionRequest && !last->header_started && t.route == kRouteAccelerator &&
      ConfigRecord::Get().Hzip != 0 && !last->buffer().Empty()) {
    ByteBuffer frame;
    const uint32_t plain = last->buffer().Size();
    // The compressed frame replaces the header only when WriteHeaderFrame returns a positive size;
    // otherwise the plain text is sent.
    if (WriteHeaderFrame(last->buffer().View(), frame, s->deflater()) > 0) {
      last->buffer().Clear();
      last->buffer().Append(frame.View());
      log.Print(73, "hd.size()= %u , srd.size()= %u\n", plain, frame.Size());
    }
  }
  // Set before sending, so the origin rewrite and the frame are each applied at most once, even
  // when the send would block.
  last->header_started = true;

  // The header first, with the body bytes at hand in the same send (straight from the
  // input, so that no second copy of them is made).
  ByteBuffer& head = last->buffer();
  while (!head.Empty()) {
    const uint32_t head_piece = std::min<uint32_t>(head.Size(), kReadBytes);
    const uint32_t body_piece =
        direction == kDirectionResponse && input && head_piece == head.Size() ? std::min(input->Size(), kSendPieceBytes) : 0;
    const int n = s->Send(std::string_view(head.Data(), head_piece),
                          std::string_view(body_piece > 0 ? input->Data() : nullptr, body_piece));
    if (n < 1) {
      const int err = WSAGetLastError();
      if (n < 0 && err == kv::WSAEWOULDBLOCK) {
        // Zero means "not blocked", so the first blocked time is stored as at least 1; the unsent
        // header stays for the next call.
        if (m->would_block_since == 0) m->would_block_since = std::max<uint64_t>(TickMs(), 1);
        log.Print(73, "(%s %d) WriteData() Select failed I\n", t.id().c_str(), direction);
        return;
      }
      log.Print(73, "(%s %d) (%s).s.Send() I error # %d (s.count=%d)\n", t.id().c_str(), direction, m->id().c_str(),
                err, 0);
      FailSocket(s);
      return;
    }
    log.Print(73, "(%s %d) WriteData() sent %d (header+) out of %u\n", t.id().c_str(), direction, n,
              head.Size() + body_piece);
    if (direction == kDirectionResponse) t.answerStarted = true;
    // A send may end inside the header or inside the body: the bytes past the header are taken
    // from the input.
    const uint32_t from_head = std::min(static_cast<uint32_t>(n), head.Size());
    head.Consume(from_head);
    if (static_cast<uint32_t>(n) > from_head) input->Consume(static_cast<uint32_t>(n) - from_head);
    last->sent += static_cast<uint64_t>(n);
    if (direction == kDirectionRequest) t.requestBytesSent += static_cast<uint64_t>(n);
    m->would_block_since = 0;
  }
  m->header_pending = false;
  // Nothing more is written to the header's block.
  head.Release();

  // Then the body, straight from the input.
  while (input && !input->Empty()) {
    const uint32_t piece = std::min(input->Size(), kSendPieceBytes);
    const int n = s->Send(input->Data(), static_cast<int>(piece));
    if (n < 1) {
      const int err = WSAGetLastError();
      const uint64_t now = TickMs();
      // The first would-block only records the time. Later ones keep waiting while the request has
      // waited under kServerWouldBlockMs, or while KeepWaiting allows for a response; otherwise
      // the socket is failed.
      if (n < 0 && err == kv::WSAEWOULDBLOCK) {
        if (m->would_block_since == 0) {
          m->would_block_since = std::max<uint64_t>(now, 1);
          log.Print(73, "(%s %d) .s.Send() II illegal WSAWOULDBLOCK\n", t.id().c_str(), direction);
          return;
        }
        const uint64_t waited = now - m->would_block_since;
        const bool keep = direction == kDirectionRequest
                              ? waited < kServerWouldBlockMs
                              : t.KeepWaiting(t.streamKind == Transaction::kStreamMain ? 1 : 0, waited, input->Size());
        if (keep) return;
      }
      log.Print(73, "(%s %d) (%s).s.Send() II error # %d (s.count=%d)\n", t.id().c_str(), direction,
                m->id().c_str(), err, 0);
      FailSocket(s);
      return;
    }
    log.Print(73, "(%s %d) WriteData() sent %d (body) out of %u\n", t.id().c_str(), direction, n, input->Size());
    if (direction == kDirectionResponse) t.answerStarted = true;
    input->Consume(static_cast<uint32_t>(n));
    last->sent += static_cast<uint64_t>(n);
    if (direction == kDirectionRequest) t.requestBytesSent += static_cast<uint64_t>(n);
    m->would_block_since = 0;
  }
  // Marks the request as fully sent once, for CheckTimeouts' answer clock.
  if (direction == kDirectionRequest && t.requestSentAt == 0 && m->state == Msg::kStateComplete &&
      (!input || input->Empty())) {
    t.requestSentAt = std::max<uint64_t>(TickMs(), 1);
  }
  // A message that has all arrived and all gone on needs its receive block no more.
  SliceZero* received = m->Receive();
  // The buffer is released only when the input is this message's own receive buffer.
  if (received && input == &received->Current() && input->Empty() && m->IsEnded()) input->Release();
}

bool Ends::AwaitsConversion(Transaction& t) {
  if (!t.converting && !t.answerHeld) return false;
  Msg* m = t.req();
  SocketPipeline* s = m ? m->socket() : nullptr;
  // The browser socket must be a real, open, connected socket and the request must have ended.
  return s && s->IsOpen() && !s->IsPseudo() && s->state() == SocketPipeline::kConnected && m->IsEnded();
}

void Ends::NoticeDeparted(ContainerTransactions& transactions) {
  std::vector<kv::net::PollEntry> entries;
  std::vector<Transaction*> waiting;
  for (auto p = transactions.Begin(); !transactions.AtEnd(p); p = transactions.Next(p)) {
    Transaction& t = transactions.At(p);
    if (!AwaitsConversion(t)) continue;
    kv::net::PollEntry e;
    e.socket = t.req()->socket()->handle();
    e.want_hangup = true;
    entries.push_back(e);
    waiting.push_back(&t);
  }
  if (entries.empty()) return;
  // A zero timeout only checks; no result, or none ready, changes nothing.
  auto ready = kv::net::Poll(entries, std::chrono::milliseconds(0));
  if (!ready || *ready == 0) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].hung_up) continue;
    Transaction& t = *waiting[i];
    Log::Get().Print(56, "(%s) the browser went away while its answer was converted\n", t.id().c_str());
    // Its transaction may finish now (the browser side closed), which gives its
    // conversion up.
    t.req()->socket()->changeState(entries[i].failed ? SocketPipeline::kFailed : SocketPipeline::kClosedByPeer);
  }
}

void Ends::AddWaits(int direction, ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) {
  for (auto p = transactions.Begin(); !transactions.AtEnd(p); p = transactions.Next(p)) {
    Transaction& t = transactions.At(p);
    if (WantsRead(t, direction)) {
      kv::net::PollEntry e;
      e.socket = t.msg(direction)->socket()->handle();
      e.want_read = true;
      entries.push_back(e);
    } else if (direction == kDirectionRequest && AwaitsConversion(t)) {
      kv::net::PollEntry e;
      e.socket = t.req()->socket()->handle();
      e.want_hangup = true;
      entries.push_back(e);
    }
    // The other direction's message waits for room on this side's socket.
    Msg* sent = t.msg(direction == kDirectionRequest ? kDirectionResponse : kDirectionRequest);
    // The socket of this direction's reading side is where the other direction writes: for
    // requests it is the browser socket, for responses the server socket.
    SocketPipeline* s = direction == kDirectionRequest ? (t.req() ? t.req()->socket() : nullptr) : t.ServerSocket();
    if (sent && sent->would_block_since != 0 && s && s->IsOpen() && s->state() == SocketPipeline::kConnected) {
      kv::net::PollEntry e;
      e.socket = s->handle();
      e.want_write = true;
      entries.push_back(e);
    }
  }
}

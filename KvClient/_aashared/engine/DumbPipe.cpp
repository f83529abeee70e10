/*
 * Moves one direction of a relayed connection. ReadNewData fills the incoming buffer from the
 * source socket. WriteData codes that input into the outgoing buffer and sends it, coding by plain
 * copy or by zlib deflate or inflate with a sync flush per piece. The zlib stream is set up once
 * in the constructor and kept across calls, so one compressed stream spans the whole connection.
 * The flags delayed_, starved_, failed_ and target_lost_ hold back deflating, mark an unfinished
 * compressed piece, stop coding and stop sending. HasWork and IsDrained read those flags to report
 * what can still move.
 */
#include "_aashared/engine/DumbPipe.h"

#include <algorithm>

#include "platform/WinsockErrors.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketSet.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"

namespace {

// Room kept beyond the input for one deflate or inflate call.
constexpr uint32_t kCodingSlack = 4096;

// Zero-time-out readiness of one socket; a failing poll counts as not ready.
bool IsReady(const SocketPipeline& s, bool for_write) {
  SocketSet set;
  if (set.Add(s) < 0) return false;
  try {
    if (for_write) {
      if (Socket::Select(nullptr, &set, nullptr) <= 0) return false;
    } else if (Socket::Select(&set, nullptr, nullptr) <= 0) {
      return false;
    }
  } catch (int) {
    return false;
  }
  return set.IsReady(s);
}

// Adding one to both avoids dividing by zero on empty output. For example, 1460 in and 700 out
// gives 1461/701, about 2.08.
double Ratio(uint32_t in, uint32_t out) { return (in + 1.0) / (out + 1.0); }

// The relayed bytes at level 53. The program's side carries its logins (USER and PASS,
// AUTH, LOGIN), so only the count of its bytes reaches the log.
void LogData(int direction, const char* data, size_t count) {
  Log& log = Log::Get();
  // Checking the level first skips building a log line for every piece when level 53 is off.
  if (!log.IsOn(53)) return;
  if (direction == 1) {
    log.Print(53, "<%zu bytes of the program>\n", count);
  } else {
    log.Write(53, data, count);
  }
}

}  // namespace

DumbPipe::DumbPipe(int direction, int serial)
    : direction_(direction), serial_(serial), in_(kBufferBytes), out_(kBufferBytes) {
  // A window bits value of 15 means zlib-wrapped data, so the other side's stream must use the
  // same format.
  int rc = direction_ == 1
               ? deflateInit2(&zs_, kDeflateLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY)
               : inflateInit2(&zs_, kWindowBits);
  // A failed init leaves zs_ready_ false. The destructor then skips the End call, and the first
  // Deflate or Inflate fails the pipe, but copying still works.
  zs_ready_ = rc == Z_OK;
  if (!zs_ready_) Log::Get().Print(Log::kAlways, "is$ue: Dumb (dt%d %d) zlib init error %d\n", serial_, direction_, rc);
}

DumbPipe::~DumbPipe() {
  if (!zs_ready_) return;
  if (direction_ == 1) {
    deflateEnd(&zs_);
  } else {
    inflateEnd(&zs_);
  }
}

DumbPipe::Coding DumbPipe::CodingFor(int protocol) const {
  // Under protocol 2 both directions are coded, under 4 only the program's bytes, under 3 only the
  // answers.
  if (direction_ == 1) return protocol == 2 || protocol == 4 ? Coding::kDeflate : Coding::kCopy;
  return protocol == 2 || protocol == 3 ? Coding::kInflate : Coding::kCopy;
}

bool DumbPipe::HasWork() const {
  if (!out_.Empty()) return true;
  // Incoming bytes of a failed pipe are never coded, so they are not work. A delayed deflate waits
  // for time, and a starved inflate waits for more input.
  if (in_.Empty() || failed_) return false;
  return !delayed_ && !starved_;
}

void DumbPipe::Fail(const char* what, int code) {
  Log::Get().Print(120, "Dumb (dt%d %d) %s error %d; the connection ends\n", serial_, direction_, what, code);
  failed_ = true;
  // Dropping the input makes IsDrained depend only on the bytes already coded.
  in_.Clear();
}

void DumbPipe::ReadNewData(SocketPipeline& source) {
  Log& log = Log::Get();
  // One pass may read several portions, stopping once the pipe holds kMaxBytes. For example, with
  // 0x7C000 bytes waiting, one more full 0x4000 receive reaches 0x80000 and ends the loop.
  while (!failed_ && !IsFull() && source.state() == SocketPipeline::kConnected && IsReady(source, false)) {
    // Less room than a full portion ends reading for this pass without failing the source.
    if (in_.Reserve(kReadPortion) < kReadPortion) {
      log.Print(Log::kAlways, "Dumb is$ue: readNewDataPortion() can not prepare %d kB space\n",
                static_cast<int>(kReadPortion / 1024));
      return;
    }
    int got;
    try {
      got = source.Receive(in_.WritePtr(), static_cast<int>(kReadPortion));
    } catch (int) {
      got = -1;
    }
    if (got < 0) {
      int code = WSAGetLastError();
      // Readable but nothing there after all: not a failure.
      if (code == kv::WSAEWOULDBLOCK) return;
      log.Print(120, "Dumb ReadNewData(%d) (dt%d) WSAGetLastError()=%d \n", direction_, serial_, code);
      // The failed state is how the connection learns of the error. It also ends the loop, which
      // needs kConnected.
      source.changeState(SocketPipeline::kFailed);
      return;
    }
    if (got == 0) {
      // The peer ended its stream; the socket stays open for the other direction.
      log.Print(121, "Dumb ReadNewData(%d) (dt%d) received=0\n", direction_, serial_);
      // The state change also ends the loop, since reading requires kConnected.
      source.changeState(SocketPipeline::kClosedByPeer);
      return;
    }
    log.Print(121, "Dumb ReadNewData(%d) (dt%d) received=%d\n", direction_, serial_, got);
    // Logged before Commit, while the new bytes still start at the write position.
    LogData(direction_, in_.WritePtr(), static_cast<size_t>(got));
    in_.Commit(static_cast<uint32_t>(got));
    // New input may complete an unfinished compressed piece, so the inflater may try again.
    starved_ = false;
  }
}

void DumbPipe::Transform(Coding coding, bool source_closed) {
  if (failed_ || in_.Empty()) return;
  switch (coding) {
    case Coding::kCopy:
      Copy();
      break;
    case Coding::kDeflate:
      Deflate(source_closed);
      break;
    case Coding::kInflate:
      Inflate();
      break;
  }
}

void DumbPipe::Copy() {
  // Append may take fewer bytes than offered; only those are consumed, and the rest wait for a
  // later write.
  uint32_t n = out_.Append(in_.Data(), in_.Size());
  in_.Consume(n);
}

void DumbPipe::Deflate(bool source_closed) {
  Log& log = Log::Get();
  uint32_t size = in_.Size();
  uint64_t now = TickMs();
  // Input of exactly one or two full segments is held for kDeflateDelayMs so the next read can
  // join it in one compressed piece. For example, if 1460 bytes arrive at tick 1000, the first
  // call starts the delay and returns, and calls before tick 1020 return too. A later call
  // deflates, or one where new bytes changed the size deflates at once.
  if (!source_closed && (size == kOneSegment || size == kTwoSegments)) {
    if (!delayed_) {
      delayed_ = true;
      delay_start_ = now;
      log.Print(121, "actDefl() delayedTime on rdin.size()=%d  delta=%u\n", static_cast<int>(size), 0u);
      return;
    }
    if (now - delay_start_ < kDeflateDelayMs) return;
  }
  if (!zs_ready_) {
    Fail("deflate", Z_STREAM_ERROR);
    return;
  }
  // delta is only for the log: how long the input was held.
  uint32_t delta = delayed_ ? static_cast<uint32_t>(now - delay_start_) : 0;
  uint32_t before = out_.Size();
  zs_.next_in = reinterpret_cast<Bytef*>(in_.Data());
  zs_.avail_in = size;
  do {
    // Asks for about 5/4 of the input plus slack; for example, 1460 bytes ask for 365*5+4096 =
    // 5921. A zero result fails the pipe.
    uint32_t room = out_.Reserve(size / 4 * 5 + kCodingSlack);
    if (room == 0) {
      Fail("deflate room", Z_BUF_ERROR);
      return;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out_.WritePtr());
    zs_.avail_out = room;
    // The sync flush ends each piece on a byte boundary, so the far side can decode all of it
    // without waiting for more.
    int rc = deflate(&zs_, Z_SYNC_FLUSH);
    out_.Commit(room - zs_.avail_out);
    // Z_BUF_ERROR only means no progress was possible in that call, not a broken stream.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Fail("deflate", rc);
      return;
    }
  } while (zs_.avail_in > 0 || zs_.avail_out == 0);
  uint32_t produced = out_.Size() - before;
  log.Print(121, "Deflated portion: in=%d out=%d time delta=%u  ratio=%4.2f\n", static_cast<int>(size),
            static_cast<int>(produced), delta, Ratio(size, produced));
  // All input goes at once, since the loop only ends with avail_in at zero.
  in_.Consume(size);
  delayed_ = false;
}

void DumbPipe::Inflate() {
  if (!zs_ready_) {
    Fail("inflate", Z_STREAM_ERROR);
    return;
  }
  // Once the stream has ended, any further bytes fail the pipe.
  if (stream_ended_) {
    Fail("bytes after the end of the stream; inflate", Z_STREAM_END);
    return;
  }
  uint64_t start = TickMs();
  uint32_t consumed_total = 0;
  uint32_t produced_total = 0;
  // The outgoing buffer is bounded like the pipe: inflating waits while it is full.
  while (!in_.Empty() && out_.Size() < kMaxBytes) {
    // Asks for twice the input plus slack, capped at the room left under kMaxBytes plus slack. For
    // example, 1000 input bytes with 0x7F000 already out ask for min(6096, 4096+4096 = 8192) =
    // 6096.
    uint32_t want = std::min<uint32_t>(in_.Size() * 2 + kCodingSlack, kMaxBytes - out_.Size() + kCodingSlack);
    uint32_t room = out_.Reserve(want);
    if (room == 0) {
      Fail("inflate room", Z_BUF_ERROR);
      return;
    }
    // Set from the buffers each round, since the previous round consumed input and committed
    // output.
    zs_.next_in = reinterpret_cast<Bytef*>(in_.Data());
    zs_.avail_in = in_.Size();
    zs_.next_out = reinterpret_cast<Bytef*>(out_.WritePtr());
    zs_.avail_out = room;
    int rc = inflate(&zs_, Z_SYNC_FLUSH);
    uint32_t consumed = in_.Size() - zs_.avail_in;
    uint32_t produced = room - zs_.avail_out;
    // A Z_BUF_ERROR round that made no progress ends at the zero-progress check below.
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
      Fail("inflate", rc);
      return;
    }
    in_.Consume(consumed);
    out_.Commit(produced);
    consumed_total += consumed;
    produced_total += produced;
    // Output made before the end is still sent; only leftover input fails the pipe.
    if (rc == Z_STREAM_END) {
      stream_ended_ = true;
      if (!in_.Empty()) Fail("bytes after the end of the stream; inflate", Z_STREAM_END);
      break;
    }
    if (consumed == 0 && produced == 0) {
      // The rest is an unfinished piece of the stream: wait for more input.
      starved_ = true;
      break;
    }
  }
  // Portions that consumed 511 bytes or fewer are not logged.
  if (consumed_total > kLoggedInflateBytes) {
    Log::Get().Print(121, "Inflated portion: in=%d out=%d time delta=%u  ratio=%4.2f\n",
                     static_cast<int>(consumed_total), static_cast<int>(produced_total),
                     static_cast<uint32_t>(TickMs() - start), Ratio(consumed_total, produced_total));
  }
}

void DumbPipe::WriteData(SocketPipeline& target, Coding coding, bool source_closed) {
  // Input is coded only after the target proves writable. Nothing happens once a send has failed,
  // the target is closed, or nothing is left that could be sent.
  if (target_lost_ || !target.IsOpen() || IsDrained()) return;
  Log& log = Log::Get();
  if (!IsReady(target, true)) {
    // The failed readiness check is logged only when there was something to send.
    if (HasWork()) log.Print(121, "Dumb (dt%d %d) WriteData() Select failed II\n", serial_, direction_);
    return;
  }
  Transform(coding, source_closed);
  while (!out_.Empty()) {
    // Sends at most kSendPiece bytes per call. A short send means the socket took no more, so the
    // rest waits for the next writable poll.
    int piece = static_cast<int>(std::min(out_.Size(), kSendPiece));
    int sent;
    try {
      sent = target.Send(out_.Data(), piece);
    } catch (int) {
      sent = -1;
    }
    if (sent < 0) {
      int code = WSAGetLastError();
      log.Print(120, "(dt%d %d) (-).s.Send() II error # %d\n", serial_, direction_, code);
      // Would-block leaves the target usable. Any other error marks it failed and lost, which
      // ClientLost and DestinationDown then report.
      if (code != kv::WSAEWOULDBLOCK) {
        target.changeState(SocketPipeline::kFailed);
        target_lost_ = true;
      }
      return;
    }
    log.Print(121, "Dumb (dt%d %d) WriteData() sent %d\n", serial_, direction_, sent);
    LogData(direction_, out_.Data(), static_cast<size_t>(sent));
    out_.Consume(static_cast<uint32_t>(sent));
    if (sent < piece) return;
  }
}

/*
 * Drives one relayed connection from accept to end. Each Pump call moves the program's bytes
 * through pipe 1 to the destination and the destination's bytes through pipe 2 back. Between those
 * steps it parses the preamble, picks the route, and starts or checks the outgoing connect. state_
 * goes from kConnecting to kRelaying once the connect completes. It goes to kFinished on a bad
 * preamble, a preamble timeout, a route back to this relay, or when CheckFinish sees that nothing
 * more can move. AddWaits tells the caller's poll which sockets matter, and doFinish, which the
 * destructor also runs, closes both sockets.
 */
#include "_aashared/engine/DumbConnection.h"

#include <atomic>
#include <cstdio>

#include "_aashared/engine/DumbPreamble.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"

namespace {

// Shared by all connections so that each gets its own serial for the log; the pre-increment makes
// the first serial 1.
std::atomic<int> g_serial{0};

// A socket whose peer ended its stream can still take our sends, so kClosedByPeer counts as
// writable.
bool IsWritable(const SocketPipeline& s) {
  return s.IsOpen() && (s.state() == SocketPipeline::kConnected || s.state() == SocketPipeline::kClosedByPeer);
}

// Unlike IsWritable, this counts a peer's end of stream as closed, even though the socket stays
// open.
bool IsClosedOrFailed(const SocketPipeline& s) {
  return !s.IsOpen() || s.state() == SocketPipeline::kClosedByPeer || s.state() == SocketPipeline::kFailed;
}

}  // namespace

// Both pipes carry the serial for their log lines. The destination socket is created here but is
// only connected once the preamble has been taken.
DumbConnection::DumbConnection(std::unique_ptr<SocketPipeline> client)
    : serial_(++g_serial),
      accepted_at_(TickMs()),
      client_(std::move(client)),
      destination_(std::make_unique<SocketPipeline>()),
      pipe1_(1, serial_),
      pipe2_(2, serial_) {}

DumbConnection::~DumbConnection() { doFinish(); }

bool DumbConnection::ClientClosed() const { return IsClosedOrFailed(*client_); }

// The program ending its stream does not count here. Only a closed or failed socket, or a failed
// send to it in pipe 2, means it can no longer receive answers.
bool DumbConnection::ClientLost() const {
  return !client_->IsOpen() || client_->state() == SocketPipeline::kFailed || pipe2_.HasLostTarget();
}

// True before any destination exists, so a connection still waiting for its preamble reads as
// destination down.
bool DumbConnection::DestinationDown() const {
  return !has_destination_ || IsClosedOrFailed(*destination_) || pipe1_.HasLostTarget();
}

// Pipe 1 is written before the preamble step. Bytes that TakePreamble puts in its outgoing buffer
// therefore wait for a later pass, when the connect has made the destination writable. Pipe 2 is
// written to the program only in kRelaying.
void DumbConnection::Pump(const std::function<DumbRouteSettings()>& settings) {
  if (state_ == kFinished) return;
  pipe1_.ReadNewData(*client_);
  if (has_destination_ && destination_->state() != SocketPipeline::kConnecting && IsWritable(*destination_)) {
    // source_closed lets the deflater skip its delay once the program has ended its stream.
    pipe1_.WriteData(*destination_, pipe1_.CodingFor(route_.protocol), ClientClosed());
  }
  // settings is only called inside TakePreamble, once the whole preamble has arrived.
  if (!has_destination_) TakePreamble(settings);
  if (has_destination_ && destination_->state() == SocketPipeline::kConnecting) CheckConnect();
  if (has_destination_) pipe2_.ReadNewData(*destination_);
  if (state_ == kRelaying && IsWritable(*client_)) {
    pipe2_.WriteData(*client_, pipe2_.CodingFor(route_.protocol), DestinationDown());
  }
  EndClientStream();
  CheckFinish();
}

void DumbConnection::TakePreamble(const std::function<DumbRouteSettings()>& settings) {
  Log& log = Log::Get();
  // Each pass re-parses everything received so far, so a preamble split over several receives is
  // picked up once its last byte arrives.
  DumbPreamble p = DumbPreamble::Parse(pipe1_.in().View());
  if (p.status == DumbPreamble::Status::kMalformed) {
    log.Print(120, "is$ue: Dumb (dt%d) bad preamble: %s\n", serial_, p.error);
    state_ = kFinished;
    return;
  }
  if (p.status == DumbPreamble::Status::kIncomplete) {
    // The timeout is measured from construction and only checked when Pump runs.
    if (TickMs() - accepted_at_ >= kPreambleTimeoutMs) {
      log.Print(120, "is$ue: Dumb (dt%d) no preamble within %d ms\n", serial_, static_cast<int>(kPreambleTimeoutMs));
      state_ = kFinished;
    }
    return;
  }
  dest_ip_ = p.dest_ip;
  dest_port_ = p.port;
  src_exe_ = p.src_exe;
  // An empty settings function gives default-constructed settings.
  const DumbRouteSettings chosen_with = settings ? settings() : DumbRouteSettings{};
  route_ = DumbRoute::Choose(p, chosen_with);
  if (route_.IsDirect() && chosen_with.own_port != 0 && route_.port == chosen_with.own_port &&
      ((route_.address >> 24) == 127 || route_.address == 0)) {
    log.Print(Log::kAlways, "is$ue: Dumb (dt%d) the destination %s:%d is this relay itself: closed\n", serial_,
              dest_ip_.c_str(), dest_port_);
    state_ = kFinished;
    return;
  }
  ByteBuffer& in = pipe1_.in();
  // A direct route drops the preamble. A routed one queues a "Proto: N" line and the preamble
  // verbatim, '#' included, in pipe 1's outgoing buffer. They go out uncoded, ahead of the
  // program's coded bytes.
  if (route_.IsDirect()) {
    in.Consume(static_cast<uint32_t>(p.length));
  } else {
    char line[32];
    // 32 bytes hold the line for any int protocol.
    int n = std::snprintf(line, sizeof line, "Proto: %d\r\n", route_.protocol);
    ByteBuffer& out = pipe1_.out();
    out.Append(line, static_cast<uint32_t>(n));
    out.Append(in.Data(), static_cast<uint32_t>(p.length));
    in.Consume(static_cast<uint32_t>(p.length));
  }
  has_destination_ = true;
  log.Print(121, "Dumb (dt%d) %s for %s:%d, protocol %d\n", serial_, src_exe_.c_str(), dest_ip_.c_str(), dest_port_,
            route_.protocol);
  std::string to = kv::net::FormatAddress(route_.address);
  log.Print(120, "Connect(%s %d): connect() to start\n", to.c_str(), route_.port);
  bool started;
  // Connect may throw an int; that is treated like a connect that did not start.
  try {
    started = destination_->Connect(route_.address, route_.port);
  } catch (int) {
    started = false;
  }
  if (!started) {
    log.Print(120, "Connect(%s %d): connect() failed with error %d\n", to.c_str(), route_.port, WSAGetLastError());
    // With state_ still kConnecting, the failed destination makes CheckFinish end the connection
    // at the end of this same pass.
    destination_->changeState(SocketPipeline::kFailed);
  }
}

void DumbConnection::CheckConnect() {
  // Polls the non-blocking connect; any other result keeps waiting. A failure is only logged here,
  // and CheckFinish ends the connection on the failed state.
  int s = destination_->UpdateConnectState();
  if (s == SocketPipeline::kFailed) {
    Log::Get().Print(120, "Obtain(dt%d): socket %d connect() failed: SAGetLastError()=%d \n", serial_,
                     destination_->handle(), WSAGetLastError());
  } else if (s == SocketPipeline::kConnected) {
    Log::Get().Print(121, "Obtain(dt%d): socket %d connect()'ed\n", serial_, destination_->handle());
    state_ = kRelaying;
  }
}

void DumbConnection::EndClientStream() {
  // The program ended its stream after sending: once its bytes are through, the
  // destination learns it too and may still answer.
  if (client_end_sent_ || state_ != kRelaying || client_->state() != SocketPipeline::kClosedByPeer) return;
  // Waits until pipe 1 has nothing left that could be sent, so the half-close follows all of the
  // program's bytes. A destination that has itself closed is not shut down.
  if (!pipe1_.IsDrained() || destination_->state() != SocketPipeline::kConnected) return;
  (void)kv::net::Shutdown(destination_->handle(), kv::net::ShutdownHow::kSend);
  // Set whatever Shutdown returned, so the half-close is tried only once.
  client_end_sent_ = true;
  Log::Get().Print(121, "Dumb (dt%d) the program ended its stream; passed on\n", serial_);
}

void DumbConnection::CheckFinish() {
  if (state_ == kFinished) return;
  bool finish = false;
  if (!has_destination_) {
    // A program that leaves before its preamble is whole.
    finish = ClientClosed();
  } else if (state_ == kConnecting) {
    // While the connect is pending, a failed destination or a lost program ends it, but the
    // program merely ending its stream does not.
    finish = IsClosedOrFailed(*destination_) || ClientLost();
  } else {
    bool destination_down = DestinationDown();
    bool client_lost = ClientLost();
    // While relaying, the connection ends in four cases. The destination is down and pipe 2 has
    // drained to the program. The program is lost and pipe 1 is drained or cannot reach the
    // destination. Or either pipe failed to code and has sent all it had coded. For example, if
    // the destination closes with 10 kB still in pipe 2, the connection stays until those bytes
    // are sent.
    finish = (destination_down && pipe2_.IsDrained()) || (client_lost && (pipe1_.IsDrained() || destination_down)) ||
             (pipe1_.HasFailed() && pipe1_.out().Empty()) || (pipe2_.HasFailed() && pipe2_.out().Empty());
  }
  if (finish) state_ = kFinished;
}

void DumbConnection::doFinish() {
  // Returns at once on a second call, since both pointers are reset below.
  if (!client_ && !destination_) return;
  // Shows "op" for a socket still connecting or connected and "cl" otherwise.
  auto shown = [](const std::unique_ptr<SocketPipeline>& s) {
    return s && s->IsOpen() && (s->state() == SocketPipeline::kConnecting || s->state() == SocketPipeline::kConnected)
               ? "op"
               : "cl";
  };
  Log::Get().Print(121, "doFinish(dt%d): sockets (up %s) (down %s)\n", serial_, shown(client_), shown(destination_));
  // Both sockets are closed and freed, so client() and destination() must not be called afterward.
  for (auto* s : {&client_, &destination_}) {
    if (*s && (*s)->IsOpen()) (*s)->Close();
    s->reset();
  }
  src_exe_.clear();
  src_exe_.shrink_to_fit();
  state_ = kFinished;
}

void DumbConnection::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  if (state_ == kFinished || !client_) return;
  kv::net::PollEntry c;
  c.socket = client_->handle();
  // These conditions mirror ReadNewData's loop, so the poll does not wake for a read that would be
  // skipped.
  c.want_read = client_->state() == SocketPipeline::kConnected && !pipe1_.IsFull() && !pipe1_.HasFailed();
  // Write interest is asked for only when pipe 2 would send now, so held-back input does not keep
  // the poll waking.
  c.want_write = state_ == kRelaying && IsWritable(*client_) && !pipe2_.HasLostTarget() && pipe2_.HasWork();
  if (c.socket >= 0 && (c.want_read || c.want_write)) entries.push_back(c);
  // The destination is watched only after TakePreamble has started its connect and while it is
  // still open.
  if (!has_destination_ || !destination_ || !destination_->IsOpen()) return;
  kv::net::PollEntry d;
  d.socket = destination_->handle();
  if (destination_->state() == SocketPipeline::kConnecting) {
    // A non-blocking connect is reported by writability, so a connecting destination is always
    // watched for writing.
    d.want_write = true;
  } else {
    d.want_read = destination_->state() == SocketPipeline::kConnected && !pipe2_.IsFull() && !pipe2_.HasFailed();
    d.want_write = IsWritable(*destination_) && !pipe1_.HasLostTarget() && pipe1_.HasWork();
  }
  if (d.want_read || d.want_write) entries.push_back(d);
}

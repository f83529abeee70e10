/*
 * Gives an attached descriptor a connection state and the time of its last change or traffic, and
 * does the pipeline's sends and receives. Send, Receive and changeState each move state_time_
 * through Touch and mark ActivityClock, so state_time_ follows the latest progress. Close and
 * CloseHard also reset the two header codecs, as the destructor does. UpdateConnectState is polled
 * while the state is kConnecting and moves it to kConnected or kFailed.
 */
#include "sockets/SocketPipeline.h"

#include <algorithm>
#include <string>

#include "Engine/ActivityClock.h"
#include "platform/WinsockErrors.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"

namespace {
// Most bytes of a failed send shown in the log.
constexpr size_t kMaxLoggedSendBytes = 1000;
}  // namespace

SocketPipeline::SocketPipeline() : state_time_(TickMs()) {}

SocketPipeline::~SocketPipeline() { ResetCodecs(); }

void SocketPipeline::ResetCodecs() {
  ResetHeaderCodec(deflater_);
  ResetHeaderCodec(inflater_);
}

void SocketPipeline::Touch() { state_time_ = TickMs(); }

void SocketPipeline::Attach(int handle, uint32_t peer, int state) {
  // A different open descriptor is closed first; attaching the same handle again keeps it open.
  if (handle_ >= 0 && handle_ != handle) CloseHandle(false);
  handle_ = handle;
  peer_ = peer;
  changeState(state);
}

int SocketPipeline::Send(const void* data, int length) {
  Log::Get().Print(20, "(%d).Send(%p, %d)\n", handle_, data, length);
  // Nothing to send gives 0 without a system call.
  if (length <= 0) return 0;
  return Sent(kv::net::Send(handle_, data, static_cast<size_t>(length)), data, length);
}

int SocketPipeline::Send(std::string_view first, std::string_view second) {
  Log::Get().Print(20, "(%d).Send(%p, %d, %p, %d)\n", handle_, static_cast<const void*>(first.data()),
                   static_cast<int>(first.size()), static_cast<const void*>(second.data()), static_cast<int>(second.size()));
  // An empty piece falls back to the single-buffer send; otherwise both pieces go out in one call.
  if (second.empty()) return Send(first.data(), static_cast<int>(first.size()));
  if (first.empty()) return Send(second.data(), static_cast<int>(second.size()));
  return Sent(kv::net::Send(handle_, first, second), first.data(), static_cast<int>(first.size()));
}

int SocketPipeline::Sent(const kv::Result<size_t>& sent, const void* data, int length) {
  if (sent) {
    // The result may be fewer bytes than were asked for; only bytes actually moved count as
    // progress.
    if (*sent > 0) {
      Touch();
      ActivityClock::Mark();
    }
    return static_cast<int>(*sent);
  }
  int code = sent.error().value();
  WSASetLastError(code);
  if (code == kv::WSAEINVAL) {
    // At most kMaxLoggedSendBytes of the first buffer are logged, passed through MaskSecretFields
    // first.
    std::string shown(static_cast<const char*>(data), std::min<size_t>(static_cast<size_t>(length), kMaxLoggedSendBytes));
    Log::Get().Print(Log::kAlways, "is$ue: WSAEINVAL in (%d).Send(.., %d); buf=\n%s\n", handle_, length,
                     MaskSecretFields(shown).c_str());
    return -1;
  }
  if (IsSoftError(code)) return -1;
  throw ThrowIssue(1, "Socket", 240);
}

int SocketPipeline::Receive(void* buffer, int size) {
  Log::Get().Print(20, "(%d).Receive(%p, %d)\n", handle_, buffer, size);
  if (size <= 0) return 0;
  auto got = kv::net::Receive(handle_, buffer, static_cast<size_t>(size));
  if (got) {
    // A zero result is returned as 0 without marking progress.
    if (*got > 0) {
      Touch();
      ActivityClock::Mark();
    }
    return static_cast<int>(*got);
  }
  int code = got.error().value();
  WSASetLastError(code);
  if (IsSoftError(code)) return -1;
  throw ThrowIssue(1, "Socket", 254);
}

void SocketPipeline::Close() {
  ResetCodecs();
  Log::Get().Print(21, "<SocketPipeline>(%d).Close()\n", handle_);
  if (handle_ < 0) return;
  // After ShutdownSend a second shutdown would change nothing on the wire.
  if (!send_shut_) (void)kv::net::Shutdown(handle_, kv::net::ShutdownHow::kBoth);
  // Cleared so that a descriptor attached later starts unshut.
  send_shut_ = false;
  CloseHandle(false);
}

std::error_code SocketPipeline::ShutdownSend() {
  std::error_code error = kv::net::Shutdown(handle_, kv::net::ShutdownHow::kSend);
  if (!error) send_shut_ = true;
  return error;
}

void SocketPipeline::CloseHard() {
  ResetCodecs();
  Log::Get().Print(21, "<SocketPipeline>(%d).CloseHard()\n", handle_);
  CloseHandle(true);
}

void SocketPipeline::changeState(int state) {
  if (state == state_) return;
  bool closed_or_failed = state_ == kClosedByPeer || state_ == kFailed;
  // Between kClosedByPeer and kFailed, whichever was reached first stands; any other state may
  // still follow either of them.
  if (closed_or_failed && (state == kClosedByPeer || state == kFailed)) return;
  Log::Get().Print(21, "(%d).changeState(): %d -> %d\n", handle_, state_, state);
  state_ = state;
  Touch();
  ActivityClock::Mark();
}

int SocketPipeline::UpdateConnectState() {
  // Any state other than kConnecting is returned as it is, so calling this after the connect
  // settles costs nothing.
  if (state_ != kConnecting) return state_;
  if (handle_ < 0) {
    changeState(kFailed);
    return state_;
  }
  auto r = kv::net::CheckConnect(handle_);
  if (!r) {
    WSASetLastError(r.error().value());
    changeState(kFailed);
  } else if (*r == kv::net::ConnectState::kConnected) {
    changeState(kConnected);
  }
  return state_;
}

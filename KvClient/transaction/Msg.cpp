/*
 * A message owns its stage slices through raw slot pointers that its destructor deletes, and holds
 * its socket either owned, then closed and deleted with the message, or borrowed. Every message
 * takes the id "Ms" plus a process-wide atomic serial for its level-16 log lines.
 */
#include "transaction/Msg.h"

#include <atomic>

#include "sockets/SocketPipeline.h"
#include "system/Log.h"
#include "transaction/SliceZero.h"

namespace {
std::atomic<uint32_t> g_msg_serial{0};
}  // namespace

Msg::Msg() : id_("Ms" + std::to_string(++g_msg_serial)) {
  // Only this constructor puts a receive slice in slot 0.
  stages_[0] = new SliceZero;
  Log::Get().Print(16, "(%s).Msg()\n", id_.c_str());
}

Msg::Msg(std::unique_ptr<HttpHeader> h, int slot, std::unique_ptr<DesignSlice> slice)
    : state(kStateComplete), header(std::move(h)), id_("Ms" + std::to_string(++g_msg_serial)) {
  Log::Get().Print(16, "(%s).Msg(header)\n", id_.c_str());
  // A refused slice (a bad slot or an occupied one) is destroyed along with SetStage's argument
  // and logged as a failed assumption.
  if (slice && !SetStage(slot, std::move(slice))) Log::Get().Assume(false, "Msg", __LINE__);
}

Msg::~Msg() {
  Log::Get().Print(16, "(%s).~Msg()\n", id_.c_str());
  for (DesignSlice*& s : stages_) {
    delete s;
    s = nullptr;
  }
  if (owns_socket_ && socket_) {
    socket_->CloseHard();
    delete socket_;
  }
  socket_ = nullptr;
}

DesignSlice** Msg::StageSlot(int n) {
  if (n < 0 || n >= kStageCount) return nullptr;
  return &stages_[static_cast<size_t>(n)];
}

bool Msg::SetStage(int n, std::unique_ptr<DesignSlice> slice) {
  DesignSlice** slot = StageSlot(n);
  if (!slot || *slot) return false;
  *slot = slice.release();
  return true;
}

SliceZero* Msg::Receive() const { return stages_[0] ? stages_[0]->AsZero() : nullptr; }

bool Msg::HasPending() const {
  if (header_pending) return true;
  for (DesignSlice* s : stages_) {
    if (s && s->HasPending()) return true;
  }
  return false;
}

int Msg::GetSendingState() const {
  if (!socket_) return 0;
  int s = socket_->state();
  if (s != SocketPipeline::kClosedByPeer && s != SocketPipeline::kFailed) return 0;
  // Returns 0 while the socket is absent or still up; after the peer closed or the socket failed,
  // returns 1 when the message has ended with nothing pending, else 2.
  return IsEnded() && !HasPending() ? 1 : 2;
}

void Msg::AttachSocket(SocketPipeline* s, bool owned) {
  if (socket_ && socket_ != s && owns_socket_) {
    socket_->CloseHard();
    delete socket_;
  }
  socket_ = s;
  owns_socket_ = s && owned;
}

SocketPipeline* Msg::DetachSocket() {
  SocketPipeline* s = socket_;
  socket_ = nullptr;
  owns_socket_ = false;
  return s;
}

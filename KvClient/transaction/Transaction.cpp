#include "transaction/Transaction.h"

#include <atomic>
#include <cstdio>

#include "sockets/SocketPipeline.h"
#include "system/Log.h"

namespace {
std::atomic<uint32_t> g_msg_counter{0};
std::atomic<uint32_t> g_transaction_counter{0};
}  // namespace

Msg::Msg() : id_("Ms" + std::to_string(++g_msg_counter)) { Log::Get().Print(16, "(%s).Msg()\n", id_.c_str()); }

Msg::~Msg() {
  Log::Get().Print(16, "(%s).~Msg()\n", id_.c_str());
  for (DesignSlice*& s : stages_) {
    delete s;
    s = nullptr;
  }
}

DesignSlice** Msg::StageSlot(int n) {
  if (n < 0 || n >= kStageCount) return nullptr;
  return &stages_[static_cast<size_t>(n)];
}

Transaction::Transaction(SocketPipeline* browser_socket)
    : req_(new Msg), id_("Tr" + std::to_string(++g_transaction_counter)), serial_(g_transaction_counter) {
  req_->socket = browser_socket;
  req_->state = 1;
  Log::Get().Print(18, "(%s).Transaction()\n", id_.c_str());
}

bool Transaction::IsActive(int direction) {
  Msg* m = msg(direction);
  return m && (m->state == 2 || m->state == 3 || m->state == 5);
}

bool Transaction::HasPendingData(int direction) {
  if (!IsActive(direction)) return false;
  Msg* m = msg(direction);
  if (m->header_pending) return true;
  for (int n = 0; n < kStageCount; ++n) {
    DesignSlice* s = *m->StageSlot(n);
    if (s && s->HasPending()) return true;
  }
  return false;
}

DesignSlice** Transaction::StageSlot(int direction, int n) {
  Msg* m = msg(direction);
  return m ? m->StageSlot(n) : nullptr;
}

bool Transaction::mayFinish() {
  if (!req_) return true;
  if (resp_ && (resp_->state == 3 || resp_->state == 5) && !HasPendingData(kDirectionResponse)) return true;
  if (req_->state == 4 || (resp_ && resp_->state == 4)) return true;
  // The browser side closed or failed.
  SocketPipeline* s = req_->socket;
  return s && (s->state() == SocketPipeline::kClosedByPeer || s->state() == SocketPipeline::kFailed);
}

void Transaction::cleanup() {
  Log::Get().Print(18, "(%s).cleanup(): reqsock=%d respsock=%d\n", id_.c_str(),
                   req_ && req_->socket ? req_->socket->handle() : -5,
                   !resp_ ? -6 : resp_->socket ? resp_->socket->handle() : -5);
  for (Msg* m : {req_, resp_}) {
    if (!m) continue;
    if (m->socket) {
      m->socket->CloseHard();
      delete m->socket;
      m->socket = nullptr;
    }
    delete m;
  }
  req_ = nullptr;
  resp_ = nullptr;
}

const char* Transaction::Describe() const {
  static thread_local char buf[1000];
  const HttpHeaderReq* h = req_ ? dynamic_cast<const HttpHeaderReq*>(req_->header.get()) : nullptr;
  if (!h) {
    std::snprintf(buf, sizeof buf, "(%s) (null)", id_.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "(%s) '%s' %s", id_.c_str(), h->Host().c_str(), h->Url().c_str());
  }
  return buf;
}

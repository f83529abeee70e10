#include "ends/UpPool.h"

#include <chrono>

#include "sockets/SocketPipeline.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"

UpPool::~UpPool() {
  for (auto& l : lingering_) l.socket->Close();
}

void UpPool::Release(SocketPipeline* socket, bool hard) {
  if (!socket) return;
  Log::Get().Print(11, "UpPool::Release(%d) is_hard=%d\n", socket->handle(), hard ? 1 : 0);
  --upper;
  std::unique_ptr<SocketPipeline> owned(socket);
  if (!socket->IsOpen()) return;
  if (socket->state() == SocketPipeline::kFailed) {
    socket->CloseHard();
    return;
  }
  if (socket->ShutdownSend()) {
    socket->CloseHard();
    return;
  }
  if (lingering_.size() >= kMaxLingering) {
    lingering_.front().socket->Close();
    lingering_.erase(lingering_.begin());
  }
  lingering_.push_back({std::move(owned), TickMs()});
}

void UpPool::Service() {
  if (lingering_.empty()) return;
  std::vector<kv::net::PollEntry> polls;
  for (auto& l : lingering_) {
    kv::net::PollEntry p;
    p.socket = l.socket->handle();
    p.want_read = true;
    polls.push_back(p);
  }
  if (!kv::net::Poll(polls, std::chrono::milliseconds(0))) return;
  const uint64_t now = TickMs();
  std::vector<Lingering> keep;
  keep.reserve(lingering_.size());
  for (size_t i = 0; i < lingering_.size(); ++i) {
    Lingering& l = lingering_[i];
    bool done = polls[i].failed || now - l.since >= kLingerMs;
    if (!done && polls[i].readable) {
      char sink[4096];
      int n = l.socket->Receive(sink, sizeof sink);
      if (n <= 0) done = !(n < 0 && WSAGetLastError() == 10035);
    }
    if (done) {
      l.socket->Close();
    } else {
      keep.push_back(std::move(l));
    }
  }
  lingering_ = std::move(keep);
}

void UpPool::AddWaits(std::vector<kv::net::PollEntry>& entries) const {
  for (const auto& l : lingering_) {
    kv::net::PollEntry p;
    p.socket = l.socket->handle();
    p.want_read = true;
    entries.push_back(p);
  }
}

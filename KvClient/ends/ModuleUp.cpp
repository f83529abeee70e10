#include "ends/ModuleUp.h"

#include <string>

#include "Engine/StartFailure.h"
#include "Manager/ModuleManager.h"
#include "ends/Ends.h"
#include "platform/WinsockErrors.h"
#include "sockets/WaitReadiness.h"
#include "system/Log.h"
#include "system/Winsys.h"
#include "transaction/ContainerTransactions.h"

ModuleUp::ModuleUp(ModuleManager& manager, uint16_t port) : manager_(manager) { ports_[0] = port; }

namespace {

constexpr const char kForeignAnswerBody[] =
    "This proxy serves only the programs of the user who started it; every user has a proxy of their own.\r\n";

std::string ForeignAnswer() {
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Length: " +
         std::to_string(sizeof kForeignAnswerBody - 1) + "\r\nConnection: close\r\n\r\n" + kForeignAnswerBody;
}

}  // namespace

void ModuleUp::Listen() {
  listeners_[0].SetForeignPeerAnswer(ForeignAnswer());
  try {
    listeners_[0].Listen(ports_[0]);
    listeners_[0].changeState(SocketPipeline::kConnected);
    open_count_ = 1;
  } catch (int) {
    open_count_ = 0;
    char text[32];
    std::snprintf(text, sizeof text, "conflict in #%d", 0);
    manager_.AskDisable1(text);
    // A proxy without its browser side would run on unseen: the start fails instead.
    const int error = listeners_[0].ListenError();
    char reason[96];
    if (error == kv::WSAEADDRINUSE) {
      std::snprintf(reason, sizeof reason, "port %u is already in use", static_cast<unsigned>(ports_[0]));
    } else {
      std::snprintf(reason, sizeof reason, "cannot listen on 127.0.0.1 port %u: %s (%d)",
                    static_cast<unsigned>(ports_[0]), kv::WinsockErrorName(error), error);
    }
    throw StartFailure(reason);
  }
}

uint16_t ModuleUp::ListeningPort() const {
  if (open_count_ == 0) return 0;
  auto at = kv::net::LocalEndpoint(listeners_[0].handle());
  return at ? at->port : 0;
}

void ModuleUp::HandleNewData(ContainerTransactions& transactions) {
  if (open_count_ == 0) return;
  // Every connection waiting (up to a bound) joins this pass, so that a burst of
  // browser connections is not taken one per pass; none is tried when the wait found
  // the listener without one.
  const bool none_waiting = waited_ && waited_->At(listeners_[0].handle()) == WaitReadiness::Seen::kIdle;
  for (int i = 0; !none_waiting && i < kMaxAcceptsPerPass && Accept(transactions); ++i) {
  }
  Ends::ReadAll(kDirectionRequest, transactions, nullptr, waited_);
  Ends::NoticeDeparted(transactions);
}

bool ModuleUp::Accept(ContainerTransactions& transactions) {
  if (accept_paused_) {
    if (Socket::ClosedCount() == closed_count_at_pause_) return false;
    accept_paused_ = false;
    Log::Get().Print(10, "HandleNewData(): accepting again\n");
  }
  // The listener does not block: with nothing waiting the accept fails softly.
  auto* s = new SocketPipeline;
  if (!listeners_[0].Accept(*s)) {
    delete s;
    const int error = WSAGetLastError();
    if (error == kv::WSAEMFILE) {
      // Out of descriptors: the waiting connection stays queued until one closes.
      accept_paused_ = true;
      closed_count_at_pause_ = Socket::ClosedCount();
      Log::Get().Print(Log::kAlways, "is$ue: HandleNewData(): no descriptors left; accepting paused\n");
    }
    // A refused connection (error 0) holds up none behind it.
    return error == 0;
  }
  s->changeState(SocketPipeline::kConnected);
  // Its handle may be one the wait saw on a connection closed since.
  if (waited_) waited_->Forget(s->handle());
  Transaction& t = transactions.Push(std::make_unique<Transaction>(s));
  ++upper_;
  ++pool_.upper;
  Log::Get().Print(14, "HandleNewData(): new %s, %d transactions; psocket=%d\n", t.id().c_str(),
                   static_cast<int>(transactions.Size()), s->handle());
  return true;
}

void ModuleUp::AddWaits(ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) const {
  Ends::AddWaits(kDirectionRequest, transactions, entries);
  if (open_count_ == 0 || accept_paused_) return;
  kv::net::PollEntry e;
  e.socket = listeners_[0].handle();
  e.want_read = true;
  entries.push_back(e);
}

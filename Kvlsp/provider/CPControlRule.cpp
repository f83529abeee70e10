/*
 * Decides per outgoing connection whether the parental-control rule applies, and refuses non-local
 * connections outright while the settings store is not intact. Every decision reads a cached View;
 * CurrentView refreshes it through ReadSettings once it is older than kViewMs. Matches,
 * ShouldRedirect and Connect each consult that view, and Connect falls through to the base
 * redirect logic when no refusal applies.
 */
#include "CPControlRule.h"

#include <atomic>
#include <cstring>

#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/CLogger.h"
#include "Kvlsp/support/ProductPaths.h"
#include "common/CUiRegistry.h"
#include "common/PControlStore.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "platform/WinsockErrors.h"

namespace kvlsp {

namespace {

// A missing store is noted once per process in the provider's log.
void NoteMissingStore() {
  static std::atomic<bool> noted{false};
  // The exchange lets only the first caller write the note, even when threads race; later calls
  // return at once.
  if (noted.exchange(true)) return;
  const std::string path = MakeLogFilePathText(true, false);
  // With no log path the note is skipped, but the flag stays set, so it is never retried.
  if (path.empty()) return;
  CLogger log;
  log.SetFile(path);
  log.Write("Parental control: the settings store is missing or unreadable; connections leaving the computer "
            "are refused\r\n");
}

}  // namespace

CPControlRule::CPControlRule() {
  SetRedirect();
  // Modes 2 and 2 make Send insert the preamble after the first line end of the program's first
  // blocking send, not right after the connect.
  preambleMode = 2;
  firstSendMode = 2;
  SetPorts("80");
}

CPControlRule::View CPControlRule::ReadSettings(const View& previous) {
  // Starting from the previous view keeps pcOn and productOn as they were when their values cannot
  // be read; storeIntact is always read again.
  View v = previous;
  v.read = true;
  v.readAt = kv::MonotonicMs();
  const kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  // The integrity and the switch from one state of the store.
  auto view = kv::RegistryTransaction::Begin(kv::RegistryHive::LocalMachine, kv::RegistryTransaction::Mode::kRead);
  v.storeIntact = store.IsIntact();
  if (!store.Exists()) NoteMissingStore();
  auto key = store.NewKey();
  if (key->OpenWithAccess(store.RootPath(), false, 0x20019)) {
    try {
      // A read that throws leaves pcOn unchanged.
      v.pcOn = key->GetDword("Enabled") == 1;
    } catch (const kv::CUiRegException&) {
    }
  }
  if (auto user = kv::RegistryKey::Open(kv::RegistryHive::CurrentUser, GetProductKeyPath())) {
    if (auto state = user->GetString("State")) v.productOn = *state == "Enabled";
  }
  return v;
}

CPControlRule::View CPControlRule::CurrentView() const {
  {
    std::lock_guard<std::mutex> l(viewLock_);
    if (view_.read && kv::MonotonicMs() - view_.readAt < kViewMs) return view_;
  }
  std::unique_lock<std::mutex> l(viewLock_);
  const View previous = view_;
  // The lock is released during ReadSettings so registry reads do not block other callers; two
  // threads may both read, and the later assignment wins.
  l.unlock();
  const View fresh = ReadSettings(previous);
  l.lock();
  view_ = fresh;
  return fresh;
}

bool CPControlRule::IsCuttable(std::string_view name, const CSockAddr& to) const {
  if (IsLoopback(to) || IsOnLocalSubnet(to, localNetMask)) return false;
  return !SameProgram(name, "KvClient.exe");
}

bool CPControlRule::Matches(std::string_view name, const CSockAddr& to) {
  if (!IsCuttable(name, to)) return false;
  const View v = CurrentView();
  // A tampered store makes every cuttable connection match, whatever the two switches say.
  if (!v.storeIntact) return true;
  if (!v.pcOn || !v.productOn) return false;
  return MatchesPort(to.Port());
}

bool CPControlRule::ShouldRedirect(std::string_view, const CSockAddr&) const {
  const View v = CurrentView();
  if (!v.productOn) return false;
  if (v.pcOn) return true;
  return IsActive();
}

int CPControlRule::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF* lpCallerData, WSABUF* lpCalleeData,
                           QOS* lpSQOS, QOS* lpGQOS, int* lpErrno) {
  if (const auto to = CSockAddr::From(name, namelen)) {
    // The connection is refused; the descriptor stays the program's.
    if (IsCuttable(ProgramFileName(), *to) && !CurrentView().storeIntact) {
      TraceConnect(*to, "Cut");
      *lpErrno = kv::WSAEACCES;
      return SOCKET_ERROR;
    }
  }
  return CRedirectRule::Connect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS, lpErrno);
}

}  // namespace kvlsp

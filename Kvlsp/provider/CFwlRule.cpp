/*
 * Implements the spyware rule: every connect, send, send-to and listen of a program the database
 * matches is traced and then refused. Refuse reads the "FwKill" option from the product's registry
 * key. When it is on and the program's path is not exempt, Refuse records the path in the KillList
 * key and ends the process at once. Otherwise the call fails with 10054. The exempt set is any
 * program under the apt methods folder plus a fixed list of file names.
 */
#include "CFwlRule.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "Kvlsp/support/ProductPaths.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RegistryKey.h"
#include "platform/WinsockErrors.h"

namespace kvlsp {

namespace {

// Ending these breaks the session, the machine or the product itself.
constexpr std::array kNeverKilled = {
    "KvClient", "KvUi",  "KvrSetup", "init",    "systemd",     "sshd",     "ssh",     "login",    "su",
    "sudo",     "sh",    "bash",     "dash",    "zsh",         "ksh",      "mksh",    "csh",      "tcsh",
    "fish",     "busybox", "dbus-daemon", "dbus-broker", "X", "Xorg", "Xwayland", "Xvfb", "weston",
    "mutter",   "kwin_wayland", "gnome-shell", "sway", "apt", "apt-get", "aptitude", "dpkg", "unattended-upgrade"};
// Every program under this folder is exempt, whatever its file name.
constexpr const char* kAptMethods = "/usr/lib/apt/methods/";

}  // namespace

CFwlRule::CFwlRule(bool putToSleep, std::unique_ptr<CSpywareDb> db)
    : putToSleep_(putToSleep), db_(db ? std::move(db) : std::make_unique<CSpywareDb>()) {}

bool CFwlRule::MatchesProcess(std::string_view name) const { return db_->Matches(name); }

bool CFwlRule::KillOptionOn() {
  auto key = kv::RegistryKey::Open(GetRegRoot(), GetProductKeyPath() + "\\Spyware");
  if (!key) return false;
  auto value = key->GetDword("FwKill");
  return value && *value != 0;
}

bool CFwlRule::IsNeverKilled(const std::string& path) {
  // rfind with position 0 is a prefix test on the full path.
  if (path.rfind(kAptMethods, 0) == 0) return true;
  const std::string name = std::filesystem::path(path).filename().string();
  for (const char* n : kNeverKilled) {
    // Only the file name is compared, so a program with one of these names is exempt from any
    // folder.
    if (kv::IsSameProgramName(name, n)) return true;
  }
  return false;
}

bool CFwlRule::WriteKillListRow(const std::string& path) {
  auto key = kv::RegistryKey::Create(GetRegRoot(), GetProductKeyPath() + "\\Spyware\\KillList");
  if (!key) return false;
  // The time is in whole seconds, cut to 32 bits for the REG_DWORD.
  const auto seconds = static_cast<uint32_t>(kv::CalendarNowMs() / 1000);
  // Success is reported when SetDword returns zero.
  return !key->SetDword(path, seconds);
}

int CFwlRule::Refuse(int* lpErrno) {
  if (KillOptionOn()) {
    const std::string path = kv::ProgramPath().string();
    if (!IsNeverKilled(path)) {
      (void)WriteKillListRow(path);
      ::_exit(1);
    }
  }
  *lpErrno = kv::WSAECONNRESET;
  return SOCKET_ERROR;
}

int CFwlRule::Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* lpErrno) {
  // An address that cannot be parsed is not traced, but the call is still refused.
  if (const auto to = CSockAddr::From(name, namelen)) TraceConnect(*to, OutcomeWord());
  return Refuse(lpErrno);
}

int CFwlRule::Send(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD*, DWORD, WSAOVERLAPPED*,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  TraceWsaBufs(s, lpBuffers, dwBufferCount, SIZE_MAX, "Send", OutcomeWord());
  return Refuse(lpErrno);
}

int CFwlRule::SendTo(SOCKET s, WSABUF* lpBuffers, DWORD dwBufferCount, DWORD*, DWORD, const sockaddr*, int,
                     WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int* lpErrno) {
  TraceWsaBufs(s, lpBuffers, dwBufferCount, SIZE_MAX, "SendTo", OutcomeWord());
  return Refuse(lpErrno);
}

int CFwlRule::Listen(SOCKET s, int, int* lpErrno) {
  // Listen has no address or data, so the record carries only the socket and the outcome.
  Trace(s, {}, "Listen", OutcomeWord());
  return Refuse(lpErrno);
}

}  // namespace kvlsp

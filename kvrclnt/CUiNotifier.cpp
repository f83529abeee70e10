/*
 * Passes requests from the library to the user interface: notices go as a registered message
 * posted to the helper window, with any text first left as a value of the product key; the host
 * lookup instead sends synchronously and reads the answer back from that key into a static table
 * of address pointers.
 */
#include "kvrclnt/CUiNotifier.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "platform/Process.h"

namespace kv {

uint32_t CUiNotifier::Message() {
  // 0 marks the message as not yet registered; two first calls may both register and store.
  static std::atomic<uint32_t> message{0};
  uint32_t m = message.load();
  if (m == 0) {
    m = MessageChannel::RegisterMessage(GetBrand().GetUiMessageName());
    message.store(m);
  }
  return m;
}

bool CUiNotifier::Post(int code, int64_t value) {
  const char* helper = GetBrand().GetHelperWindowName();
  return MessageChannel::PostOrBroadcast(helper, helper, Message(), code, value).ok();
}

std::optional<int64_t> CUiNotifier::Send(int code, int64_t value) {
  const char* helper = GetBrand().GetHelperWindowName();
  auto window = MessageChannel::FindWindow(helper, helper);
  // No answer when the helper window is absent or the send fails or times out.
  if (!window.ok() || !MessageChannel::IsWindow(*window)) return std::nullopt;
  auto answer = MessageChannel::Send(*window, Message(), code, value, kSendTimeout);
  if (!answer.ok()) return std::nullopt;
  return *answer;
}

bool CUiNotifier::WriteProductString(const std::string& name, const std::string& text) {
  CUiRegistry key(0);
  if (!key.Open(CKvrclntApp::Get().ProductKeyPath(), false)) return false;
  try {
    return key.SetString(name, text);
  } catch (const CUiRegException&) {
    return false;
  }
}

}  // namespace kv

// --- exports ---

using namespace kv;

namespace {

// The host table of GetTrueHostByName: static storage that every call refills.
constexpr size_t kHostTextBytes = 4096;
constexpr size_t kHostTableEntries = 300;

// entries is the list handed to callers: pointers into addresses, with the first null pointer
// ending it.
struct HostTable {
  char text[kHostTextBytes];
  uint32_t* entries[kHostTableEntries];
  uint32_t addresses[kHostTableEntries];
};

HostTable g_hosts;
std::mutex g_hostsMutex;

void FillHostTable(const std::string& names) {
  // Zeroing makes every unused entry null and keeps the copied text NUL-terminated, since at most
  // 4095 bytes are copied.
  std::memset(&g_hosts, 0, sizeof g_hosts);
  const size_t n = std::min(names.size(), kHostTextBytes - 1);
  std::memcpy(g_hosts.text, names.data(), n);
  // Entries start at the text and behind every ';'; the last entry stays null.
  size_t count = 0;
  char* p = g_hosts.text;
  g_hosts.entries[count++] = reinterpret_cast<uint32_t*>(p);
  // Stops at 299 entries so the last slot stays null; any text beyond stays, semicolons and all,
  // in entry 298, which then reads as 0.
  while (count < kHostTableEntries - 1) {
    char* semi = std::strchr(p, ';');
    if (!semi) break;
    *semi = '\0';
    p = semi + 1;
    g_hosts.entries[count++] = reinterpret_cast<uint32_t*>(p);
  }
  // Each entry's text becomes its address; an entry that is no number reads as 0.
  for (size_t i = 0; i < count; ++i) {
    const char* t = reinterpret_cast<const char*>(g_hosts.entries[i]);
    unsigned long long v = 0;
    bool number = *t != '\0';
    for (const char* c = t; *c && number; ++c) {
      if (*c < '0' || *c > '9') number = false;
      else v = v * 10 + static_cast<unsigned>(*c - '0');
      // Checked after each digit, so a long run of digits turns the entry into 0 before v could
      // wrap.
      if (v > 0xFFFFFFFFull) number = false;
    }
    // Example: "12;x;" gives 12, 0 and 0 (the empty text after the last ';'), then a null entry.
    g_hosts.addresses[i] = number ? static_cast<uint32_t>(v) : 0;
    g_hosts.entries[i] = &g_hosts.addresses[i];
  }
}

}  // namespace

extern "C" {

KVRCLNT_API void ShowStatus(int error) {
  GuardedVoid([&] {
    (void)CUiNotifier::WriteProductString("Status", error == 0 ? "OK" : "Error " + std::to_string(error));
    (void)CUiNotifier::Post(CUiNotifier::kShowStatus, error);
  });
}

KVRCLNT_API bool ShowSpeed(int speed) {
  return Guarded(false, [&] { return CUiNotifier::Post(CUiNotifier::kShowSpeed, speed); });
}

KVRCLNT_API bool ShowState(bool active) {
  // Only the low byte of the flag counts.
  unsigned char low = 0;
  std::memcpy(&low, &active, 1);
  return Guarded(false, [&] {
    return CUiNotifier::Post(low != 0 ? CUiNotifier::kActivityOn : CUiNotifier::kActivityOff, 0);
  });
}

KVRCLNT_API bool StopUI(void) {
  return Guarded(false, [] { return CUiNotifier::Post(CUiNotifier::kStopUi, 0); });
}

KVRCLNT_API bool SetPlus(int value) {
  return Guarded(false, [&] { return CUiNotifier::Post(CUiNotifier::kSetPlus, value); });
}

KVRCLNT_API bool RestartProxy(void) {
  return Guarded(false, [] {
    (void)ShutdownKVRCLNT();
    return CUiNotifier::Post(CUiNotifier::kRestartProxy, CurrentProcessId());
  });
}

KVRCLNT_API void AskDisable1(const char* text) {
  GuardedVoid([&] {
    (void)CUiNotifier::WriteProductString("Msg", text ? text : "");
    (void)CUiNotifier::Post(CUiNotifier::kAskDisable1, 0);
  });
}

KVRCLNT_API void AskDisable2(const char* text) {
  GuardedVoid([&] {
    (void)CUiNotifier::WriteProductString("Msg", text ? text : "");
    (void)CUiNotifier::Post(CUiNotifier::kAskDisable2, 0);
  });
}

KVRCLNT_API bool avDownloadStart(void) {
  return Guarded(false, [] { return CUiNotifier::Post(CUiNotifier::kAvDownloadStart, 0); });
}

KVRCLNT_API bool avDownloadComplete(bool ok) {
  unsigned char low = 0;
  std::memcpy(&low, &ok, 1);
  // Any nonzero low byte is sent as 1.
  return Guarded(false, [&] { return CUiNotifier::Post(CUiNotifier::kAvDownloadComplete, low != 0 ? 1 : 0); });
}

KVRCLNT_API bool avForceDownloadComplete(int value) {
  return Guarded(false, [&] { return CUiNotifier::Post(CUiNotifier::kAvForceDownloadComplete, value); });
}

KVRCLNT_API uint32_t** GetTrueHostByName(const char* host) {
  std::lock_guard<std::mutex> lock(g_hostsMutex);
  // Cleared before the guarded work, so every early return or exception hands back an empty list;
  // the contents last only until the next call.
  std::memset(&g_hosts, 0, sizeof g_hosts);
  GuardedVoid([&] {
    if (!host) return;
    if (!CUiNotifier::WriteProductString("Host", host)) {
      // The key may be missing; the user interface is asked all the same, but a key
      // that opens and refuses the write ends the lookup.
      CUiRegistry probe(0);
      if (probe.Open(CKvrclntApp::Get().ProductKeyPath(), false)) return;
    }
    (void)CUiNotifier::Send(CUiNotifier::kResolveHost, 0);
    CUiRegistry key(0);
    if (!key.Open(CKvrclntApp::Get().ProductKeyPath(), false)) return;
    // The answer is read from HostNames and the value is then deleted, so a later lookup cannot
    // read a stale one.
    std::string names;
    try {
      names = key.GetString("HostNames");
    } catch (const CUiRegException&) {
      return;
    }
    (void)key.DeleteValue("HostNames");
    FillHostTable(names);
  });
  return g_hosts.entries;
}

}  // extern "C"

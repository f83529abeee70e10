/*
 * Keeps a process-wide started flag and a per-thread last socket error; Stop only clears the flag,
 * and each thread reads back only the code it set itself.
 */
#include "system/Winsys.h"

#include <atomic>

#include "platform/Clock.h"
#include "platform/NetSocket.h"
#include "system/Log.h"

namespace {
std::atomic<bool> g_started{false};
thread_local int t_last_socket_error = 0;
}  // namespace

void Winsys::Start() {
  kv::net::IgnoreSigpipe();
  auto limit = kv::net::RaiseOpenFileLimit();
  // A refused limit is logged at the always level and Start still completes and sets the flag.
  if (!limit) {
    // Not fatal: the proxy runs with the limit it has and pauses accepting at it.
    Log::Get().Print(Log::kAlways, "is$ue: can not raise the open-file limit: %s\n",
                     limit.error().message().c_str());
  } else {
    Log::Get().Print(10, "open-file limit %llu\n", static_cast<unsigned long long>(*limit));
  }
  g_started = true;
}

void Winsys::Stop() { g_started = false; }

bool Winsys::IsStarted() { return g_started; }

void Winsys::Sleep(uint32_t ms) { kv::Sleep(ms); }

int WSAGetLastError() { return t_last_socket_error; }

void WSASetLastError(int code) { t_last_socket_error = code; }

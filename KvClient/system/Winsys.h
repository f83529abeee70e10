#pragma once
// Start and stop of the socket layer, the per-thread last socket error that the
// socket classes leave for ThrowIssue and the log, and the pause of the proxy.
#include <cstdint>

class Winsys {
 public:
  // Makes the process ready for sockets: a write to a closed connection is an error
  // and never a signal; the soft limit of open descriptors is raised to the hard
  // limit. A failure is logged as exception 0 ("Winsys" line 15) and thrown as 0.
  static void Start();
  // Undoes Start's bookkeeping (only when Start succeeded).
  static void Stop();
  static bool IsStarted();
  // Pauses through the process's clock.
  static void Sleep(uint32_t ms);
};

// The last socket error of this thread (a Winsock code; 0 when none).
int WSAGetLastError();
void WSASetLastError(int code);

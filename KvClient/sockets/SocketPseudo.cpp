/*
 * Stands in for a real connection: sends succeed at once and only refresh the activity time, and a
 * receive reports the peer as closed.
 */
#include "sockets/SocketPseudo.h"

SocketPseudo::SocketPseudo() {
  state_ = kConnected;
  pseudo_ = true;
}

int SocketPseudo::Send(const void*, int length) {
  Touch();
  return length < 0 ? 0 : length;
}

int SocketPseudo::Send(std::string_view first, std::string_view second) {
  Touch();
  return static_cast<int>(first.size() + second.size());
}

int SocketPseudo::Receive(void*, int) { return 0; }

void SocketPseudo::Close() { ResetCodecs(); }

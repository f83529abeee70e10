#include "sockets/SocketPseudo.h"

SocketPseudo::SocketPseudo() {
  state_ = kConnected;
  pseudo_ = true;
}

int SocketPseudo::Send(const void*, int length) {
  Touch();
  return length < 0 ? 0 : length;
}

int SocketPseudo::Receive(void*, int) { return 0; }

void SocketPseudo::Close() { ResetCodecs(); }

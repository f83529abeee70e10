#pragma once
// The placeholder connection of a dependent stream: always connected, takes every
// byte sent, never delivers any.
#include "sockets/SocketPipeline.h"

class SocketPseudo : public SocketPipeline {
 public:
  SocketPseudo();
  int Send(const void* data, int length) override;
  int Send(std::string_view first, std::string_view second) override;
  int Receive(void* buffer, int size) override;
  void Close() override;
};

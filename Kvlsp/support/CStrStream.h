#pragma once
// A stream whose bytes are fed in as text (SetData, AppendData, the side string); its
// source never yields anything.
#include "CStream.h"

class CStrStream : public CStream {
 public:
  CStrStream() = default;
  explicit CStrStream(std::string_view text) { SetData(text); }

  // A text stream keeps its text over a reset.
  void Reset() override {}
  size_t RawRead(char*, size_t) override { return 0; }
};

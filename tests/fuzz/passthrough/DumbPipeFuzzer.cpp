// A pass-through pipe inflating any bytes the server side might send, in chunks taken
// from the input: no crash, and the outgoing buffer stays within the pipe's bound.
#include <cstddef>
#include <cstdint>

#include "_aashared/engine/DumbPipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  DumbPipe pipe(2, 1);
  for (size_t pos = 0; pos < size; pos += chunk) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    pipe.in().Append(data + pos, static_cast<uint32_t>(n));
    pipe.Transform(DumbPipe::Coding::kInflate, false);
    if (pipe.out().Size() > DumbPipe::kMaxBytes + 2 * DumbPipe::kBufferBytes) __builtin_trap();
    pipe.out().Clear();
    if (pipe.HasFailed()) break;
  }
  return 0;
}

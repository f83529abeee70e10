// Compressed header frames from the accelerator: FindHeader with frames on, and the
// frame inflater with a small output.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/FindHeader.h"
#include "http/HeaderCodec.h"

// Room runs from 1 up to 1 + 255 * 64 = 16321 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t room = 1 + data[0] * 64u;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ByteBuffer buffer;
  buffer.Append(bytes);
  HeaderCodec codec;
  HeaderFrameOptions frames{1, &codec, true};
  // At most 64 headers are read; the loop also stops when a header is invalid or leaves the buffer
  // unshrunk, since the same bytes would then come back each time.
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<HttpHeader> out;
    uint32_t before = buffer.Size();
    if (!FindHeader(2, buffer, out, frames)) break;
    if (!out->IsValid() || buffer.Size() == before) break;
  }

  HeaderCodec small;
  // The 32 bytes of 0x5A past room act as a guard, checked at the end.
  std::vector<uint8_t> out(room + 32, 0x5A);
  for (size_t pos = 0; pos < bytes.size();) {
    int n = HeaderFrameLength(bytes.data() + pos, bytes.size() - pos);
    if (n <= 0) break;
    int got = ReadHeaderFrame(bytes.data() + pos, bytes.size() - pos, out.data(), room, small);
    if (got < 0 || static_cast<size_t>(got) > room) std::abort();
    // The read position moves by the frame's length, not by the output count.
    pos += static_cast<size_t>(n);
  }
  for (size_t i = room; i < out.size(); ++i) {
    if (out[i] != 0x5A) std::abort();
  }
  return 0;
}

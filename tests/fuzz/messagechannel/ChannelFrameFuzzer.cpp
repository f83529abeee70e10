// Frames of the message channel and window records, from bytes another process wrote.
// The first byte picks the piece size, so the stream decoder is also fed in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/MessageChannelFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)kv::DecodeChannelFrame(bytes);
  (void)kv::DecodeWindowRecord(bytes);

  kv::ChannelFrameDecoder decoder;
  size_t frames = 0;
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, piece);
    bytes.remove_prefix(chunk.size());
    while (!chunk.empty()) {
      size_t used = 0;
      auto status = decoder.Feed(chunk, &used);
      chunk.remove_prefix(used);
      if (status == kv::ChannelFrameDecoder::Status::kError) return 0;
      if (status == kv::ChannelFrameDecoder::Status::kFrame) {
        if (decoder.frame().text.size() > kv::kMaxChannelTextBytes) __builtin_trap();
        ++frames;
      }
    }
  }
  return 0;
}

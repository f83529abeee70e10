#pragma once
// The bytes of the message channel (platform/MessageChannel.h): frames on its sockets
// and the record file of a window. Both come from other processes and are checked.
//
// Frame: a 32-byte header, little-endian
//   0 u32 magic "KVM1"   4 u16 kind   6 u16 zero   8 u32 message   12 u32 text length
//   16 i64 wparam (or the answer)     24 i64 lparam
// followed by the text (only in a text answer, at most kMaxChannelTextBytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

inline constexpr size_t kChannelHeaderBytes = 32;
inline constexpr size_t kMaxChannelTextBytes = 32 * 1024;
// Longest window class or title.
inline constexpr size_t kMaxWindowNameBytes = 1024;

struct ChannelFrame {
  enum class Kind : uint16_t {
    kPost = 1,        // datagram: message, wparam, lparam; no answer
    kSend = 2,        // stream: message, wparam, lparam; answered by kResult
    kGetText = 3,     // stream: answered by kText
    kResult = 0x81,   // wparam holds the handler's answer
    kText = 0x83,     // text holds the window text
  };
  Kind kind = Kind::kPost;
  uint32_t message = 0;
  int64_t wparam = 0;
  int64_t lparam = 0;
  std::string text;
};

KV_PLATFORM_API std::string EncodeChannelFrame(const ChannelFrame& frame);

// Reads one frame from a byte stream fed in pieces of any size.
class KV_PLATFORM_API ChannelFrameDecoder {
 public:
  enum class Status { kNeedMore, kFrame, kError };
  // Takes bytes until a frame is complete (kFrame; frame() holds it) or bad (kError,
  // final). `used` tells how many bytes were taken. After kFrame the next call starts
  // a new frame.
  Status Feed(std::string_view bytes, size_t* used);
  const ChannelFrame& frame() const { return frame_; }

 private:
  std::string header_;
  size_t text_left_ = 0;
  bool in_text_ = false;
  bool failed_ = false;
  ChannelFrame frame_;
};

// A whole frame in one piece (a datagram): EINVAL unless it is exactly one valid frame.
KV_PLATFORM_API Result<ChannelFrame> DecodeChannelFrame(std::string_view bytes);

// What a window's record file holds.
struct WindowRecord {
  std::string window_class;
  std::string title;
};
inline constexpr size_t kMaxWindowRecordBytes = 12 + 2 * kMaxWindowNameBytes;
KV_PLATFORM_API std::string EncodeWindowRecord(const WindowRecord& record);
KV_PLATFORM_API Result<WindowRecord> DecodeWindowRecord(std::string_view bytes);

}  // namespace kv

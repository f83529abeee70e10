/*
 * Writes and checks the channel's frames and window records byte by byte in little-endian order.
 * EncodeChannelFrame writes the header and then any text. ChannelFrameDecoder::Feed gathers header
 * bytes across calls, checks them with ParseHeader and then gathers the text. DecodeChannelFrame
 * runs a single Feed over a whole datagram. Records are separate: three u32 fields, then the class
 * and the title.
 */
#include "platform/MessageChannelFrame.h"

#include <cstring>

namespace kv {
namespace {

constexpr uint32_t kFrameMagic = 0x314D564B;   // "KVM1"
constexpr uint32_t kRecordMagic = 0x3157564B;  // "KVW1"

void PutU16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Builds the value from the highest byte down, so bytes 01 02 at `at` give 0x0201.
uint64_t Get(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::error_code Bad() { return std::make_error_code(std::errc::invalid_argument); }

// Any value outside the enum, such as 4, reaches the return below and gives false.
bool KnownKind(uint16_t k) {
  using K = ChannelFrame::Kind;
  switch (static_cast<K>(k)) {
    case K::kPost:
    case K::kSend:
    case K::kGetText:
    case K::kResult:
    case K::kText:
      return true;
  }
  return false;
}

// Checks a header; fills the frame's fixed fields and the text length.
bool ParseHeader(std::string_view h, ChannelFrame* f, size_t* text_length) {
  // The u16 at offset 6 must be zero, as the format reserves it.
  if (Get(h, 0, 4) != kFrameMagic || Get(h, 6, 2) != 0) return false;
  uint16_t kind = static_cast<uint16_t>(Get(h, 4, 2));
  if (!KnownKind(kind)) return false;
  f->kind = static_cast<ChannelFrame::Kind>(kind);
  f->message = static_cast<uint32_t>(Get(h, 8, 4));
  uint64_t length = Get(h, 12, 4);
  if (length > kMaxChannelTextBytes) return false;
  // Only kText may carry text, so a kSend frame with length 5 is rejected.
  if (length != 0 && f->kind != ChannelFrame::Kind::kText) return false;
  f->wparam = static_cast<int64_t>(Get(h, 16, 8));
  f->lparam = static_cast<int64_t>(Get(h, 24, 8));
  // The decoder reuses frame_ for every frame, so the previous text is cleared here.
  f->text.clear();
  *text_length = static_cast<size_t>(length);
  return true;
}

}  // namespace

std::string EncodeChannelFrame(const ChannelFrame& f) {
  std::string out;
  std::string_view text = f.kind == ChannelFrame::Kind::kText ? std::string_view(f.text) : std::string_view();
  // Only kText carries text. Longer text is cut to the limit that ParseHeader enforces, so the
  // frame still decodes.
  if (text.size() > kMaxChannelTextBytes) text = text.substr(0, kMaxChannelTextBytes);
  out.reserve(kChannelHeaderBytes + text.size());
  PutU32(out, kFrameMagic);
  PutU16(out, static_cast<uint16_t>(f.kind));
  PutU16(out, 0);
  PutU32(out, f.message);
  PutU32(out, static_cast<uint32_t>(text.size()));
  PutU64(out, static_cast<uint64_t>(f.wparam));
  PutU64(out, static_cast<uint64_t>(f.lparam));
  out.append(text);
  return out;
}

ChannelFrameDecoder::Status ChannelFrameDecoder::Feed(std::string_view bytes, size_t* used) {
  *used = 0;
  if (failed_) return Status::kError;
  if (!in_text_) {
    // Feeding 20 bytes returns kNeedMore. A further 20 then completes the 32-byte header, and the
    // last 8 bytes go to the text.
    size_t take = std::min(bytes.size(), kChannelHeaderBytes - header_.size());
    header_.append(bytes.substr(0, take));
    *used += take;
    bytes.remove_prefix(take);
    if (header_.size() < kChannelHeaderBytes) return Status::kNeedMore;
    // failed_ stays set, so every later Feed returns kError at once.
    if (!ParseHeader(header_, &frame_, &text_left_)) {
      failed_ = true;
      return Status::kError;
    }
    header_.clear();
    in_text_ = true;
  }
  // With zero text length the frame completes in the same call. Bytes past the frame are not
  // taken, and `used` marks where the next frame starts.
  size_t take = std::min(bytes.size(), text_left_);
  frame_.text.append(bytes.substr(0, take));
  *used += take;
  text_left_ -= take;
  if (text_left_ > 0) return Status::kNeedMore;
  in_text_ = false;
  return Status::kFrame;
}

Result<ChannelFrame> DecodeChannelFrame(std::string_view bytes) {
  ChannelFrameDecoder d;
  size_t used = 0;
  // A 40-byte datagram holding a kPost frame fails, because Feed uses only 32 of its bytes.
  if (d.Feed(bytes, &used) != ChannelFrameDecoder::Status::kFrame || used != bytes.size()) return Bad();
  return d.frame();
}

std::string EncodeWindowRecord(const WindowRecord& r) {
  std::string out;
  PutU32(out, kRecordMagic);
  PutU32(out, static_cast<uint32_t>(r.window_class.size()));
  PutU32(out, static_cast<uint32_t>(r.title.size()));
  out += r.window_class;
  out += r.title;
  return out;
}

Result<WindowRecord> DecodeWindowRecord(std::string_view b) {
  if (b.size() < 12 || b.size() > kMaxWindowRecordBytes || Get(b, 0, 4) != kRecordMagic) return Bad();
  uint64_t class_length = Get(b, 4, 4);
  uint64_t title_length = Get(b, 8, 4);
  // The lengths are uint64_t, so the sum cannot overflow, and it must match the size exactly.
  if (class_length > kMaxWindowNameBytes || title_length > kMaxWindowNameBytes ||
      12 + class_length + title_length != b.size()) {
    return Bad();
  }
  WindowRecord r;
  r.window_class.assign(b.substr(12, class_length));
  r.title.assign(b.substr(12 + class_length, title_length));
  return r;
}

}  // namespace kv

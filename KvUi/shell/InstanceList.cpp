/*
 * Encodes and decodes the instance list in its bounded little-endian layout. Encode writes with
 * PutU32 and byte pairs, and Parse reads through Reader, whose every read first checks the bytes
 * left. Decode turns any failed parse into an empty list, so a caller never sees half a list.
 */
#include "KvUi/shell/InstanceList.h"

#include <cstring>

namespace kv {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'X', 'P'};

// The low byte goes first: 0x01020304 is written as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A checked reader over the bytes: every read can fail.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool U8(uint8_t& v) {
    if (left() < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (left() < 2) return false;
    // The first byte is the low one: 34 12 reads as 0x1234.
    v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    // Bytes are read from the highest index down, so 04 03 02 01 becomes 0x01020304.
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // This cannot underflow, since every read checks left() before it advances pos_.
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The smallest entry: an empty user name and three numbers.
constexpr size_t kMinEntryBytes = 2 + 12;

std::optional<InstanceList> Parse(std::span<const uint8_t> bytes) {
  // The size cap is checked first, so an oversized file is refused without being read.
  if (bytes.size() > InstanceList::kMaxBytes) return std::nullopt;
  Reader r(bytes);
  std::string magic;
  uint32_t version = 0, count = 0;
  uint8_t busy = 0;
  InstanceList list;
  if (!r.Bytes(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0) return std::nullopt;
  if (!r.U32(version) || version != InstanceList::kVersion) return std::nullopt;
  if (!r.U8(busy) || busy > 1) return std::nullopt;
  list.busy = busy == 1;
  if (!r.U32(list.speed) || !r.U32(list.stamp) || !r.U32(list.state) || !r.U32(count)) return std::nullopt;
  // Each entry takes at least 14 bytes, so with 28 bytes left a count above 2 is refused before
  // reserve can allocate for it.
  if (count > InstanceList::kMaxEntries || count > r.left() / kMinEntryBytes) return std::nullopt;
  list.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    UiXpData e;
    uint16_t length = 0;
    // A name longer than kMaxUserBytes is refused even when its bytes are present.
    if (!r.U16(length) || length > InstanceList::kMaxUserBytes) return std::nullopt;
    if (!r.Bytes(length, e.user) || !r.U32(e.processId) || !r.U32(e.flags) || !r.U32(e.state)) return std::nullopt;
    list.entries.push_back(std::move(e));
  }
  // Bytes after the last entry make the whole list malformed.
  if (r.left() != 0) return std::nullopt;
  return list;
}

}  // namespace

std::optional<std::string> InstanceList::Encode() const {
  if (entries.size() > kMaxEntries) return std::nullopt;
  std::string out(kMagic, 4);
  PutU32(out, kVersion);
  out += static_cast<char>(busy ? 1 : 0);
  PutU32(out, speed);
  PutU32(out, stamp);
  PutU32(out, state);
  PutU32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    if (e.user.size() > kMaxUserBytes) return std::nullopt;
    // The length is written low byte first; sizes up to 260 fit in the u16.
    out += static_cast<char>(e.user.size() & 0xFF);
    out += static_cast<char>(e.user.size() >> 8);
    out += e.user;
    PutU32(out, e.processId);
    PutU32(out, e.flags);
    PutU32(out, e.state);
  }
  // The entry and name bounds alone allow more than kMaxBytes: 25 header bytes plus 1024 entries
  // of 274 bytes come to about 280,000, so this check can still refuse.
  if (out.size() > kMaxBytes) return std::nullopt;
  return out;
}

InstanceList InstanceList::Decode(std::span<const uint8_t> bytes) {
  auto list = Parse(bytes);
  return list ? std::move(*list) : InstanceList{};
}

}  // namespace kv

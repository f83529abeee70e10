/*
 * Reads and writes the head of a PWC frame, with every field little-endian. Reading moves a cursor
 * over the bytes: the 16 fixed bytes, then records while the declared count lasts and the next
 * byte is the introducer, then the palette or, when asked, the colour-count byte. Only a complete
 * head sets consumed. Writing emits the same layout, with record count and extra size recomputed
 * from the records.
 */
#include "KvClient/converters/pwc/PwcFrame.h"

namespace kv::pwc {

namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  // Every read below is preceded by a Has check, since U8 and U16 do not check bounds themselves.
  bool Has(size_t n) const { return b_.size() - pos_ >= n; }
  // Returns -1 at the end, so the record loop also stops when the bytes run out.
  int Peek() const { return pos_ < b_.size() ? b_[pos_] : -1; }
  uint32_t U8() { return b_[pos_++]; }
  uint32_t U16() {
    const uint32_t v = b_[pos_] | b_[pos_ + 1] << 8;
    pos_ += 2;
    return v;
  }
  uint32_t U32() { return U16() | U16() << 16; }
  size_t pos() const { return pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

PwcHeadStatus ReadPwcFrameHead(std::span<const uint8_t> bytes, uint32_t magic, bool countByte, PwcFrameHead& head,
                               size_t& consumed) {
  Reader r(bytes);
  if (!r.Has(4)) return PwcHeadStatus::kTruncated;
  // Cleared first so that records and palette never carry over from an earlier call.
  head = PwcFrameHead{};
  head.magic = r.U32();
  if (head.magic != magic) return PwcHeadStatus::kBadMagic;
  if (!r.Has(kPwcFixedHeadBytes - 4)) return PwcHeadStatus::kTruncated;
  head.rows = static_cast<int>(r.U16());
  head.width = static_cast<int>(r.U16());
  head.bits = static_cast<int>(r.U8());
  head.flags = static_cast<uint8_t>(r.U8());
  r.U16();
  head.recordCount = static_cast<int>(r.U16());
  head.extraSize = static_cast<int>(r.U16());
  // Fewer records than declared is not an error; recordCount keeps the declared value.
  for (int i = 0; i < head.recordCount && r.Peek() == kPwcRecordIntroducer; ++i) {
    if (!r.Has(3)) return PwcHeadStatus::kTruncated;
    r.U8();
    const size_t n = r.U8();
    PwcRecord rec;
    rec.label = static_cast<uint8_t>(r.U8());
    if (!r.Has(n)) return PwcHeadStatus::kTruncated;
    rec.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(r.pos()),
                    bytes.begin() + static_cast<std::ptrdiff_t>(r.pos() + n));
    for (size_t k = 0; k < n; ++k) r.U8();
    head.records.push_back(std::move(rec));
  }
  if (head.hasPalette()) {
    if (!r.Has(2)) return PwcHeadStatus::kTruncated;
    uint32_t count = r.U16();
    // Counts above 256 read only 256 entries, and declaredColours holds the clamped count.
    if (count > kPwcMaxPaletteEntries) count = kPwcMaxPaletteEntries;
    if (!r.Has(3 * size_t{count})) return PwcHeadStatus::kTruncated;
    for (uint32_t i = 0; i < count; ++i) {
      std::array<uint8_t, 3> e;
      for (uint8_t& c : e) c = static_cast<uint8_t>(r.U8());
      head.paletteBgr.push_back(e);
    }
    head.declaredColours = static_cast<int>(count);
  } else if (countByte) {
    if (!r.Has(1)) return PwcHeadStatus::kTruncated;
    head.declaredColours = static_cast<int>(r.U8());
  }
  consumed = r.pos();
  return PwcHeadStatus::kOk;
}

std::vector<uint8_t> WritePwcFrameHead(const PwcFrameHead& head, bool countByte) {
  std::vector<uint8_t> out;
  Put16(out, head.magic & 0xFFFF);
  Put16(out, head.magic >> 16);
  Put16(out, static_cast<uint32_t>(head.rows));
  Put16(out, static_cast<uint32_t>(head.width));
  out.push_back(static_cast<uint8_t>(head.bits));
  out.push_back(head.flags);
  Put16(out, 0);
  uint32_t extra = 0;
  // Each record adds its data length plus 3 for introducer, length and label; records of 2 and 5
  // bytes give 13.
  for (const PwcRecord& rec : head.records) extra += static_cast<uint32_t>(rec.data.size()) + 3;
  Put16(out, static_cast<uint32_t>(head.records.size()));
  Put16(out, extra);
  for (const PwcRecord& rec : head.records) {
    out.push_back(kPwcRecordIntroducer);
    out.push_back(static_cast<uint8_t>(rec.data.size()));
    out.push_back(rec.label);
    out.insert(out.end(), rec.data.begin(), rec.data.end());
  }
  if (head.hasPalette()) {
    Put16(out, static_cast<uint32_t>(head.paletteBgr.size()));
    for (const auto& e : head.paletteBgr) out.insert(out.end(), e.begin(), e.end());
  } else if (countByte) {
    out.push_back(static_cast<uint8_t>(head.declaredColours));
  }
  return out;
}

// Width 10 at 4 bits is 40 bits, which rounds up to 64 bits, so 8 bytes.
uint64_t BmpRowBytes(uint64_t width, int bits) { return (width * static_cast<uint64_t>(bits) + 31) / 32 * 4; }

}  // namespace kv::pwc

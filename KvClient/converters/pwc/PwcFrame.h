#pragma once
// The head of one PWC frame (everything before the model header): magic, size,
// depth, flags, extension records and the palette or colour count. Read by the
// frame readers of the PWC converter, written by the encoder tool.
//
//   0  4  magic (little-endian 0x61567934, "4yVa"; older streams 0x6B767A01)
//   4  2  rows        6  2  width        8  1  bits per pixel   9  1  flags (bit 0: palette)
//  10  2  unused     12  2  record count 14  2  extra size (sum of record lengths + 3)
//  16  …  records: 0x21, length n, label, n bytes (a byte other than 0x21 ends them)
//   …  …  palette: 16-bit count, count × (blue, green, red); or, without a palette,
//         one byte, the declared colour count (not present in movie bitmaps)
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::pwc {

constexpr uint32_t kPwcMagic = 0x61567934;
constexpr uint32_t kPwcOldMagic = 0x6B767A01;
constexpr uint8_t kPwcFlagPalette = 1;
constexpr int kPwcFixedHeadBytes = 16;
constexpr uint8_t kPwcRecordIntroducer = 0x21;
constexpr int kPwcMaxPaletteEntries = 256;
constexpr int kPwcModelHeaderBytes = 4;

struct PwcRecord {
  uint8_t label = 0;
  std::vector<uint8_t> data;  // at most 255 bytes
};

struct PwcFrameHead {
  uint32_t magic = kPwcMagic;
  int rows = 0;
  int width = 0;
  int bits = 8;
  uint8_t flags = 0;
  int recordCount = 0;  // as declared
  int extraSize = 0;    // as declared
  std::vector<PwcRecord> records;
  std::vector<std::array<uint8_t, 3>> paletteBgr;  // empty without a palette
  int declaredColours = 0;                        // palette entries, or the byte read
  bool hasPalette() const { return flags & kPwcFlagPalette; }
};

enum class PwcHeadStatus {
  kOk,
  kBadMagic,   // the first word is not the magic asked for
  kTruncated,  // the bytes ended inside the head
};

// Reads a head with the given magic from the front of `bytes`. `countByte`
// says whether a frame without palette carries its colour-count byte (GIF path)
// or not (movie bitmaps). On success `consumed` is the head's length.
PwcHeadStatus ReadPwcFrameHead(std::span<const uint8_t> bytes, uint32_t magic, bool countByte, PwcFrameHead& head,
                               size_t& consumed);

// The bytes of a head as ReadPwcFrameHead reads them; record count and extra
// size are computed from the records.
std::vector<uint8_t> WritePwcFrameHead(const PwcFrameHead& head, bool countByte);

// BMP row length for a width and depth: rounded up to 4 bytes.
uint64_t BmpRowBytes(uint64_t width, int bits);

}  // namespace kv::pwc

#pragma once
// The pixel data of one PWC frame: a 4-byte model header, then the rows coded by
// the model of the frame's depth (1 bit: two-colour model, 4 bits: 16 colours,
// 8 bits: 256 colours). PwcRowDecoder hands each decoded row to a sink;
// PwcRowEncoder codes rows from the caller. Both run the same model code.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "KvClient/converters/pwc/PwcRangeCoder.h"
#include "platform/Result.h"

namespace kv::pwc {

// Limits of what the codec takes on.
constexpr int kMaxDimension = 0xFFFF;          // rows and width are 16-bit in the frame header
constexpr int64_t kMaxPixels = int64_t{1} << 25;  // 32 Mi pixels a frame
constexpr int kMaxColours = 256;
constexpr int kDefaultThreshold = 7;

struct PwcImageInfo {
  int rows = 0;
  int width = 0;
  int bits = 8;     // 1, 4 or 8
  int colours = 0;  // declared colour count; 0 or 1 means "not said"
};

// Refuses depths other than 1, 4 and 8, colour counts above what the depth holds,
// empty or oversized pictures.
std::error_code CheckImageInfo(const PwcImageInfo& info);

// Bytes of one row as the decoder hands it: 8 bits one byte a pixel, 4 bits two
// pixels a byte (high nibble first), 1 bit eight a byte (most significant first).
size_t PackedRowBytes(int width, int bits);
void PackRow(std::span<const uint8_t> pixels, int bits, std::span<uint8_t> out);
void UnpackRow(std::span<const uint8_t> packed, int bits, int width, std::span<uint8_t> out);

// Largest value the integer coder codes for a declared colour count.
int IntegerCoderMax(int colours);

class PwcRowSink {
 public:
  virtual ~PwcRowSink() = default;
  // Returns false to refuse the row, which fails the decode.
  virtual bool PutRow(int row, std::span<const uint8_t> packed) = 0;
};

class PwcRowDecoder {
 public:
  // Reads the model header from the source (defaults when it has fewer than 4
  // bytes) and builds the model. Fails on a refused PwcImageInfo.
  static Result<std::unique_ptr<PwcRowDecoder>> Create(const PwcImageInfo& info, PwcByteSource& source,
                                                       PwcRowSink& sink);
  ~PwcRowDecoder();

  // Decodes every row into the sink; the count of coded bits, or -1 when the data
  // ran out, held a value out of range, or the sink refused a row.
  int64_t DecodeAllRows();

  uint8_t mode() const { return mode_; }
  int threshold() const { return threshold_; }

 private:
  struct Impl;
  PwcRowDecoder() = default;
  std::unique_ptr<Impl> impl_;
  uint8_t mode_ = 0;
  int threshold_ = kDefaultThreshold;
};

struct PwcEncodeOptions {
  uint8_t mode = 0;  // kModeIntegerOnly | kModeNoNeighbourTests | kModeNoShortcut
  int threshold = kDefaultThreshold;  // 1..255
};

class PwcRowEncoder {
 public:
  // Writes the model header into out and prepares the model.
  static Result<std::unique_ptr<PwcRowEncoder>> Create(const PwcImageInfo& info, const PwcEncodeOptions& options,
                                                       std::vector<uint8_t>& out);
  ~PwcRowEncoder();

  // One row of colour indices, one a byte, in coding order.
  std::error_code EncodeRow(std::span<const uint8_t> pixels);
  // After the last row: writes the coder's last bytes.
  std::error_code Finish();
  int64_t bits() const;

 private:
  struct Impl;
  PwcRowEncoder() = default;
  std::unique_ptr<Impl> impl_;
};

// Whole picture at once: rows × width indices, one a byte, rows in coding order.
Result<std::vector<uint8_t>> EncodePwcPixels(const PwcImageInfo& info, std::span<const uint8_t> pixels,
                                             const PwcEncodeOptions& options = {});

}  // namespace kv::pwc

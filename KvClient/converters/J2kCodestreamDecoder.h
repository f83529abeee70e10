#pragma once
// The JPEG 2000 decoder behind J2kImageDecoder: the code-stream is read from a
// memory source over the caller's bytes, and every tile is decoded through the
// code-block, wavelet synthesis and colour stages one line at a time, each line
// turned into 8-bit samples at the tile's place in the image.
//
// Lines are 16-bit when a component's internal depth (precision plus the
// transform's extra bits) fits kMaxSixteenBitDepth, else 32-bit (integers for
// reversible data, floats for irreversible data).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ConversionBudget.h"
#include "J2kImageDecoder.h"
#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "MemFile.h"
#include "MemoryCompressedSource.h"

namespace kv {
class jd_tile_state;
}  // namespace kv

class J2kCodestreamDecoder : public J2kImageDecoder {
 public:
  static constexpr int kMaxSixteenBitDepth = 16;
  // The input must fit a ConvStream.
  static constexpr std::size_t kMaxInputBytes = 0xFFFFFFFFu;

  // Reads the main header and readies the code-stream (PrepareJ2kCodestream).
  // Failures leave as the decoder raises them. `data` must outlive the object.
  J2kCodestreamDecoder(const std::uint8_t* data, std::size_t size);
  ~J2kCodestreamDecoder() override;

  int Height() const override { return layout_.height; }
  int Width() const override { return layout_.width; }
  int Components() const override { return layout_.components; }
  std::uint64_t Tiles() const override;
  void SetBudget(ConversionBudget* budget) override { meter_.budget = budget; }
  void DecodeTo8Bit(std::uint8_t* pixels) override;

 private:
  // Code-block work spent from the conversion's budget; refused too once the
  // conversion is asked to stop.
  struct BudgetMeter : kv::jd_work_meter {
    ConversionBudget* budget = nullptr;
    bool charge(std::uint64_t sample_passes) override;
  };

  void DecodeTile(int row, int column, std::uint8_t* pixels);
  // Components decoded together, line by line (the colour transform needs all
  // three), or one by one.
  void DecodeComponents(kv::jd_tile_state& tile, int first, int count, bool ycc, std::uint8_t* pixels);

  MemFile file_;
  MemoryCompressedSource source_;
  kv::j2k_codestream codestream_;
  std::unique_ptr<kv::jd_codeblock_decoder> blocks_;
  BudgetMeter meter_;
  J2kImageLayout layout_;
};

// The converter's decoder opener (a J2kDecoderOpener).
std::unique_ptr<J2kImageDecoder> OpenJ2kCodestreamDecoder(const std::uint8_t* data, std::size_t size);

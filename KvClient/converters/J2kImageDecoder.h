#pragma once
// What the JPEG 2000 to JPEG converter needs of the JPEG 2000 decoder: a
// code-stream opened on bytes, the size of component 0, the components the
// JPEG takes, and the whole image as 8-bit samples.
//
// An implementation opens the code-stream (fussy), chooses the components (1
// when the stream has 1 or 2; 3 when components 1 and 2 have exactly the size
// of component 0, else 1), restricts decoding to them, and decodes tile by tile
// into the caller's buffer. Decoder failures leave through the decoder's
// message sinks (the converter's sinks throw the integer 7000) or as
// kv::jd_decode_failure.
#include <cstddef>
#include <cstdint>
#include <memory>

class ConversionBudget;

class J2kImageDecoder {
 public:
  virtual ~J2kImageDecoder() = default;

  // Component 0's height and width.
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  // Components the image is decoded to: 1 (grey) or 3 (colour); 0 for none.
  virtual int Components() const = 0;
  // Tiles the decode walks (each costs work of its own, however few its samples).
  virtual std::uint64_t Tiles() const { return 1; }
  // The budget whose code-block work the decode spends (not owned; null: none).
  virtual void SetBudget(ConversionBudget* budget) { (void)budget; }
  // Writes Height() rows of Width() x Components() bytes, components interleaved,
  // at `pixels` (row stride Width() x Components()).
  virtual void DecodeTo8Bit(std::uint8_t* pixels) = 0;
};

namespace kv {
class j2k_codestream;
}

// The image a code-stream yields for the converter: component 0's size and the
// components used.
struct J2kImageLayout {
  int height = 0, width = 0, components = 0;
};

// Readies a freshly created code-stream for an 8-bit decode: fussy mode, the
// components used (0 for none; 1 for one or two; 3 when components 1 and 2 have
// exactly the size of component 0, else 1), and the input restrictions (first
// component 0, that many components, no discarded levels, all layers, the whole
// image). Decoder failures leave as the decoder raises them.
J2kImageLayout PrepareJ2kCodestream(kv::j2k_codestream& codestream);

// Opens a decoder on a complete code-stream of `size` bytes at `data`, which
// outlive the decoder.
using J2kDecoderOpener = std::unique_ptr<J2kImageDecoder> (*)(const std::uint8_t* data, std::size_t size);

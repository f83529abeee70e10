/*
 * Decodes a JPEG 2000 code-stream held in memory into one interleaved 8-bit image. The constructor
 * builds the input in a fixed order: a MemFile over the bytes, a compressed source over that, the
 * code-stream over the source, and then the layout taken from its header. It also makes one
 * code-block decoder, shared by all tiles, whose work is charged through meter_. DecodeTo8Bit
 * walks the valid tiles row by row. Each tile decodes its components either together through the
 * inverse colour transform or one at a time, line by line, writing each line at the tile's place
 * in the caller's image.
 */
#include "J2kCodestreamDecoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "ConversionStop.h"

#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_colour_transform.h"
#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_sample_arena.h"
#include "KvClient/converters/j2k/jd_tile_band_blocks.h"
#include "KvClient/converters/j2k/jd_tile_state.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

namespace {

// The colour transform joins exactly components 0 to 2, and PrepareJ2kCodestream never chooses
// more than three components.
constexpr int kMaxComponents = 3;

// One tile-component's stages and the line they fill.
struct ComponentLines {
  std::unique_ptr<kv::jd_tile_component_blocks> blocks;
  // Backs the synthesis stage built on it and the output line; the line's bytes are reserved after
  // the stage is built, and the arena is finalised before the line is made from it.
  kv::jd_sample_arena arena;
  std::unique_ptr<kv::jd_line_source> stage;
  kv::jd_line line;
  kv::jd_rect rect;
  int precision = 8;
  bool sixteen_bit = true;
  std::uint8_t* out = nullptr;  // the tile's first sample of this component in the image
};

// Compares every field, so the colour transform needs all three components on the same rectangle,
// not just the same size.
bool SameRect(const kv::jd_rect& a, const kv::jd_rect& b) {
  return a.y == b.y && a.x == b.x && a.height == b.height && a.width == b.width;
}

}  // namespace

J2kCodestreamDecoder::J2kCodestreamDecoder(const std::uint8_t* data, std::size_t size)
    // The source only reads the bytes; MemFile serves writers too, hence not const.
    : file_(const_cast<std::uint8_t*>(data), static_cast<std::uint32_t>(size <= kMaxInputBytes ? size : 0)) {
  // An oversized input already gave the MemFile a size of 0 above, so this raises before any of
  // the empty file is read.
  if (!data || size == 0 || size > kMaxInputBytes) {
    kv::jd_raise_error("Empty compressed data file, no code-stream bytes were given to the decoder.");
  }
  // The order matters: each object reads through the one before it, and PrepareJ2kCodestream needs
  // the main header that create has read.
  source_.Open(&file_, true);
  codestream_.create(&source_);
  layout_ = PrepareJ2kCodestream(codestream_);
  // Metering the code-block decoder lets both the budget and a stop request reach into code-block
  // work.
  blocks_ = kv::jd_codeblock_decoder::create();
  if (!blocks_) throw std::bad_alloc();
  blocks_->set_work_meter(&meter_);
}

// A stop request refuses the work even when budget is left; with no budget set, only a stop
// request refuses.
bool J2kCodestreamDecoder::BudgetMeter::charge(std::uint64_t sample_passes) {
  if (ConversionStop::Requested()) return false;
  return !budget || budget->SpendWork(sample_passes);
}

J2kCodestreamDecoder::~J2kCodestreamDecoder() {
  // The code-stream is destroyed before the source it reads from, the reverse of creation.
  codestream_.destroy();
  source_.close();
}

std::uint64_t J2kCodestreamDecoder::Tiles() const {
  kv::jd_dims tiles;
  codestream_.get_valid_tiles(tiles);
  // Negative counts become 0, and the product is taken in 64 bits: 70000 x 70000 tiles is 4.9e9,
  // which no int can hold.
  return static_cast<std::uint64_t>(std::max(tiles.height, 0)) * static_cast<std::uint64_t>(std::max(tiles.width, 0));
}

void J2kCodestreamDecoder::DecodeTo8Bit(std::uint8_t* pixels) {
  kv::jd_dims tiles;
  codestream_.get_valid_tiles(tiles);
  for (int row = 0; row < tiles.height; ++row) {
    // Tile indices are absolute: a grid of 2 rows starting at tiles.y 1 decodes rows 1 and 2.
    for (int column = 0; column < tiles.width; ++column) DecodeTile(tiles.y + row, tiles.x + column, pixels);
  }
}

void J2kCodestreamDecoder::DecodeTile(int row, int column, std::uint8_t* pixels) {
  if (ConversionStop::Requested()) kv::jd_raise_error("The conversion was asked to stop.");
  kv::jd_tile_state& tile = kv::jd_tile_state::open(codestream_, row, column);
  // Components beyond the layout are skipped. For example, a 4-component stream with layout 3
  // decodes 0 to 2, and a 2-component stream with layout 1 decodes only 0.
  const int count = std::min(tile.get_num_components(), layout_.components);
  // The transform runs only when all three components are decoded; otherwise each component is
  // written untransformed in its own pass.
  if (tile.get_ycc() && count == kMaxComponents) {
    DecodeComponents(tile, 0, kMaxComponents, true, pixels);
  } else {
    for (int c = 0; c < count; ++c) DecodeComponents(tile, c, 1, false, pixels);
  }
  tile.close();
}

void J2kCodestreamDecoder::DecodeComponents(kv::jd_tile_state& tile, int first, int count, bool ycc,
                                            std::uint8_t* pixels) {
  const int n = layout_.components;
  // Components are interleaved, so one image row takes width x n bytes; width 100 with 3
  // components gives 300.
  const std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(layout_.width) * n;
  std::array<ComponentLines, kMaxComponents> lines;
  bool sixteen_bit = true;
  for (int i = 0; i < count; ++i) {
    if (tile.get_bit_depth(first + i, true) > kMaxSixteenBitDepth) sixteen_bit = false;
  }
  for (int i = 0; i < count; ++i) {
    const int c = first + i;
    ComponentLines& l = lines[static_cast<std::size_t>(i)];
    l.precision = tile.get_bit_depth(c);
    // Colour-transformed lines share one kind; the others choose their own.
    l.sixteen_bit = ycc ? sixteen_bit : tile.get_bit_depth(c, true) <= kMaxSixteenBitDepth;
    l.blocks = std::make_unique<kv::jd_tile_component_blocks>(tile, c, *blocks_);
    l.stage = kv::jd_wavelet_synthesis::build(l.blocks->geometry(), l.arena, l.sixteen_bit);
    l.rect = l.stage->rect();
    if (l.rect.is_empty()) return;  // the tile holds no samples of this component
    l.arena.reserve(kv::jd_line::storage_bytes(l.rect.width, l.sixteen_bit));
    l.arena.finalise();
    l.line.create(l.arena, l.rect.width, l.sixteen_bit, l.blocks->geometry().reversible);
    // The tile-component must lie inside the component's region of the image.
    kv::jd_dims dims;
    codestream_.get_dims(c, dims);
    // The comparisons use subtractions rather than sums, so large values cannot overflow. Example:
    // dims at y 0 with height 100 and a rect at y 90 with height 20 gives 90 > 80, which raises.
    // The size must also equal the layout's size, because the offsets below use the layout's row
    // stride.
    if (dims.width != layout_.width || dims.height != layout_.height || l.rect.y < dims.y || l.rect.x < dims.x ||
        l.rect.y - dims.y > dims.height - l.rect.height || l.rect.x - dims.x > dims.width - l.rect.width) {
      kv::jd_raise_error("A tile-component lies outside the image region of its component.");
    }
    // The row inside the component times the row stride, plus the column times n, plus c to reach
    // this component's byte. With width 100, 3 components, the rect at y 10 and x 20, and c 2,
    // this gives 10*300 + 20*3 + 2 = 3062.
    l.out = pixels + (l.rect.y - dims.y) * row_stride + static_cast<std::ptrdiff_t>(l.rect.x - dims.x) * n + c;
  }
  // Checked only after all three lines are built, since it compares their rectangles.
  if (ycc && (!SameRect(lines[0].rect, lines[1].rect) || !SameRect(lines[0].rect, lines[2].rect))) {
    kv::jd_raise_error(
        "Illegal colour transform specified when image has insufficient or incompatible colour components.");
  }
  // Every line has this height: the ycc check made the rectangles equal, and the other case has a
  // single line.
  const int height = lines[0].rect.height;
  for (int y = 0; y < height; ++y) {
    if (ConversionStop::Requested()) kv::jd_raise_error("The conversion was asked to stop.");
    // Every component is pulled before the transform, so all three lines hold the same image row
    // when it combines them.
    for (int i = 0; i < count; ++i) lines[static_cast<std::size_t>(i)].stage->pull(lines[static_cast<std::size_t>(i)].line);
    if (ycc) kv::jd_inverse_colour_transform(lines[0].line, lines[1].line, lines[2].line);
    for (int i = 0; i < count; ++i) {
      ComponentLines& l = lines[static_cast<std::size_t>(i)];
      // Scales from this line's own precision to bytes and writes them every n-th byte along image
      // row y of the tile.
      kv::jd_line_to_bytes(l.line, l.precision, l.out + y * row_stride, n);
    }
  }
}

// Matches J2kDecoderOpener, so the converter can take this function as its opener.
std::unique_ptr<J2kImageDecoder> OpenJ2kCodestreamDecoder(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<J2kCodestreamDecoder>(data, size);
}

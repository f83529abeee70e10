#pragma once
// What the sample stages exchange: rectangles, the description of a subband and
// its code-blocks, the source of decoded code-blocks, and the stage interface.
//
// A tile-component's stages form a tree: the highest kept resolution is a
// wavelet synthesis stage whose inputs are the next lower resolution and three
// subbands (HL, LH, HH); resolution 0 and every subband are block-to-lines
// stages fed with decoded code-blocks by a jd_block_supplier. All rectangles are
// in the coordinates of the band or resolution they describe (ISO/IEC 15444-1
// Annex B): a resolution [x0, x1) has low samples ceil(x0/2)..ceil(x1/2) and
// high samples floor(x0/2)..floor(x1/2) in each direction.
#include <cstdint>

namespace kv {

class jd_line;
struct jd_codeblock_record;

struct jd_rect {
  int y = 0;  // first row
  int x = 0;  // first column
  int height = 0;
  int width = 0;

  bool is_empty() const { return height <= 0 || width <= 0; }
};

enum jd_band_orientation : int { kBandLL = 0, kBandHL = 1, kBandLH = 2, kBandHH = 3 };

// A subband as its block-to-lines stage needs it.
struct jd_band_geometry {
  jd_rect rect;                 // the band's samples
  int orientation = kBandLL;
  int block_origin_y = 0;       // code-block partition anchor (0 or 1 in legal streams)
  int block_origin_x = 0;
  int block_height = 64;        // code-block partition cell size (powers of 2)
  int block_width = 64;
  bool reversible = true;
  int K = 0;                    // magnitude bits of the band, without the ROI up-shift
  int roi_shift = 0;            // ROI (Max-shift) up-shift; 0 when no region
  float step = 1.0f;            // quantisation step (irreversible), nominal range 1
};

// Decoded code-blocks for one band. The tile code implements it by opening the
// code-block, running the block decoder and closing it.
class jd_block_supplier {
 public:
  virtual ~jd_block_supplier() = default;
  // Decodes the code-block at (block_row, block_column) of the band's block grid,
  // counted from the first cell that meets the band; `cell` is its rectangle
  // (the partition cell clipped to the band). On true the record holds
  // cell.height x cell.width sign-magnitude samples (record.rows and columns set
  // accordingly); false means the block has no coding passes (all samples 0).
  virtual bool decode_block(int block_row, int block_column, const jd_rect& cell, jd_codeblock_record& record) = 0;
};

// A stage that yields the lines of its rectangle, top to bottom.
class jd_line_source {
 public:
  virtual ~jd_line_source() = default;
  jd_line_source(const jd_line_source&) = delete;
  jd_line_source& operator=(const jd_line_source&) = delete;

  const jd_rect& rect() const { return rect_; }
  // Writes the next line into `line`, which has the stage's width and sample kind.
  // Raises a decoder error when called after the last line.
  virtual void pull(jd_line& line) = 0;

 protected:
  explicit jd_line_source(const jd_rect& rect) : rect_(rect) {}
  jd_rect rect_;
};

}  // namespace kv

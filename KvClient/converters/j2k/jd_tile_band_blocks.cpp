/*
 * Presents the subbands of an open tile to wavelet synthesis as block suppliers. Each band object
 * copies its band's rectangle, orientation, coding origin, code-block size and quantisation values
 * once from the tile state when it is constructed. decode_block asks the tile to open the
 * code-block, which reads packets as needed. It then checks the cell against the caller's,
 * retrieves the record, closes the block and decodes it only when coding passes are present. The
 * component object builds the single resolution-0 band and three bands for each higher resolution
 * up to the highest kept one, and records each band's geometry with its supplier.
 */
#include "KvClient/converters/j2k/jd_tile_band_blocks.h"

#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_codeblock_record.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_tile_state.h"

namespace kv {

jd_tile_band_blocks::jd_tile_band_blocks(jd_tile_state& tile, int apparent_idx, int resolution, int band,
                                         jd_codeblock_decoder& decoder)
    : tile_(&tile), component_(apparent_idx), resolution_(resolution), band_(band), decoder_(&decoder) {
  const jd_tile_component& tc = tile.access_component(apparent_idx);
  const jd_resolution_state& res = tile.access_resolution(apparent_idx, resolution);
  if (band < 0 || band >= static_cast<int>(res.bands.size()))
    jd_raise_error("Attempting to access a non-existent subband of a tile-component resolution.");
  const jd_band_state& b = res.bands[static_cast<size_t>(band)];
  // The band's jd_area is copied field by field into the geometry's rectangle.
  geometry_.rect = {b.rect.y, b.rect.x, b.rect.height, b.rect.width};
  geometry_.orientation = b.orientation;
  geometry_.block_origin_y = tile.get_coding_origin_y();
  geometry_.block_origin_x = tile.get_coding_origin_x();
  // Sizes come from the band's exponents, which build_resolution has already clipped to the band's
  // precinct size; an exponent of 6 gives 64.
  geometry_.block_height = 1 << b.block_exp_y;
  geometry_.block_width = 1 << b.block_exp_x;
  geometry_.reversible = tc.reversible;
  geometry_.K = b.K;
  geometry_.roi_shift = b.roi_shift;
  geometry_.step = b.step;
}

bool jd_tile_band_blocks::decode_block(int block_row, int block_column, const jd_rect& cell,
                                       jd_codeblock_record& record) {
  jd_block_handle h = tile_->open_block(component_, resolution_, band_, block_row, block_column);
  // The tile computes the cell from its own partition, so a mismatch means the caller's partition
  // differs. The handle is closed before raising so that the precinct's user count is given back.
  if (h.cell.y != cell.y || h.cell.x != cell.x || h.cell.height != cell.height || h.cell.width != cell.width) {
    tile_->close_block(h);
    jd_raise_error("A code-block was asked for with a rectangle that does not match its subband's partition.");
  }
  tile_->retrieve_block(h, component_, resolution_, band_, record);
  tile_->close_block(h);
  // A block with no passes returns false without calling the decoder.
  if (record.num_passes == 0) return false;
  decoder_->decode(record);
  return true;
}

jd_tile_component_blocks::jd_tile_component_blocks(jd_tile_state& tile, int apparent_idx,
                                                   jd_codeblock_decoder& decoder) {
  const jd_tile_component& tc = tile.access_component(apparent_idx);
  // This is the index of the highest resolution that is not discarded, so discarded resolutions
  // get no suppliers.
  const int top = tile.access_resolution(apparent_idx).index;
  geometry_.kernel_id = tc.kernel;
  geometry_.reversible = tc.reversible;
  // Resolution 0 has only one band, held at index 0.
  bands_.push_back(std::make_unique<jd_tile_band_blocks>(tile, apparent_idx, 0, 0, decoder));
  geometry_.ll = bands_.back()->geometry();
  geometry_.ll_supplier = bands_.back().get();
  for (int r = 1; r <= top; ++r) {
    const jd_resolution_state& res = tile.access_resolution(apparent_idx, r);
    jd_resolution_geometry rg;
    rg.rect = {res.rect.y, res.rect.x, res.rect.height, res.rect.width};
    // Every resolution above 0 has exactly three bands, at indices 0 to 2, so the geometry keeps
    // them in that order.
    for (int b = 0; b < 3; ++b) {
      bands_.push_back(std::make_unique<jd_tile_band_blocks>(tile, apparent_idx, r, b, decoder));
      rg.bands[static_cast<size_t>(b)] = bands_.back()->geometry();
      rg.suppliers[static_cast<size_t>(b)] = bands_.back().get();
    }
    geometry_.resolutions.push_back(rg);
  }
}

}  // namespace kv

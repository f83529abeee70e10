#pragma once
// The decoded code-blocks of one subband of an open tile, as the sample stages
// ask for them: the band's geometry and quantisation in their terms, and a block
// supplier that opens each code-block (reading the packets it needs), decodes it
// and closes it.
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_line_source.h"
#include "KvClient/converters/j2k/jd_wavelet_synthesis.h"

namespace kv {

class jd_tile_state;
class jd_codeblock_decoder;

class jd_tile_band_blocks : public jd_block_supplier {
 public:
  // The tile and decoder are not owned and must outlive this object.
  jd_tile_band_blocks(jd_tile_state& tile, int apparent_idx, int resolution, int band,
                      jd_codeblock_decoder& decoder);

  const jd_band_geometry& geometry() const { return geometry_; }
  bool decode_block(int block_row, int block_column, const jd_rect& cell,
                    jd_codeblock_record& record) override;

 private:
  jd_tile_state* tile_;
  int component_, resolution_, band_;
  jd_codeblock_decoder* decoder_;
  jd_band_geometry geometry_;
};

// Every subband of a tile-component up to its highest kept resolution, with
// their suppliers, described as jd_wavelet_synthesis::build takes them.
class jd_tile_component_blocks {
 public:
  jd_tile_component_blocks(jd_tile_state& tile, int apparent_idx, jd_codeblock_decoder& decoder);

  const jd_tile_component_geometry& geometry() const { return geometry_; }

 private:
  std::vector<std::unique_ptr<jd_tile_band_blocks>> bands_;
  jd_tile_component_geometry geometry_;
};

}  // namespace kv

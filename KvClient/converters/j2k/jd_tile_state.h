#pragma once
// An open tile: its structure built from the coding parameters in force for it
// (ISO/IEC 15444-1 Annex B), its packets read in packet order (SOP and EPH
// markers, packed headers, tile-parts) into the code-blocks of its precincts,
// and access to those code-blocks for the sample stages.
//
// Use: jd_tile_state::open(codestream, row, column), then open and close
// code-blocks (each at most once), then close(), after which the tile object is
// gone. Every failure is a decoder error report (jd_messages.h).
#include <cstdint>
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/j2k_codestream.h"
#include "KvClient/converters/j2k/jd_packet_order.h"
#include "KvClient/converters/j2k/jd_precinct_state.h"
#include "KvClient/converters/j2k/jd_tile_structure.h"

namespace kv {

class jd_marker_reader;
class jd_codeblock_decoder;
class jd_header_source;
struct jd_codeblock_record;

// An opened code-block.
struct jd_block_handle {
  jd_precinct_state* precinct = nullptr;
  jd_codeblock_state* state = nullptr;
  std::size_t number = 0;  // within the precinct
  jd_area cell;            // the code-block's samples in band coordinates
};

class jd_tile_state : public jd_tile_hook {
 public:
  // Limits on what one tile may ask of the decoder.
  static constexpr std::int64_t kMaxTilePrecincts = std::int64_t{1} << 22;

  // Opens tile (row, column), building its structure on first access.
  static jd_tile_state& open(j2k_codestream& codestream, int row, int column);
  // Releases the tile's precincts and closes it in the code-stream, which
  // frees this object.
  void close();

  ~jd_tile_state() override;
  jd_tile_state(const jd_tile_state&) = delete;
  jd_tile_state& operator=(const jd_tile_state&) = delete;

  int get_tile_index() const { return tile_idx_; }
  jd_area get_canvas_rect() const { return canvas_; }
  int get_num_layers() const { return layers_; }
  // The anchor of the precinct and code-block partitions (0 or 1).
  int get_coding_origin_y() const { return origin_y_; }
  int get_coding_origin_x() const { return origin_x_; }
  // Colour transform in use: Cycc set and the first three components apparent.
  bool get_ycc() const;
  int get_num_components() const { return apparent_count_; }
  // The tile-component of an apparent component index.
  jd_tile_component& access_component(int apparent_idx);
  // The component's precision, or the internal depth the sample stages need.
  int get_bit_depth(int apparent_idx, bool internal = false);
  // The highest resolution kept after discarded levels.
  jd_resolution_state& access_resolution(int apparent_idx);
  jd_resolution_state& access_resolution(int apparent_idx, int resolution);

  // Code-blocks of a band, by (row, column) counted from the band's first cell.
  jd_block_handle open_block(int apparent_idx, int resolution, int band, int row, int column);
  // Fills a record with the block's passes, bytes and geometry (rows, columns,
  // modes, orientation, K including the ROI up-shift, fussy).
  void retrieve_block(const jd_block_handle& handle, int apparent_idx, int resolution, int band,
                      jd_codeblock_record& record);
  void close_block(jd_block_handle& handle);
  // Opens, retrieves, decodes and closes one code-block; false when it has no
  // coding passes (all its samples are 0).
  bool decode_block(int apparent_idx, int resolution, int band, int row, int column,
                    jd_codeblock_record& record, jd_codeblock_decoder& decoder);

  // Reads the tile's next packet; false when the tile has no more.
  bool read_packet();
  std::int64_t get_packets_read() const { return packets_read_; }
  std::int64_t get_total_packets() const { return total_packets_; }
  bool is_complete() const { return complete_; }

 private:
  jd_tile_state(j2k_codestream& codestream, jd_tile_slot* slot, int tile_idx);

  void initialise();
  void build_component(jd_tile_component& tc, int c);
  void build_resolution(jd_tile_component& tc, jd_resolution_state& res, int c);
  void set_quantisation(jd_tile_component& tc, jd_band_state& band, int c, int record);
  void profile_checks(const jd_tile_component& tc, int c);
  void check_colour_transform();
  void apply_restrictions();
  void load_progressions();
  std::vector<jd_progression> instance_records(class j2k_params* poc);

  jd_precinct_state* create_precinct(jd_tile_component& tc, jd_resolution_state& res, int r, int p);
  void maybe_release(jd_precinct_state* precinct);
  void release_precinct(jd_precinct_state* precinct);
  jd_precinct_state* access_precinct(int c, int r, int p);

  // Packet reading.
  bool position_source();
  bool next_tile_part();
  // Reads the packet; false when none was read because the tile's data in
  // the current tile-part ended first.
  bool read_packet_at(const jd_packet_ref& ref);
  void finish();

  j2k_codestream* cs_;
  jd_tile_slot* slot_;
  int tile_idx_;
  jd_area canvas_;
  int layers_ = 1;
  int layers_to_read_ = 1;
  bool use_sop_ = false;
  bool use_eph_ = false;
  bool ycc_ = false;
  int origin_y_ = 0, origin_x_ = 0;  // coding origin
  int profile_ = 2;
  std::vector<jd_tile_component> comps_;
  int first_apparent_ = 0;
  int apparent_count_ = 0;
  int discard_levels_ = 0;
  jd_area region_;  // restricted region on the canvas

  // Packets read of every precinct, per (component, resolution) slot.
  std::vector<std::vector<std::uint16_t>> packets_of_;
  std::unique_ptr<jd_packet_order> order_;
  int poc_instances_loaded_ = 0;
  bool have_next_ = false;
  jd_packet_ref next_;
  std::int64_t packets_read_ = 0;
  std::int64_t total_packets_ = 0;
  bool complete_ = false;

  // Where the tile's packet data continues.
  size_t tpart_ = 0;
  std::int64_t pos_ = 0;
  bool positioned_ = false;
  std::unique_ptr<jd_marker_reader> markers_;

  jd_precinct_pool node_pool_;
  std::vector<jd_precinct_state*> live_;
  // What a code-block of a precinct without data hands out: no passes, no bytes.
  jd_codeblock_state no_data_block_;
};

}  // namespace kv

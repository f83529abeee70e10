#pragma once
// The decoder's top object: created on a compressed source, it reads the main
// header, builds the canvas and tile grid, takes restrictions on what is to be
// decoded, reads tile-part headers and hands out tiles one at a time.
//
// Every failure is a decoder error report (jd_messages.h); after one, the
// object may be left half built and destroy() (or the destructor) frees it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/jd_chain_queue.h"
#include "KvClient/converters/j2k/jd_compressed_source.h"
#include "KvClient/converters/j2k/jd_plt_lengths.h"

namespace kv {

class j2k_params;
class jd_source_reader;
class jd_marker_reader;
class jd_packed_headers;
class jd_tlm_table;
class jd_buffer_pool;

// A rectangle on the canvas or a component: origin and size, vertical first.
struct jd_dims {
  int y = 0, x = 0;
  int height = 0, width = 0;
};

// Limits that bound every allocation made from header values.
inline constexpr std::int64_t kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImageSamples = std::int64_t{64} << 20;  // per component
inline constexpr std::int64_t kMaxTiles = 65535;
inline constexpr std::int64_t kMaxTileComponents = std::int64_t{1} << 17;  // tiles x components

// Tile structure built by the tile code attaches here.
class jd_tile_hook {
 public:
  virtual ~jd_tile_hook() = default;
};

// What the code-stream knows of one tile.
struct jd_tile_slot {
  enum class status : std::uint8_t { empty, live, discarded };
  struct tile_part {
    std::int64_t data_start;
    std::int64_t data_end;  // -1: runs to the end of the code-stream
  };
  status state = status::empty;
  bool open = false;
  bool all_tile_parts_read = false;  // TNsot reached, or no TLM record left
  int tparts_read = 0;
  int tparts_expected = 0;  // TNsot; 0 while unknown
  std::vector<tile_part> tile_parts;
  std::unique_ptr<jd_chain_queue> packet_headers;  // from PPM or PPT, when used
  std::unique_ptr<jd_plt_lengths> plt;             // with a seekable source only
  std::unique_ptr<jd_tile_hook> structure;
};

struct jd_codestream_state;

class j2k_codestream {
 public:
  j2k_codestream() = default;
  ~j2k_codestream();
  j2k_codestream(const j2k_codestream&) = delete;
  j2k_codestream& operator=(const j2k_codestream&) = delete;

  // Reads the main header up to the first tile-part (the source is not owned).
  void create(jd_compressed_source* source);
  bool exists() const { return state_ != nullptr; }
  // Frees everything; safe after a failure at any point, and when empty.
  void destroy();

  void set_fussy();
  bool is_fussy() const;
  int get_num_components() const;  // apparent components
  // comp_idx -1: the restricted region on the canvas; otherwise that apparent
  // component's region (after discarded levels).
  void get_dims(int comp_idx, jd_dims& dims) const;
  // max_components < 1 means all; max_layers <= 0 means all; region null
  // means the whole image.
  void apply_input_restrictions(int first_component, int max_components, int discard_levels,
                                int max_layers, const jd_dims* region);
  // Tile indices (first row, first column, rows, columns) meeting the region.
  void get_valid_tiles(jd_dims& indices) const;
  // Opens a tile: its first tile-part header is read (when the code-stream
  // has one) and its parameters are final.
  jd_tile_slot* open_tile(int row, int col);
  void close_tile(jd_tile_slot* tile);

  // Reads tile-part headers until `tile_idx` has one more tile-part (true),
  // or none is left (false).
  bool read_next_tile_part(int tile_idx);

  // Read access for the tile code and diagnostics.
  j2k_params* access_params() const;
  jd_source_reader* access_reader() const;
  jd_buffer_pool* access_pool() const;
  int get_tiles_across() const;
  int get_tiles_down() const;
  jd_tile_slot* access_tile(int tile_idx) const;
  // The canvas rectangle of a tile (grid cell intersected with the image).
  jd_dims get_tile_dims(int tile_idx) const;
  int get_profile() const;
  // A profile warning found by the tile code: given once per code-stream,
  // after which the profile reads 3.
  void report_profile_violation(const char* text);
  int get_max_layers() const;
  int get_discard_levels() const;
  int get_first_component() const;
  const std::vector<std::string>& get_comments() const;

 private:
  jd_codestream_state* state_ = nullptr;
};

}  // namespace kv

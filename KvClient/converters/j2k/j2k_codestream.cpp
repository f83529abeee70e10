/*
 * Opens a JPEG2000 code-stream from a compressed source and serves its tiles on demand. create
 * checks SOC and SIZ, derives canvas, component and tile geometry, enforces size and profile
 * limits, then reads the rest of the main header into the parameter tree while keeping PPM, TLM
 * and COM data apart. Tile-part headers are read lazily: read_next_tile_part either seeks to TLM
 * addresses or walks the stream through advance_to_next_sot and read_tile_part_header. Each
 * tile-part read records its data range, packed headers and PLT lengths in the tile's
 * jd_tile_slot. apply_input_restrictions must be called before any tile is opened; the component
 * range, resolution, layer cap and region it sets drive get_dims, get_valid_tiles and open_tile.
 */
#include "KvClient/converters/j2k/j2k_codestream.h"

#include <algorithm>
#include <ctime>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_buffer_pool.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_marker_reader.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_packed_headers.h"
#include "KvClient/converters/j2k/jd_param_tree.h"
#include "KvClient/converters/j2k/jd_source_reader.h"
#include "KvClient/converters/j2k/jd_tlm_table.h"

namespace kv {

namespace {

constexpr int kSotSegmentBytes = 12;      // marker, length and the 8-byte body
constexpr int kMinTilePartBytes = 14;     // SOT segment and SOD
// Upper bound for the discard_levels clamp in apply_input_restrictions.
constexpr int kMaxDiscardLevels = kMaxDwtLevels;

// Expects b > 0. For negative a, C++ division truncates toward zero, which is the ceiling. For
// example, ceil_div(-5, 2) = -(5 / 2) = -2 and ceil_div(5, 2) = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}
// floor(a/b) = -ceil(-a/b). For example, floor_div(-5, 2) = -ceil_div(5, 2) = -3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return -ceil_div(-a, b); }

// Per-component values copied from the SIZ parameters in create.
struct component_info {
  int sub_y = 1, sub_x = 1;
  int precision = 0;
  bool is_signed = false;
};

}  // namespace

// Holds everything a j2k_codestream knows. It owns the reader, marker reader and parameter tree,
// and releases the pool on destruction; the source is not deleted here.
struct jd_codestream_state {
  ~jd_codestream_state();

  jd_compressed_source* source = nullptr;
  // Taken from the source capabilities. Seeking is required for TLM and PLT use, and cached
  // sources reject PPM.
  bool seekable = false;
  bool cached = false;
  std::unique_ptr<jd_source_reader> reader;
  std::unique_ptr<jd_marker_reader> markers;
  siz_params* params = nullptr;  // root of the parameter tree
  jd_buffer_pool* pool = nullptr;

  // Canvas, vertical first.
  int origin[2] = {0, 0};
  // Extent measured from origin, not the canvas end coordinate.
  int size[2] = {0, 0};  // image height and width
  int tile_origin[2] = {0, 0};
  int tile_size[2] = {0, 0};
  int num_components = 0;
  // Replaced by Sprofile in create. profile_warning raises it to 3, which silences later profile
  // checks.
  int profile = 2;
  std::vector<component_info> components;

  int tiles_down = 0, tiles_across = 0;
  // Row-major: index = row * tiles_across + col.
  std::vector<jd_tile_slot> tiles;

  // Restrictions.
  int first_component = 0;
  int apparent_components = 0;
  int discard_levels = 0;
  // 0xFFFF stands for no layer limit.
  int max_layers = 0xFFFF;
  // Absolute coordinates on the high-resolution canvas, as y, x, height, width.
  jd_dims region;

  bool fussy = false;
  bool resilient = false;
  // Set by the first open_tile call; after that apply_input_restrictions refuses to run.
  bool tiles_accessed = false;
  int open_tiles = 0;

  // Collects every main-header PPM segment; each tile-part takes its share in stream order.
  std::unique_ptr<jd_packed_headers> ppm;
  // Kept only for seekable sources, and only when no PPM is present.
  std::unique_ptr<jd_tlm_table> tlm;
  std::vector<std::string> comments;

  // Sequential reading of tile-part headers.
  bool sot_pending = false;            // the marker reader holds an SOT segment
  std::int64_t sot_pos = 0;            // position of that SOT marker
  std::int64_t next_sot_pos = -1;      // end of the last tile-part read (-1: none / unknown)
  bool sequence_ended = false;         // no further tile-part in stream order

  std::clock_t created = 0;

  void read_main_header();
  void profile_warning(const char* text);
  int read_tile_part_header(bool after_skip);
  bool advance_to_next_sot(bool after_skip);
  void skip_tile_part(int tile_idx);
  bool tile_meets_region(int tile_idx) const;
  jd_dims tile_dims(int tile_idx) const;
};

jd_codestream_state::~jd_codestream_state() {
  // Tiles first: their queues give buffers back to the pool.
  tiles.clear();
  delete params;
  params = nullptr;
  markers.reset();
  reader.reset();
  if (pool) pool->release();
  pool = nullptr;
}

// Each caller tests for profile 0 or 1 (or report_profile_violation tests for at most 2), and this
// sets 3, so at most one warning is raised per code-stream.
void jd_codestream_state::profile_warning(const char* text) {
  jd_raise_warning(std::string("Profile violation detected (code-stream is technically "
                               "illegal).  ") +
                   text);
  // No further profile warnings: the code-stream reads 3, the parameter
  // classes (which warn only for profile 0) see the unrestricted profile.
  profile = 3;
  if (params) params->set("Sprofile", 0, 0, 2);
}

// ---------------------------------------------------------------------------
// Creation

j2k_codestream::~j2k_codestream() { destroy(); }

// Deleting null is a no-op, so destroy can run more than once.
void j2k_codestream::destroy() {
  delete state_;
  state_ = nullptr;
}

// Discards any earlier state, then reads SOC and SIZ, derives geometry, reads the remaining main
// header and resets all restrictions. The reader is left positioned just after the first SOT
// segment.
void j2k_codestream::create(jd_compressed_source* source) {
  destroy();
  state_ = new jd_codestream_state;
  jd_codestream_state& s = *state_;
  s.source = source;
  const int caps = source->get_capabilities();
  s.seekable = (caps & jd_compressed_source::kSeekable) != 0;
  s.cached = (caps & jd_compressed_source::kCached) != 0;
  s.reader = std::make_unique<jd_source_reader>(source);
  s.markers = std::make_unique<jd_marker_reader>(s.reader.get());

  // The first marker must be SOC, and the second must be a SIZ segment that the root parameters
  // accept with tile index -1.
  if (!s.markers->read() || s.markers->get_code() != kMarkerSOC)
    jd_raise_error("Code-stream must start with an SOC marker!");
  s.params = new siz_params;
  if (!s.markers->read() ||
      !s.params->translate_marker_segment(s.markers->get_code(), s.markers->get_length(),
                                          s.markers->get_bytes(), -1, 0))
    jd_raise_error(
        "Code-stream must contain a valid SIZ marker segment, immediately after the SOC marker!");
  // SIZ values are finalized before they are read back below.
  s.params->finalize();

  j2k_params& siz = *s.params;
  int canvas[2];
  siz.get("Sprofile", 0, 0, s.profile);
  siz.get("Scomponents", 0, 0, s.num_components);
  for (int d = 0; d < 2; ++d) {
    siz.get("Ssize", 0, d, canvas[d]);
    siz.get("Sorigin", 0, d, s.origin[d]);
    siz.get("Stiles", 0, d, s.tile_size[d]);
    // Preset so that, if the get leaves it untouched, the tile origin equals the image origin.
    s.tile_origin[d] = s.origin[d];
    siz.get("Stile_origin", 0, d, s.tile_origin[d]);
  }
  std::int64_t extent[2];
  for (int d = 0; d < 2; ++d) {
    // For example, Ssize 1000 and Sorigin 200 give an extent of 800.
    extent[d] = std::int64_t{canvas[d]} - s.origin[d];
    // The tile origin may not lie past the image origin, and the first tile must reach past it.
    // Origin 200 with tile origin 0 and size 128 fails, since 200 >= 128.
    if (extent[d] <= 0 || s.tile_size[d] <= 0 || s.tile_origin[d] > s.origin[d] ||
        s.origin[d] >= std::int64_t{s.tile_origin[d]} + s.tile_size[d])
      jd_raise_error(
          "Illegal canvas coordinates: the first tile is required to have a non-empty "
          "intersection with the image on the high resolution grid.");
  }
  // The checks use 64-bit extents so that the product cannot overflow.
  if (extent[0] > kMaxImageSide || extent[1] > kMaxImageSide ||
      extent[0] * extent[1] > kMaxImageSamples)
    jd_raise_error(
        "Image dimensions exceed the limits of this decoder (at most 16384 x 16384 samples and "
        "64 megapixels).");
  s.size[0] = static_cast<int>(extent[0]);
  s.size[1] = static_cast<int>(extent[1]);

  // Every component must have precision, signedness and both sampling factors, or creation fails.
  s.components.resize(static_cast<size_t>(s.num_components));
  for (int c = 0; c < s.num_components; ++c) {
    component_info& ci = s.components[static_cast<size_t>(c)];
    if (!siz.get("Sprecision", c, 0, ci.precision))
      jd_raise_error(
          "No information available concerning component sample bit-depths (i.e., sample "
          "precision).");
    if (!siz.get("Ssigned", c, 0, ci.is_signed))
      jd_raise_error("No information available regarding whether components are signed or unsigned.");
    if (!siz.get("Ssampling", c, 0, ci.sub_y) || !siz.get("Ssampling", c, 1, ci.sub_x))
      jd_raise_error("No information available concerning component sub-sampling factors.");
  }

  std::int64_t grid[2];
  for (int d = 0; d < 2; ++d)
    grid[d] = ceil_div(std::int64_t{s.origin[d]} + extent[d] - s.tile_origin[d], s.tile_size[d]);
  if (grid[0] * grid[1] > kMaxTiles)
    jd_raise_error(
        "Maximum number of allowable tiles is 65535 for any JPEG2000 code-stream.  You have "
        "managed to exceed this number!!");
  if (grid[0] * grid[1] * s.num_components > kMaxTileComponents)
    jd_raise_error(
        "Too many tile-components for this decoder: tiles times image components may not exceed "
        "131072.");
  s.tiles_down = static_cast<int>(grid[0]);
  s.tiles_across = static_cast<int>(grid[1]);
  s.tiles.resize(static_cast<size_t>(grid[0] * grid[1]));

  // The else-if chain warns about only the first failed rule; profile_warning then sets profile 3
  // anyway.
  const bool multiple_tiles = grid[0] * grid[1] > 1;
  if (s.profile == 0) {
    bool subsampling_ok = true;
    for (const component_info& ci : s.components)
      for (int f : {ci.sub_y, ci.sub_x}) subsampling_ok = subsampling_ok && (f == 1 || f == 2 || f == 4);
    if (multiple_tiles && (s.tile_size[0] != 128 || s.tile_size[1] != 128))
      s.profile_warning(
          "Profile-0 code-streams must either be untiled or else the tile dimensions must be "
          "exactly 128x128.  Try setting \"Sprofile\" to 1 or 2 or avoid using tiles.");
    else if (s.origin[0] || s.origin[1] || s.tile_origin[0] || s.tile_origin[1])
      s.profile_warning(
          "Profile-0 code-streams must have image and tiling origins (anchor points) set to "
          "zero.  Try setting \"Sprofile\" to 1 or 2.");
    else if (!subsampling_ok)
      s.profile_warning(
          "Component sub-sampling factors for Profile-0 code-streams are restricted to the values "
          "1, 2 and 4.  Try setting \"Sprofile\" to 1 or 2.");
  } else if (s.profile == 1 && multiple_tiles) {
    if (s.tile_size[0] != s.tile_size[1]) {
      s.profile_warning(
          "Profile-1 code-streams must either be untiled or else the horizontal and vertical "
          "tile dimensions must be identical (square tiles on the hi-res canvas).  You might "
          "like to set \"Sprofile\" to 2 or avoid using tiles.");
    } else {
      // sub * 1024 < tile_size means the tile projected onto the component exceeds 1024. For
      // example, tile 4096 with sub 2 projects to 2048 and warns; the break stops after the first
      // such component.
      for (const component_info& ci : s.components)
        if (std::int64_t{ci.sub_y} * 1024 < s.tile_size[0] ||
            std::int64_t{ci.sub_x} * 1024 < s.tile_size[1]) {
          s.profile_warning(
              "If a Profile-1 code-stream is tiled (has multiple tiles), the width and height of "
              "its tiles, projected onto any given image component, may not exceed 1024.  You "
              "might like to set \"Sprofile\" to 2 or avoid using tiles.");
          break;
        }
    }
  }

  // Main-header parameter objects; a tile's own objects are made when its
  // first tile-part header arrives or when it is opened.
  jd_add_main_params(s.params, s.num_components);
  s.pool = jd_buffer_pool::create();

  s.read_main_header();

  // Restrictions start at the whole image: all components, full resolution, no layer cap.
  s.first_component = 0;
  s.apparent_components = s.num_components;
  s.discard_levels = 0;
  s.max_layers = 0xFFFF;
  s.region = {s.origin[0], s.origin[1], s.size[0], s.size[1]};
  s.created = std::clock();
}

// Consumes marker segments up to the first SOT or the end of the source, then finalizes the
// main-header parameters.
void jd_codestream_state::read_main_header() {
  bool have_ppm = false;
  while (true) {
    if (!markers->read()) {
      // An exhausted source here means a code-stream with no tile-parts; later walks find
      // sequence_ended set.
      if (reader->is_exhausted()) {
        sequence_ended = true;
        break;
      }
      jd_raise_error("Main code-stream header appears corrupt!");
    }
    const std::uint16_t code = markers->get_code();
    const int len = markers->get_length();
    const std::uint8_t* bytes = markers->get_bytes();
    if (code == kMarkerSOT) {
      sot_pending = true;
      // The marker reader has already consumed the whole SOT segment, so 12 bytes back is the
      // marker itself. For example, position 1012 gives sot_pos 1000.
      sot_pos = reader->get_pos() - kSotSegmentBytes;
      break;
    }
    if (code == kMarkerPPM) {
      if (cached)
        jd_raise_error(
            "You cannot use PPM or PPT marker segments (packed packet headers) with cached "
            "compressed data sources.");
      if (profile == 0)
        profile_warning(
            "PPM marker segments may not appear within a Profile-0 code-stream.  You should set "
            "\"Sprofile\" to 1 or 2.");
      if (!ppm) ppm = std::make_unique<jd_packed_headers>(true);
      ppm->add_segment(bytes, len);
      have_ppm = true;
    } else if (code == kMarkerTLM) {
      // TLM addresses are only useful with seeking, so non-seekable sources ignore the segment.
      if (seekable) {
        if (!tlm) tlm = std::make_unique<jd_tlm_table>();
        tlm->add_segment(bytes, len);
      }
    } else if (code == kMarkerCOM) {
      // Only segments whose first two bytes are 0x0001 are stored as text, with any trailing NUL
      // dropped.
      if (len > 2 && bytes[0] == 0x00 && bytes[1] == 0x01) {
        std::string text(reinterpret_cast<const char*>(bytes + 2), static_cast<size_t>(len - 2));
        if (!text.empty() && text.back() == '\0') text.pop_back();
        comments.push_back(std::move(text));
      }
    } else {
      // All other segments go to the parameter tree as main-header data (tile -1).
      params->translate_marker_segment(code, len, bytes, -1, 0);
    }
  }
  if (tlm) {
    // Packed headers are handed out in stream order, so with PPM the
    // tile-parts are read in stream order and the TLM pointers stay unused.
    if (have_ppm || !sot_pending)
      tlm.reset();
    else
      tlm->translate(static_cast<int>(tiles.size()), sot_pos);
  }
  params->finalize_all(-1);
}

// ---------------------------------------------------------------------------
// Tile-part headers

bool jd_codestream_state::advance_to_next_sot(bool after_skip) {
  // An SOT already read (by read_main_header or an earlier call) is used as it is.
  if (sot_pending) return true;
  // next_sot_pos is -1 before any tile-part is read, or after one whose Psot was 0 (running to the
  // end), so there is no next tile-part to find.
  if (sequence_ended || next_sot_pos < 0) {
    sequence_ended = true;
    return false;
  }
  // Removes the limit set for the previous tile-part's packet data, so the reader can move past
  // it.
  reader->clear_limit();
  if (seekable) {
    reader->seek(next_sot_pos);
  } else {
    // Without seeking, the reader can only go forward. A negative gap means it has already passed
    // the next SOT.
    const std::int64_t gap = next_sot_pos - reader->get_pos();
    if (gap < 0 || reader->skip(gap) != gap) {
      sequence_ended = true;
      return false;
    }
  }
  std::uint16_t found = 0;
  if (markers->read()) {
    found = markers->get_code();
  } else {
    // A terminal EOC, or the end of the source, ends the sequence.
    sequence_ended = true;
    if (reader->is_exhausted()) return false;
    // Two raw bytes are read only to name the offending marker in the error below.
    std::uint8_t b0 = 0, b1 = 0;
    if (reader->get(b0) && reader->get(b1)) found = static_cast<std::uint16_t>((b0 << 8) | b1);
  }
  if (found != kMarkerSOT) {
    sequence_ended = true;
    // after_skip means the position came from the Psot of a passed-over tile-part, so that length
    // is blamed.
    if (after_skip) jd_raise_error("Corrupt SOT length field used to seek over a discarded tile-part.");
    jd_error_report e;
    e << "Invalid marker code found in code-stream!\n\tExpected SOT marker and got "
      << jd_marker_code{found} << ".";
    e.close();
  }
  sot_pending = true;
  sot_pos = reader->get_pos() - kSotSegmentBytes;
  return true;
}

// Parses the pending SOT segment and the tile-part header behind it. Returns
// the tile index, or -1 when the tile-part was passed over.
int jd_codestream_state::read_tile_part_header(bool after_skip) {
  const std::uint8_t* b = markers->get_bytes();
  // SOT body: 2-byte tile index, 4-byte length (Psot), tile-part index, tile-part count. For
  // example, 00 03 00 00 10 00 01 02 is tile 3, 4096 bytes, part 1 of 2.
  const int tile_idx = (b[0] << 8) | b[1];
  // The first byte is widened to 64 bits so the 24-bit shift cannot overflow int.
  const std::int64_t psot =
      (std::int64_t{b[2]} << 24) | (b[3] << 16) | (b[4] << 8) | std::int64_t{b[5]};
  const int tpart = b[6];
  const int num_tparts = b[7];
  // The buffered SOT is consumed here, so advance_to_next_sot must fetch the next one.
  sot_pending = false;
  if (tile_idx >= static_cast<int>(tiles.size()))
    jd_raise_error("Illegal tile index, " + std::to_string(tile_idx) +
                   ", found in SOT marker segment: the code-stream has only " +
                   std::to_string(tiles.size()) + " tiles.");
  // Psot 0 means the tile-part runs to the end of the code-stream. Otherwise it must cover at
  // least the SOT segment and SOD.
  if (psot != 0 && psot < kMinTilePartBytes)
    jd_raise_error("Illegal tile-part length, " + std::to_string(psot) +
                   ", found in SOT marker segment.");
  // For example, sot_pos 1000 with Psot 4096 ends at 5096. With Psot 0 the end is -1, so the next
  // advance_to_next_sot returns false.
  const std::int64_t tpart_end = psot ? sot_pos + psot : -1;
  next_sot_pos = tpart_end;
  if (psot == 0) sequence_ended = false;

  jd_tile_slot& slot = tiles[static_cast<size_t>(tile_idx)];
  // Tiles already closed or complete are passed over. next_sot_pos is already set, so the stream
  // walk can continue past them.
  if (slot.state == jd_tile_slot::status::discarded || slot.all_tile_parts_read) {
    skip_tile_part(tile_idx);
    return -1;
  }
  // Tile-parts of one tile must arrive as 0, 1, 2, and so on.
  if (tpart != slot.tparts_read)
    jd_raise_error("Missing or out-of-sequence tile-parts for tile number " +
                   std::to_string(tile_idx) + " in code-stream!");
  // A count of 0 means unknown. Non-zero counts from different SOT segments must agree.
  if (num_tparts != 0) {
    if (slot.tparts_expected != 0 && slot.tparts_expected != num_tparts)
      jd_raise_error("The number of tile-parts for tile number " + std::to_string(tile_idx) +
                     " is identified by different non-zero values in different SOT markers for "
                     "the tile!");
    slot.tparts_expected = num_tparts;
  }
  // Tile parameter objects must exist before tile-part header segments are translated into them.
  jd_add_tile_params(params, tile_idx, num_components);

  // Holds only this tile-part's PPT segments; they are handed to the tile before it goes out of
  // scope.
  jd_packed_headers ppt(false);
  bool have_ppt = false;
  int plt_in_header = 0;
  while (true) {
    if (!markers->read()) {
      // A source ending inside the header stops without SOD; the recorded range then holds no
      // data.
      if (reader->is_exhausted()) break;  // truncated: the tile-part holds no data
      jd_raise_error(
          "Found non-marker code while looking for SOD marker to terminate a tile-part header.  "
          "Chances are that a marker segment length field is incorrect!");
    }
    const std::uint16_t code = markers->get_code();
    if (code == kMarkerSOD) break;
    const int len = markers->get_length();
    const std::uint8_t* bytes = markers->get_bytes();
    if (code == kMarkerPPT) {
      if (profile == 0)
        profile_warning(
            "PPT marker segments may not appear within a Profile-0 code-stream.  You should set "
            "\"Sprofile\" to 1 or 2.");
      ppt.add_segment(bytes, len);
      have_ppt = true;
    } else if (code == kMarkerPLT) {
      // plt_in_header numbers the PLT segments within this header. The layer count comes from the
      // tile's COD.
      if (seekable) {
        if (!slot.plt) slot.plt = std::make_unique<jd_plt_lengths>(pool);
        int layers = 0;
        params->access_cluster("COD")->access_relation(tile_idx, -1)->get("Clayers", 0, 0, layers);
        slot.plt->add_segment(bytes, len, plt_in_header++, layers);
      }
    } else {
      params->translate_marker_segment(code, len, bytes, tile_idx, tpart);
    }
  }
  // The position just after SOD, where packet data starts.
  const std::int64_t data_start = reader->get_pos();
  // For example, sot_pos 1000 with Psot 20 ends at 1020. A header reaching 1030 is rejected.
  if (tpart_end >= 0 && tpart_end < data_start)
    jd_raise_error("Tile-part length in the SOT marker segment of tile " +
                   std::to_string(tile_idx) + " is smaller than its header.");
  // A code-stream may use PPM or PPT, not both.
  if (have_ppt && ppm) jd_raise_error("Use of both PPM and PPT marker segments is illegal!");
  if (have_ppt || ppm) {
    if (!slot.packet_headers) slot.packet_headers = std::make_unique<jd_chain_queue>(pool);
    if (have_ppt)
      ppt.transfer_tpart(*slot.packet_headers);
    else
      ppm->transfer_tpart(*slot.packet_headers);
  }
  if (slot.plt) {
    // Precinct lengths serve as addresses only while all packets of a
    // precinct follow one another: layer may not be an outer loop, and no
    // progression changes.
    int layers = 1, order = 0;
    j2k_params* cod = params->access_cluster("COD")->access_relation(tile_idx, -1);
    cod->get("Clayers", 0, 0, layers);
    cod->get("Corder", 0, 0, order);
    int dummy = 0;
    j2k_params* poc = params->access_cluster("POC");
    bool has_poc = poc->access_relation(-1, -1)->get("Porder", 0, 0, dummy, false);
    for (j2k_params* p = poc->access_relation(tile_idx, -1); p && !has_poc; p = p->next_instance())
      has_poc = p->get("Porder", 0, 0, dummy, false);
    // PLT lengths are discarded when there is more than one layer with Corder 0 or 1, or when any
    // POC exists in the main or tile header.
    if ((layers > 1 && (order == 0 || order == 1)) || has_poc) slot.plt->drop();
    // Passes the data range; a length of -1 marks a tile-part running to the end of the stream.
    slot.plt->start_tile_part(data_start, tpart_end >= 0 ? tpart_end - data_start : -1);
  }
  // Tile parameters are finalized once, after the first tile-part header; later tile-parts only
  // add to them.
  if (slot.tparts_read == 0) params->finalize_all(tile_idx);
  slot.tile_parts.push_back({data_start, tpart_end});
  ++slot.tparts_read;
  // Without a non-zero count, completion is only learned when read_next_tile_part finds no further
  // tile-part.
  if (slot.tparts_expected != 0 && slot.tparts_read >= slot.tparts_expected)
    slot.all_tile_parts_read = true;
  if (slot.state == jd_tile_slot::status::empty) slot.state = jd_tile_slot::status::live;
  // Packet data is read up to the end of the tile-part.
  if (tpart_end >= 0) reader->set_limit(tpart_end);
  return tile_idx;
}

// Keeps PPM in step when a tile-part is passed over: its share is moved into a local queue that is
// then destroyed.
void jd_codestream_state::skip_tile_part(int tile_idx) {
  // Packed headers are consumed in stream order: a passed-over tile-part
  // still takes its share.
  if (ppm) {
    jd_chain_queue discard(pool);
    ppm->transfer_tpart(discard);
  }
}

// Returns true when a tile-part of tile_idx was read. In stream order, tile-parts of other tiles
// met on the way are recorded in their own slots.
bool j2k_codestream::read_next_tile_part(int tile_idx) {
  jd_codestream_state& s = *state_;
  if (tile_idx < 0 || tile_idx >= static_cast<int>(s.tiles.size())) return false;
  jd_tile_slot& slot = s.tiles[static_cast<size_t>(tile_idx)];
  if (slot.all_tile_parts_read) return false;
  // With TLM, each tile's next recorded address is used directly. A missing record means the tile
  // has no more tile-parts.
  if (s.tlm) {
    std::int64_t address;
    if (!s.tlm->take_record(tile_idx, address)) {
      slot.all_tile_parts_read = true;
      return false;
    }
    s.reader->clear_limit();
    s.reader->seek(address);
    // A pending SOT from the stream walk is abandoned, because the seek moves away from it.
    s.sot_pending = false;
    if (!s.markers->read() || s.markers->get_code() != kMarkerSOT) {
      jd_error_report e;
      e << "Invalid marker code found in code-stream!\n\tExpected SOT marker and got "
        << jd_marker_code{s.markers->get_code()} << ".";
      e.close();
    }
    s.sot_pos = address;
    const int found = ((s.markers->get_bytes()[0] << 8) | s.markers->get_bytes()[1]);
    // The tile index in the SOT found must match the one requested.
    if (found != tile_idx)
      jd_raise_error(
          "Tile-part pointer information in TLM marker segments does not agree with the SOT "
          "marker segment found at that address.");
    return s.read_tile_part_header(false) == tile_idx;
  }
  bool after_skip = false;
  while (s.advance_to_next_sot(after_skip)) {
    const int t = s.read_tile_part_header(after_skip);
    if (t == tile_idx) return true;
    // The next seek comes from a passed-over tile-part's Psot; this only changes the error message
    // if it fails.
    after_skip = t < 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Restrictions and queries

void j2k_codestream::set_fussy() {
  // Fussy and resilient exclude each other.
  state_->resilient = false;
  state_->fussy = true;
}

bool j2k_codestream::is_fussy() const { return state_->fussy; }

int j2k_codestream::get_num_components() const { return state_->apparent_components; }

// A negative comp_idx returns the region on the canvas. Otherwise both region edges are divided by
// sub << discard_levels and rounded up. For example, y 3..10 with sub 2 and discard 1 gives factor
// 4, start 1, end 3, height 2.
void j2k_codestream::get_dims(int comp_idx, jd_dims& dims) const {
  const jd_codestream_state& s = *state_;
  if (comp_idx < 0) {
    dims = s.region;
    return;
  }
  // Components past the apparent range give empty dimensions.
  if (comp_idx >= s.apparent_components) {
    dims = {};
    return;
  }
  // Apparent component indices start at first_component.
  const component_info& ci = s.components[static_cast<size_t>(s.first_component + comp_idx)];
  const std::int64_t f[2] = {std::int64_t{ci.sub_y} << s.discard_levels,
                             std::int64_t{ci.sub_x} << s.discard_levels};
  const std::int64_t start[2] = {s.region.y, s.region.x};
  const std::int64_t end[2] = {std::int64_t{s.region.y} + s.region.height,
                               std::int64_t{s.region.x} + s.region.width};
  std::int64_t a[2], e[2];
  for (int d = 0; d < 2; ++d) {
    a[d] = ceil_div(start[d], f[d]);
    e[d] = ceil_div(end[d], f[d]);
  }
  dims = {static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(e[0] - a[0]),
          static_cast<int>(e[1] - a[1])};
}

void j2k_codestream::apply_input_restrictions(int first_component, int max_components,
                                              int discard_levels, int max_layers,
                                              const jd_dims* region) {
  jd_codestream_state& s = *state_;
  // Once any tile has been opened, restrictions are refused; the message depends on whether tiles
  // are still open.
  if (s.tiles_accessed) {
    if (s.open_tiles > 0)
      jd_raise_error(
          "You may apply restrictions to the resolution or number of image components only after "
          "closing all open tiles.");
    jd_raise_error(
        "You may not apply restrictions to the resolution or number of image components after "
        "the first tile access, unless the codestream object is set up to be persistent.");
  }
  if (first_component < 0 || first_component >= s.num_components)
    jd_raise_error(
        "The range of apparent image components supplied to "
        "`j2k_codestream::apply_input_restrictions' is empty or illegal!");
  s.first_component = first_component;
  s.apparent_components = s.num_components - first_component;
  // A max_components below 1 means no cap beyond the components that remain.
  if (max_components >= 1) s.apparent_components = std::min(s.apparent_components, max_components);
  // Beyond the deepest possible transform nothing more can be discarded.
  s.discard_levels = std::clamp(discard_levels, 0, kMaxDiscardLevels);
  // A max_layers of 0 or less means no cap (0xFFFF).
  s.max_layers = max_layers <= 0 ? 0xFFFF : max_layers;
  // Each call restarts from the whole image, so regions from earlier calls are not combined. A
  // region outside the image yields zero height or width.
  s.region = {s.origin[0], s.origin[1], s.size[0], s.size[1]};
  if (region) {
    const std::int64_t y0 = std::max<std::int64_t>(s.region.y, region->y);
    const std::int64_t x0 = std::max<std::int64_t>(s.region.x, region->x);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{s.region.y} + s.region.height,
                                                   std::int64_t{region->y} + region->height);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{s.region.x} + s.region.width,
                                                   std::int64_t{region->x} + region->width);
    s.region = {static_cast<int>(y0), static_cast<int>(x0),
                static_cast<int>(std::max<std::int64_t>(0, y1 - y0)),
                static_cast<int>(std::max<std::int64_t>(0, x1 - x0))};
  }
}

// Fills in the first tile row and column and the tile counts that cover the region. For example, y
// 100..300 with tile origin 0 and size 128 gives first row 0 and count ceil(300 / 128) - 0 = 3.
// floor_div makes the count include a partly covered first tile.
void j2k_codestream::get_valid_tiles(jd_dims& indices) const {
  const jd_codestream_state& s = *state_;
  if (s.region.height <= 0 || s.region.width <= 0) {
    indices = {};
    return;
  }
  const std::int64_t start[2] = {s.region.y, s.region.x};
  const std::int64_t size[2] = {s.region.height, s.region.width};
  std::int64_t first[2], count[2];
  for (int d = 0; d < 2; ++d) {
    first[d] = floor_div(start[d] - s.tile_origin[d], s.tile_size[d]);
    count[d] = ceil_div(start[d] + size[d] - s.tile_origin[d], s.tile_size[d]) - first[d];
  }
  indices = {static_cast<int>(first[0]), static_cast<int>(first[1]), static_cast<int>(count[0]),
             static_cast<int>(count[1])};
}

// Converts a row-major index to its tile cell and clips it to the image. For example, with origin
// 200, tile origin 0 and size 256, tile row 0 spans 200..256.
jd_dims jd_codestream_state::tile_dims(int tile_idx) const {
  const int row = tile_idx / tiles_across, col = tile_idx % tiles_across;
  const std::int64_t cell[2] = {std::int64_t{tile_origin[0]} + std::int64_t{row} * tile_size[0],
                                std::int64_t{tile_origin[1]} + std::int64_t{col} * tile_size[1]};
  std::int64_t a[2], e[2];
  const std::int64_t img_end[2] = {std::int64_t{origin[0]} + size[0],
                                   std::int64_t{origin[1]} + size[1]};
  for (int d = 0; d < 2; ++d) {
    a[d] = std::max<std::int64_t>(cell[d], origin[d]);
    e[d] = std::min<std::int64_t>(cell[d] + tile_size[d], img_end[d]);
  }
  return {static_cast<int>(a[0]), static_cast<int>(a[1]),
          static_cast<int>(std::max<std::int64_t>(0, e[0] - a[0])),
          static_cast<int>(std::max<std::int64_t>(0, e[1] - a[1]))};
}

// True when the tile and the region share at least one canvas sample.
bool jd_codestream_state::tile_meets_region(int tile_idx) const {
  const jd_dims t = tile_dims(tile_idx);
  const std::int64_t y0 = std::max(t.y, region.y), x0 = std::max(t.x, region.x);
  const std::int64_t y1 = std::min(std::int64_t{t.y} + t.height, std::int64_t{region.y} + region.height);
  const std::int64_t x1 = std::min(std::int64_t{t.x} + t.width, std::int64_t{region.x} + region.width);
  return y1 > y0 && x1 > x0;
}

// ---------------------------------------------------------------------------
// Tiles

jd_tile_slot* j2k_codestream::open_tile(int row, int col) {
  jd_codestream_state& s = *state_;
  // Set before any check, so even a failed call blocks later restrictions.
  s.tiles_accessed = true;
  if (row < 0 || col < 0 || row >= s.tiles_down || col >= s.tiles_across)
    jd_raise_error("Attempting to access a tile which has already been discarded or closed!");
  const int idx = row * s.tiles_across + col;
  jd_tile_slot& slot = s.tiles[static_cast<size_t>(idx)];
  if (slot.state == jd_tile_slot::status::discarded)
    jd_raise_error("Attempting to access a tile which has already been discarded or closed!");
  if (slot.open) jd_raise_error("You must close a tile before you can re-open it.");
  // A tile outside the region is marked discarded and its queued data freed, so it can never be
  // opened.
  if (!s.tile_meets_region(idx)) {
    slot.state = jd_tile_slot::status::discarded;
    slot.packet_headers.reset();
    slot.plt.reset();
    jd_raise_error("Attempting to access a tile which has already been discarded or closed!");
  }
  // The first open reads the tile's first tile-part. If none exists, the tile's parameters are
  // made here and finalized from the main-header values.
  if (slot.tparts_read == 0) {
    read_next_tile_part(idx);
    // A tile without any tile-part still has its parameters from the main header.
    jd_add_tile_params(s.params, idx, s.num_components);
    if (slot.tparts_read == 0) s.params->finalize_all(idx);
    slot.state = jd_tile_slot::status::live;
  }
  slot.open = true;
  ++s.open_tiles;
  return &slot;
}

// Null or already-closed tiles are ignored. A closed tile becomes discarded, so it cannot be
// opened again.
void j2k_codestream::close_tile(jd_tile_slot* tile) {
  jd_codestream_state& s = *state_;
  if (!tile || !tile->open) return;
  tile->open = false;
  --s.open_tiles;
  tile->state = jd_tile_slot::status::discarded;
  tile->structure.reset();
  tile->packet_headers.reset();
  tile->plt.reset();
}

// ---------------------------------------------------------------------------
// Accessors

j2k_params* j2k_codestream::access_params() const { return state_->params; }
jd_source_reader* j2k_codestream::access_reader() const { return state_->reader.get(); }
jd_buffer_pool* j2k_codestream::access_pool() const { return state_->pool; }
int j2k_codestream::get_tiles_across() const { return state_->tiles_across; }
int j2k_codestream::get_tiles_down() const { return state_->tiles_down; }
// An out-of-range index gives nullptr.
jd_tile_slot* j2k_codestream::access_tile(int tile_idx) const {
  if (tile_idx < 0 || tile_idx >= static_cast<int>(state_->tiles.size())) return nullptr;
  return &state_->tiles[static_cast<size_t>(tile_idx)];
}
jd_dims j2k_codestream::get_tile_dims(int tile_idx) const { return state_->tile_dims(tile_idx); }
int j2k_codestream::get_profile() const { return state_->profile; }
// A profile above 2, including the 3 set by an earlier warning, reports nothing.
void j2k_codestream::report_profile_violation(const char* text) {
  if (state_->profile > 2) return;
  state_->profile_warning(text);
}
// 0xFFFF means no layer limit was requested.
int j2k_codestream::get_max_layers() const { return state_->max_layers; }
int j2k_codestream::get_discard_levels() const { return state_->discard_levels; }
int j2k_codestream::get_first_component() const { return state_->first_component; }
const std::vector<std::string>& j2k_codestream::get_comments() const { return state_->comments; }

}  // namespace kv

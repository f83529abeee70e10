// SIZ: canvas, tiles and components.
#include <cstdint>
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

// Each factor takes one byte in the marker, hence 1 to 255; the factor searches in finalize also
// stop here.
constexpr int kMaxSubsampling = 255;
// High bytes of Rsiz that name an IMF profile: 2K, 4K, 8K, then their reversible forms.
constexpr int kRsizFirstImf = 0x04;
constexpr int kRsizLastImf = 0x09;

// Two-valued attributes keep the vertical value (y, height) in field 0 and the horizontal one in
// field 1 throughout this file.
const std::vector<j2k_attribute_def>& siz_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("Sprofile", "Restricted profile: 0, 1 or 2 (unrestricted).", "I", 0),
      make_attribute_def("Ssize", "Canvas size {height,width}.", "II", 0),
      make_attribute_def("Sorigin", "Image origin on the canvas {y,x}.", "II", 0),
      make_attribute_def("Stiles", "Tile size {height,width}.", "II", 0),
      make_attribute_def("Stile_origin", "Tile origin on the canvas {y,x}.", "II", 0),
      make_attribute_def("Scomponents", "Number of image components.", "I", 0),
      make_attribute_def("Ssigned", "Per component: signed samples.", "B",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
      make_attribute_def("Sprecision", "Per component: bits per sample.", "I",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
      make_attribute_def("Ssampling", "Per component: sub-sampling factors {y,x}.", "II",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
      make_attribute_def("Sdims", "Per component: dimensions {height,width}.", "II",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
  };
  return v;
}

// Rounds a/b toward positive infinity for b > 0 and either sign of a: ceil_div(7, 2) is 4, and
// ceil_div(-3, 2) is -(3/2) = -1.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}


const char* const kOpener = "Problem trying to finalize SIZ information. ";
const char* const kOpeners = "Problems trying to finalize SIZ information. ";
const char* const kAvailable = " Available information is as follows:\n\n";

}  // namespace

siz_params::siz_params() : j2k_params("SIZ", false, false, false, &siz_vocabulary()) {}

// Joins opener and text, optionally appends a dump of this object's attributes, then raises the
// whole message as an error.
void siz_params::finalize_error(const char* opener, const std::string& text, bool dump) {
  std::string msg = std::string(opener) + text;
  if (dump) textualize_own_attributes(msg, false);
  jd_raise_error(msg);
}

bool siz_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  // Only the main header's first tile-part carries SIZ, so tile objects (tile_idx() >= 0) decline
  // it.
  if (code != kMarkerSIZ || tpart_idx != 0 || tile_idx() >= 0) return false;
  const std::string prefix = "Malformed SIZ marker segment encountered. ";
  try {
    jd_segment_in in(bytes, num_bytes);
    // Outside the IMF range, Rsiz 0 means unrestricted and maps to profile 2, while Rsiz 1 and 2
    // map to profiles 0 and 1.
    const int rsiz = in.u16();
    // The IMF profiles (0x04 to 0x09 in the high byte, their levels in the low one)
    // restrict Part 1 streams without adding to them: read as unrestricted.
    const int imf = rsiz >> 8;
    if (imf >= kRsizFirstImf && imf <= kRsizLastImf) {
      set("Sprofile", 0, 0, 2);
    } else {
      if (rsiz > 2) jd_raise_error("Non-Part1 SIZ marker segment encountered!");
      set("Sprofile", 0, 0, rsiz == 0 ? 2 : rsiz - 1);
    }
    // The eight 32-bit fields come as Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz, each
    // pair horizontal first, so v[2*i] goes to field 1 and v[2*i+1] to field 0.
    std::uint32_t v[8];
    for (auto& x : v) {
      x = in.u32();
      // Canvas coordinates are signed 32-bit values everywhere in the decoder.
      if (x > static_cast<std::uint32_t>(INT32_MAX))
        jd_raise_error(prefix + "Canvas coordinates beyond 2^31-1 are not supported.");
    }
    const char* names[4] = {"Ssize", "Sorigin", "Stiles", "Stile_origin"};
    for (int i = 0; i < 4; ++i) {
      set(names[i], 0, 1, static_cast<int>(v[2 * i]));
      set(names[i], 0, 0, static_cast<int>(v[2 * i + 1]));
    }
    const int comps = in.u16();
    // The count is bounded before any per-component records are created.
    if (comps < 1 || comps > kMaxComponents)
      jd_raise_error(prefix + "Illegal number of image components, " + std::to_string(comps) +
                     ". Legal range is 1 to 16384.");
    set("Scomponents", 0, 0, comps);
    for (int c = 0; c < comps; ++c) {
      const int ssiz = in.u8();
      // The low seven bits hold precision minus one and the top bit the sign: 0x87 gives signed
      // 8-bit samples, 0x0B unsigned 12-bit.
      const int precision = (ssiz & 0x7F) + 1;
      if (precision > kMaxBitDepth)
        jd_raise_error(prefix + "Illegal image sample bit-depth, " + std::to_string(precision) +
                       ". Legal range is from 1 to 38 bits per sample.");
      set("Ssigned", c, 0, (ssiz & 0x80) != 0);
      set("Sprecision", c, 0, precision);
      set("Ssampling", c, 1, static_cast<int>(in.u8()));
      set("Ssampling", c, 0, static_cast<int>(in.u8()));
    }
    // Trailing bytes make the segment malformed rather than being ignored.
    if (in.remaining() > 0)
      jd_raise_error(prefix + "The final " + std::to_string(in.remaining()) +
                     " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    // Reading past the end throws jd_segment_too_small, reported here as a too-small segment.
    jd_raise_error(prefix + "Marker segment is too small.");
  }
  return true;
}

// Fills in whichever of the canvas size, origin, component dimensions, sub-sampling factors,
// tiling and profile are missing, using the rest, and checks that supplied values agree; later
// blocks read values that earlier blocks may have just set, so their order matters.
void siz_params::finalize() {
  int comps = 0;
  if (!get("Scomponents", 0, 0, comps)) {
    // Without an explicit count, the larger record count of Ssampling or Sdims stands in for it.
    comps = std::max(num_records("Ssampling"), num_records("Sdims"));
    if (comps == 0)
      finalize_error(kOpener,
                     std::string("Insufficient data supplied to determine the number of image "
                                 "components!") +
                         kAvailable,
                     true);
    set("Scomponents", 0, 0, comps);
  }
  if (comps < 1 || comps > kMaxComponents)
    finalize_error(kOpener,
                   std::string("Insufficient data supplied to determine the number of image "
                               "components!") +
                       kAvailable,
                   true);

  int origin[2];
  // A missing or half-set origin becomes {0,0}.
  if (!get("Sorigin", 0, 0, origin[0]) || !get("Sorigin", 0, 1, origin[1])) {
    origin[0] = origin[1] = 0;
    set_derived("Sorigin");
    set("Sorigin", 0, 0, 0);
    set("Sorigin", 0, 1, 0);
  }

  // Counts the components for which both fields of the named attribute are available.
  auto count_pairs = [&](const char* name) {
    int n = 0;
    for (int c = 0; c < comps; ++c) {
      int a, b;
      if (get(name, c, 0, a) && get(name, c, 1, b)) ++n;
    }
    return n;
  };
  const int have_dims = count_pairs("Sdims");
  const int have_sampling = count_pairs("Ssampling");
  // Dimensions or factors must be given for every component or for none, since the derivations
  // below loop over all of them.
  if (have_dims > 0 && have_dims < comps)
    finalize_error(kOpener, "Component dimensions are only partially available!", false);
  if (have_sampling > 0 && have_sampling < comps)
    finalize_error(kOpener, "Component sub-sampling factors are only partially available!",
                   false);

  int size[2];
  const bool have_size = get("Ssize", 0, 0, size[0]) && get("Ssize", 0, 1, size[1]);
  if (!have_size && have_dims == 0)
    finalize_error(kOpener,
                   std::string("Must have either image component dimensions or the canvas size!") +
                       kAvailable,
                   true);
  // At least one of the two per-component sets is needed to tie the components to the canvas.
  if (have_sampling == 0 && have_dims == 0)
    finalize_error(kOpeners,
                   "Must have either the individual component dimensions or the component "
                   "sub-sampling factors.",
                   false);
  // Every factor must be positive before dim_of divides by it.
  for (int c = 0; have_sampling && c < comps; ++c)
    for (int d = 0; d < 2; ++d) {
      int s = 0;
      get("Ssampling", c, d, s);
      if (s <= 0)
        finalize_error(kOpener, "Image component sub-sampling factors must be strictly positive!",
                       false);
    }

  // A component's extent on one axis is ceil(end/s) - ceil(start/s): end 10, start 1, s 2 gives 5
  // - 1 = 4 samples.
  auto dim_of = [](std::int64_t end, std::int64_t start, std::int64_t s) {
    return ceil_div(end, s) - ceil_div(start, s);
  };

  // Without a canvas size, component 0 fixes it as the smallest end that gives component 0 exactly
  // its stored dimension.
  if (!have_size) {
    // Canvas from the component dimensions.
    std::int64_t end[2];
    for (int d = 0; d < 2; ++d) {
      int d0 = 0, s0 = 1;
      get("Sdims", 0, d, d0);
      if (have_sampling) get("Ssampling", 0, d, s0);
      // Example: d0 = 4, origin 1, s0 = 2 gives end = (4 + 1 - 1) * 2 + 1 = 9, and dim_of(9, 1, 2)
      // = 5 - 1 = 4 as required.
      end[d] = (d0 + ceil_div(origin[d], s0) - 1) * s0 + 1;
      // An empty component puts the canvas end at the origin.
      if (d0 == 0) end[d] = origin[d];
      if (end[d] > INT32_MAX)
        finalize_error(kOpener,
                       std::string("Component dimensions are not consistent with a legal set of "
                                   "sub-sampling factors.") +
                           kAvailable,
                       true);
    }
    // For each component the smallest factor from 1 to 255 that reproduces its dimension on the
    // derived canvas is taken; if none does, the dimensions are rejected.
    if (!have_sampling) {
      // Factors below 256 that put every component on this canvas.
      for (int c = 0; c < comps; ++c)
        for (int d = 0; d < 2; ++d) {
          int dim = 0;
          get("Sdims", c, d, dim);
          int found = 0;
          for (int s = 1; s <= kMaxSubsampling && !found; ++s)
            if (dim_of(end[d], origin[d], s) == dim) found = s;
          if (!found)
            finalize_error(kOpener,
                           std::string("Component dimensions are not consistent with a legal set "
                                       "of sub-sampling factors.") +
                               kAvailable,
                           true);
          set_derived("Ssampling");
          set("Ssampling", c, d, found);
        }
    }
    // end was range-checked above, so narrowing to int keeps its value.
    size[0] = static_cast<int>(end[0]);
    size[1] = static_cast<int>(end[1]);
    set_derived("Ssize");
    set("Ssize", 0, 0, size[0]);
    set("Ssize", 0, 1, size[1]);
  } else if (!have_sampling) {
    // Factors from the canvas and the component dimensions.
    for (int c = 0; c < comps; ++c)
      for (int d = 0; d < 2; ++d) {
        int dim = 0;
        get("Sdims", c, d, dim);
        // Same smallest-factor search, this time against the supplied canvas; a failure names the
        // axis.
        int found = 0;
        for (int s = 1; s <= kMaxSubsampling && !found; ++s)
          if (dim_of(size[d], origin[d], s) == dim) found = s;
        if (!found)
          finalize_error(kOpener,
                         std::string(d == 0 ? "Vertical" : "Horizontal") +
                             " canvas and image component dimensions are not compatible. " +
                             kAvailable,
                         true);
        set_derived("Ssampling");
        set("Ssampling", c, d, found);
      }
  }

  // Every component's dimensions from the canvas.
  for (int c = 0; c < comps; ++c)
    for (int d = 0; d < 2; ++d) {
      int s = 1;
      get("Ssampling", c, d, s);
      // Dimensions recomputed from the now-complete canvas and factors must match any stored ones,
      // and missing ones are filled in.
      const std::int64_t dim = dim_of(size[d], origin[d], s);
      int stored = 0;
      if (get("Sdims", c, d, stored, true, false)) {
        if (stored != dim)
          finalize_error(kOpener, std::string("Dimensions are inconsistent. ") + kAvailable, true);
      } else {
        set_derived("Sdims");
        set("Sdims", c, d, static_cast<int>(dim));
      }
    }

  int tile_origin[2], tiles[2];
  // The tile origin defaults to the image origin.
  if (!get("Stile_origin", 0, 0, tile_origin[0]) || !get("Stile_origin", 0, 1, tile_origin[1])) {
    tile_origin[0] = origin[0];
    tile_origin[1] = origin[1];
    set_derived("Stile_origin");
    set("Stile_origin", 0, 0, tile_origin[0]);
    set("Stile_origin", 0, 1, tile_origin[1]);
  }
  if (!get("Stiles", 0, 0, tiles[0]) || !get("Stiles", 0, 1, tiles[1])) {
    // A missing tile size makes one tile span from the tile origin to the canvas end: a canvas
    // 1080 high with tile origin 0 gives tiles 1080 high.
    tiles[0] = size[0] - tile_origin[0];
    tiles[1] = size[1] - tile_origin[1];
    set_derived("Stiles");
    set("Stiles", 0, 0, tiles[0]);
    set("Stiles", 0, 1, tiles[1]);
  }
  // The first tile must contain the image origin, tile_origin <= origin < tile_origin + tiles; the
  // sum is formed in 64 bits so a large tile size cannot overflow it.
  for (int d = 0; d < 2; ++d)
    if (!(tile_origin[d] <= origin[d] &&
          std::int64_t{origin[d]} < std::int64_t{tile_origin[d]} + tiles[d]))
      finalize_error(kOpener,
                     std::string("Illegal tile origin coordinates.  The first tile must have a "
                                 "non-empty intersection with the image region on the canvas.") +
                         kAvailable,
                     true);

  // The profile defaults to 2, the unrestricted one.
  int profile = 2;
  if (!get("Sprofile", 0, 0, profile)) {
    set_derived("Sprofile");
    set("Sprofile", 0, 0, 2);
  } else if (profile < 0 || profile > 2) {
    finalize_error(kOpener,
                   "Illegal profile index.  \"Sprofile\" must be set to 0, 1 or 2 only, where "
                   "Profile-2 is the unrestricted profile.",
                   false);
  }
}

// Writes only for the main header's first tile-part and needs every canvas attribute, so finalize
// must have run or the values must have been set directly.
int siz_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  if (tpart_idx != 0 || tile_idx() >= 0) return 0;
  int size[2], origin[2], tiles[2], tile_origin[2], comps = 0, profile = 2;
  for (int d = 0; d < 2; ++d)
    if (!get("Ssize", 0, d, size[d]) || !get("Sorigin", 0, d, origin[d]) ||
        !get("Stiles", 0, d, tiles[d]) || !get("Stile_origin", 0, d, tile_origin[d]) ||
        !get("Scomponents", 0, 0, comps))
      jd_raise_error("Unable to write SIZ marker segment yet!");
  get("Sprofile", 0, 0, profile);
  if (comps < 1 || comps > kMaxComponents)
    jd_raise_error("Illegal number of image components! Must be in the range 1 to 16384.");
  if (profile < 0 || profile > 2)
    jd_raise_error(
        "Illegal profile index.  \"Sprofile\" must be set to 0, 1 or 2 only, where Profile-2 is "
        "the unrestricted profile.");
  // Besides the first-tile rule also checked in finalize, offsets must be non-negative and the
  // canvas must extend past the origin.
  for (int d = 0; d < 2; ++d)
    if (!(tile_origin[d] <= origin[d] && origin[d] < std::int64_t{tile_origin[d]} + tiles[d]) ||
        tile_origin[d] < 0 || origin[d] < 0 || size[d] <= origin[d])
      jd_raise_error(
          "Cannot write SIZ marker with illegal canvas coordinates.  The first tile is required "
          "to have a non-empty intersection with the image region on the canvas.");
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  // Inverse of the read mapping: profile 2 becomes Rsiz 0, and profiles 0 and 1 become 1 and 2.
  w.u16(static_cast<unsigned>(profile == 2 ? 0 : profile + 1));
  // Each pair is written horizontal first, the same order read_marker_segment expects.
  w.u32(static_cast<std::uint32_t>(size[1]));
  w.u32(static_cast<std::uint32_t>(size[0]));
  w.u32(static_cast<std::uint32_t>(origin[1]));
  w.u32(static_cast<std::uint32_t>(origin[0]));
  w.u32(static_cast<std::uint32_t>(tiles[1]));
  w.u32(static_cast<std::uint32_t>(tiles[0]));
  w.u32(static_cast<std::uint32_t>(tile_origin[1]));
  w.u32(static_cast<std::uint32_t>(tile_origin[0]));
  w.u16(static_cast<unsigned>(comps));
  for (int c = 0; c < comps; ++c) {
    int precision = 0, sy = 0, sx = 0;
    bool is_signed = false;
    if (!get("Sprecision", c, 0, precision) || !get("Ssampling", c, 0, sy) ||
        !get("Ssampling", c, 1, sx))
      jd_raise_error(
          "Unable to write SIZ marker segment! Precision or sub-sampling information missing for "
          "at least one component.");
    get("Ssigned", c, 0, is_signed);
    if (precision < 1 || precision > kMaxBitDepth)
      jd_raise_error("Illegal image sample bit-depth, " + std::to_string(precision) +
                     ". Legal range is from 1 to 38 bits per sample.");
    if (sy < 1 || sy > kMaxSubsampling || sx < 1 || sx > kMaxSubsampling)
      jd_raise_error("Illegal component sub-sampling factors, {" + std::to_string(sy) + "," +
                     std::to_string(sx) + "}. Legal range is from 1 to 255.");
    // Example: signed 12-bit samples give 0x80 | 11 = 0x8B.
    w.u8(static_cast<unsigned>((is_signed ? 0x80 : 0) | (precision - 1)));
    w.u8(static_cast<unsigned>(sx));
    w.u8(static_cast<unsigned>(sy));
  }
  // The marker code and length field add 4 bytes: three components make a 45-byte body (2 + 32 + 2
  // + 3 * 3), length 47 and 49 bytes in all.
  const int total = 4 + static_cast<int>(body.size());
  if (out) {
    jd_segment_out o(*out);
    o.u16(kMarkerSIZ);
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  return total;
}

// Rebuilds this SIZ from source for a transformed stream: leading components are dropped, each
// discarded resolution level doubles the sub-sampling factors, transpose swaps the two fields and
// the flips mirror the canvas coordinates.
void siz_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  int size[2], origin[2], tiles[2], tile_origin[2], comps = 0;
  for (int d = 0; d < 2; ++d)
    if (!source->get("Ssize", 0, d, size[d]) || !source->get("Sorigin", 0, d, origin[d]) ||
        !source->get("Stiles", 0, d, tiles[d]) ||
        !source->get("Stile_origin", 0, d, tile_origin[d]) ||
        !source->get("Scomponents", 0, 0, comps))
      jd_raise_error(
          "Unable to copy SIZ parameters, unless all canvas coordinates are available.  Try using "
          "`siz_params::finalize' before attempting the copy.");
  const int kept = comps - discard_components;
  // At least one component must remain.
  if (kept <= 0)
    jd_raise_error("Attempting to discard all of the components from an existing code-stream!");
  int profile = 2;
  if (source->get("Sprofile", 0, 0, profile)) set("Sprofile", 0, 0, profile);
  set("Scomponents", 0, 0, kept);
  // XOR with sy picks the source field, so a transpose swaps the vertical and horizontal values.
  const int sy = transpose ? 1 : 0;  // source field that lands in field 0
  for (int c = 0; c < kept; ++c) {
    // The first discard_components components are dropped; component c takes source component c +
    // discard_components.
    const int src_c = c + discard_components;
    int precision = 0;
    bool is_signed = false;
    if (source->get("Sprecision", src_c, 0, precision)) set("Sprecision", c, 0, precision);
    if (source->get("Ssigned", src_c, 0, is_signed)) set("Ssigned", c, 0, is_signed);
    for (int d = 0; d < 2; ++d) {
      int s = 0;
      if (!source->get("Ssampling", src_c, d ^ sy, s)) continue;
      // Discarding levels multiplies each factor by 2^discard_levels, computed in 64 bits with the
      // shift capped at 32: 3 with two levels becomes 12, while 100 with two levels gives 400 and
      // is rejected.
      const std::int64_t scaled = std::int64_t{s} << std::min(discard_levels, 32);
      if (discard_levels < 0 || scaled > kMaxSubsampling)
        jd_raise_error(
            "Current algorithm for discarding resolution levels from an existing code-stream for "
            "transcoding operates by multiplying the sub-sampling factors in the SIZ marker.  For "
            "the current code-stream, this results in sub-sampling factors which exceed the legal "
            "range of 1 to 255.");
      set("Ssampling", c, d, static_cast<int>(scaled));
    }
  }
  // After a transpose, field 0 holds the source's horizontal axis, so the vertical and horizontal
  // flip flags trade places.
  const bool flip[2] = {transpose ? hflip : vflip, transpose ? vflip : hflip};
  for (int d = 0; d < 2; ++d) {
    const int s = d ^ sy;
    std::int64_t o = origin[s], e = size[s], to = tile_origin[s], t = tiles[s];
    if (flip[d]) {
      // Mirroring sends canvas coordinate n to -n, so the half-open range [o, e) becomes [1 - e, 1
      // - o) and a tile boundary at to moves to 1 - to.
      const std::int64_t new_o = 1 - e, new_e = 1 - o;
      std::int64_t new_to = 1 - to;
      // The tile origin then steps down by whole tiles until it is no longer past the new image
      // origin: o 0, e 10, to 0, t 4 give new_o -9 and new_to 1 - ceil_div(10, 4) * 4 = -11, whose
      // tile -11 to -8 covers -9.
      if (new_to > new_o) new_to -= ceil_div(new_to - new_o, t) * t;
      o = new_o;
      e = new_e;
      to = new_to;
    }
    // Mirrored coordinates can leave the 32-bit range that the int attributes hold.
    if (o < INT32_MIN || e > INT32_MAX || to < INT32_MIN)
      jd_raise_error(
          "Error attempting to convert geometrically transformed canvas coordinates to legal "
          "marker ranges.  Try using a smaller precinct size (you can use the transcoding utility "
          "to achieve this at the same time as geometric transformations.)");
    set("Ssize", 0, d, static_cast<int>(e));
    set("Sorigin", 0, d, static_cast<int>(o));
    set("Stile_origin", 0, d, static_cast<int>(to));
    set("Stiles", 0, d, static_cast<int>(t));
  }
}

}  // namespace kv

// CRG: component registration offsets (main header only).
#include <cmath>
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

// Builds the attribute list once, on first call, and returns the same static vector afterwards.
// "CRGoffset" holds two floats per record, and the record index is the component index.
const std::vector<j2k_attribute_def>& crg_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("CRGoffset",
                         "Per component registration offset {y,x}, a fraction of the "
                         "sub-sampling factor.",
                         "FF", MULTI_RECORD | CAN_EXTRAPOLATE),
  };
  return v;
}

}  // namespace

// The vocabulary pointer refers to a function-local static, so it stays valid for the life of this
// object.
crg_params::crg_params() : j2k_params("CRG", false, false, false, &crg_vocabulary()) {}

bool crg_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  // Only the main-header instance (no tile, no component) takes a CRG segment. Returning false
  // leaves the segment for other parameter objects.
  if (code != kMarkerCRG || tile_idx() >= 0 || comp_idx() >= 0) return false;
  try {
    jd_segment_in in(bytes, num_bytes);
    const int comps = codestream_components();
    // The stream holds x before y for each component, so field 1 (x) is set first. Each value is a
    // 16-bit fraction: for example 32768 / 65536 gives 0.5.
    for (int c = 0; c < comps; ++c) {
      set("CRGoffset", c, 1, static_cast<float>(in.u16() / 65536.0));
      set("CRGoffset", c, 0, static_cast<float>(in.u16() / 65536.0));
    }
    // The segment must hold exactly 4 bytes per component. With 3 components, any body other than
    // 12 bytes is rejected.
    if (in.remaining() > 0)
      jd_raise_error("Malformed CRG marker segment encountered. The final " +
                     std::to_string(in.remaining()) + " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    jd_raise_error("Malformed CRG marker segment encountered. Marker segment is too small.");
  }
  return true;
}

int crg_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  // Writes nothing (returns 0) outside the first tile-part, for tile instances, or when no offsets
  // were recorded.
  if (tpart_idx != 0 || tile_idx() >= 0 || num_records("CRGoffset") == 0) return 0;
  const int comps = codestream_components();
  // The body is built first so that its size is known before the length field is written.
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  for (int c = 0; c < comps; ++c) {
    float y = 0, x = 0;
    if (!get("CRGoffset", c, 0, y) || !get("CRGoffset", c, 1, x))
      jd_raise_error("Component registration information incomplete!");
    // The negated test also rejects NaN, because every comparison with NaN is false.
    if (!(y >= 0 && y < 1 && x >= 0 && x < 1)) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "{%f,%f}", static_cast<double>(y), static_cast<double>(x));
      jd_raise_error(std::string("Illegal component registration offsets, ") + buf +
                     ".  Legal range is from 0.0 to 1.0 (exclusive).");
    }
    // Rounds to the nearest 1/65536. For example, 0.25 gives floor(16384.5) = 16384. Values just
    // below 1.0 would round to 65536, so they are capped at 65535. The order x then y mirrors
    // read_marker_segment.
    w.u16(static_cast<unsigned>(std::min(65535.0, std::floor(x * 65536.0 + 0.5))));
    w.u16(static_cast<unsigned>(std::min(65535.0, std::floor(y * 65536.0 + 0.5))));
  }
  // A null output lets the caller learn the segment size without writing anything.
  if (out) {
    jd_segment_out o(*out);
    o.u16(kMarkerCRG);
    // The length field counts itself (2 bytes) and the body, but not the marker.
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  // Adds the marker and length fields (4 bytes). With 3 components this returns 4 + 12 = 16.
  return 4 + static_cast<int>(body.size());
}

void crg_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  const int records = source->num_records("CRGoffset");
  // With transpose, field 1 of the source becomes y and field 0 becomes x, swapping the two
  // offsets.
  const int t = transpose ? 1 : 0;
  // Records of discarded leading components are dropped, and later ones shift down. With
  // discard_components 1, source record 1 becomes record 0. Source records lacking either field
  // are passed over.
  for (int r = discard_components; r < records; ++r) {
    float y = 0, x = 0;
    if (!source->get("CRGoffset", r, t, y, false, false) ||
        !source->get("CRGoffset", r, 1 - t, x, false, false))
      continue;
    set("CRGoffset", r - discard_components, 0, y);
    set("CRGoffset", r - discard_components, 1, x);
  }
}

}  // namespace kv

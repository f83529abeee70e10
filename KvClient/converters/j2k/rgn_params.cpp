// RGN: region-of-interest up-shift of a component or tile-component.
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

// The marker stores the up-shift in one byte, so writing rejects any shift outside 0 to 255.
constexpr int kMaxRoiShiftInMarker = 255;

// The vector is built on first use and shared by every instance, so the pointer handed to the base
// constructor stays valid.
const std::vector<j2k_attribute_def>& rgn_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("Rshift", "ROI up-shift.", "I", 0),
      make_attribute_def("Rlevels", "Levels through which ROI geometry is propagated.", "I", 0),
      make_attribute_def("Rweight", "ROI weight (rate control only).", "F", 0),
  };
  return v;
}

}  // namespace

rgn_params::rgn_params() : j2k_params("RGN", true, true, false, &rgn_vocabulary()) {}

bool rgn_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  // RGN is taken only in the first tile-part and only by a component-specific object (comp_idx()
  // >= 0); returning false leaves the segment unclaimed.
  if (code != kMarkerRGN || tpart_idx != 0 || comp_idx() < 0) return false;
  try {
    jd_segment_in in(bytes, num_bytes);
    // The component index takes two bytes once the codestream has 257 or more components and one
    // byte otherwise; a segment naming another component is declined.
    if (in.component(codestream_components() >= 257) != comp_idx()) return false;
    // The style byte must be 0, the only ROI style Part 1 defines.
    if (in.u8() != 0) jd_raise_error("Encountered non-Part1 RGN marker segment!");
    set("Rshift", 0, 0, static_cast<int>(in.u8()));
    if (in.remaining() > 0)
      jd_raise_error("Malformed RGN marker segment encountered. The final " +
                     std::to_string(in.remaining()) + " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    jd_raise_error("Malformed RGN marker segment encountered. Marker segment is too small.");
  }
  return true;
}

void rgn_params::finalize() {
  int v = 0;
  // Rlevels defaults to 4 when nothing set it, flagged through set_derived first.
  if (!get("Rlevels", 0, 0, v)) {
    set_derived("Rlevels");
    set("Rlevels", 0, 0, 4);
  }
  if (get("Rshift", 0, 0, v, false) && v > kMaxRoiShift)
    jd_raise_warning(
        "Up-shift values in the RGN marker segment should not need to exceed 37 under any "
        "circumstances.  The use of a larger value, " +
        std::to_string(v) + " in this case, may cause problems.");
}

int rgn_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  if (tpart_idx != 0 || comp_idx() < 0) return 0;
  int shift = 0;
  if (!get("Rshift", 0, 0, shift)) return 0;
  // Nothing is written when last_marked already holds the same shift; with no last_marked, a zero
  // shift is skipped as well.
  if (last_marked && last_marked->compare("Rshift", 0, 0, shift)) return 0;
  if (!last_marked && shift == 0) return 0;
  if (shift < 0 || shift > kMaxRoiShiftInMarker)
    jd_raise_error("Illegal ROI up-shift, " + std::to_string(shift) +
                   ". Legal range is from 0 to 255!");
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  w.component(comp_idx(), codestream_components() >= 257);
  w.u8(0);
  w.u8(static_cast<unsigned>(shift));
  if (out) {
    jd_segment_out o(*out);
    o.u16(kMarkerRGN);
    // The length counts itself and the body but not the marker code: a one-byte component index
    // gives a 3-byte body, length 5 and 7 bytes in all.
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  // The size is returned even when out is null, so a caller can measure a segment without writing
  // it.
  return 4 + static_cast<int>(body.size());
}

void rgn_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  int v = 0;
  // Only Rshift and Rlevels are carried over; Rweight and the transform arguments play no part.
  if (source->get("Rshift", 0, 0, v, false)) set("Rshift", 0, 0, v);
  if (source->get("Rlevels", 0, 0, v, false)) set("Rlevels", 0, 0, v);
}

}  // namespace kv

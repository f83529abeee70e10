// POC: progression order changes; one instance per segment within a tile.
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

// These are the inclusive limits that write_marker_segment checks for the resolution start and for
// the layer end.
constexpr int kMaxPocResolution = 32;
constexpr int kMaxPocLayer = 65535;

const std::vector<j2k_attribute_def>& poc_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("Porder",
                         "Progression records: resolution start, component start, layer end, "
                         "resolution end, component end (ends exclusive), order.",
                         "IIIII(LRCP=0,RLCP=1,RPCL=2,PCRL=3,CPRL=4)", MULTI_RECORD),
  };
  return v;
}

// The bounds are inclusive, and the message is `which` followed by the value and the legal range.
void check_bound(const char* which, int value, int low, int high) {
  if (value < low || value > high)
    jd_raise_error(std::string(which) + std::to_string(value) + ". Legal range is from " +
                   std::to_string(low) + " to " + std::to_string(high) + ".");
}

}  // namespace

poc_params::poc_params() : j2k_params("POC", true, false, true, &poc_vocabulary()) {}

// Only tile-level objects get further instances, each linked to the same tile and component.
j2k_params* poc_params::new_instance() {
  if (tile_idx() < 0) return nullptr;
  auto* p = new poc_params();
  p->link(this, tile_idx(), comp_idx());
  return p;
}

bool poc_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  // POC segments belong only to objects that are not component-specific.
  if (code != kMarkerPOC || comp_idx() >= 0) return false;
  // With 257 or more components, component indices take two bytes. A record is then 9 bytes
  // (1+2+2+1+2+1) instead of 7.
  const bool two = codestream_components() >= 257;
  const int record_bytes = two ? 9 : 7;
  try {
    jd_segment_in in(bytes, num_bytes);
    // Bytes beyond whole records are left unread and reported as unconsumed below.
    const int records = num_bytes / record_bytes;
    if (records == 0) throw jd_segment_too_small{};
    for (int r = 0; r < records; ++r) {
      set("Porder", r, 0, static_cast<int>(in.u8()));
      set("Porder", r, 1, in.component(two));
      set("Porder", r, 2, static_cast<int>(in.u16()));
      set("Porder", r, 3, static_cast<int>(in.u8()));
      int ce = in.component(two);
      // With one-byte indices, a component end of 0 stands for 256, the exclusive end of all 256
      // components.
      if (!two && ce == 0) ce = 256;
      set("Porder", r, 4, ce);
      set("Porder", r, 5, static_cast<int>(in.u8()));
    }
    if (in.remaining() > 0)
      jd_raise_error("Malformed POC marker segment encountered. The final " +
                     std::to_string(in.remaining()) + " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    jd_raise_error("Malformed POC marker segment encountered. Marker segment is too small.");
  }
  return true;
}

int poc_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  // Instance n of a tile goes into that tile's tile-part n.
  if (tpart_idx != get_instance() && tile_idx() >= 0) return 0;
  // A main-header object writes only into tile-part 0.
  if (tile_idx() < 0 && tpart_idx != 0) return 0;
  const int records = num_records("Porder");
  if (records == 0) return 0;
  // All six fields of every record must be present, or an error is raised.
  std::vector<int> fields(records * 6);
  for (int r = 0; r < records; ++r)
    for (int f = 0; f < 6; ++f)
      if (!get("Porder", r, f, fields[r * 6 + f], false, false))
        jd_raise_error("Information required to write POC marker segment is not currently complete!");
  // A single-instance object whose records all equal those of the last written object writes
  // nothing.
  if (last_marked && get_instance() == 0 && next_instance() == nullptr) {
    bool same = last_marked->num_records("Porder") == records;
    for (int i = 0; same && i < records * 6; ++i)
      same = last_marked->compare("Porder", i / 6, i % 6, fields[i]);
    if (same) return 0;
  }
  const bool two = codestream_components() >= 257;
  const int max_comp = two ? 16384 : 256;
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  for (int r = 0; r < records; ++r) {
    const int* f = &fields[r * 6];
    // The resolution start lies in 0..32 and the end in start+1..33. The component start lies
    // below max_comp and the end in start+1..max_comp. The layer end lies in 0..65535.
    check_bound("Illegal lower bound, ", f[0], 0, kMaxPocResolution);
    check_bound("Illegal upper bound (exclusive), ", f[3], f[0] + 1, kMaxPocResolution + 1);
    check_bound("Illegal lower bound, ", f[1], 0, max_comp - 1);
    check_bound("Illegal upper bound (exclusive), ", f[4], f[1] + 1, max_comp);
    check_bound("Illegal upper bound (exclusive), ", f[2], 0, kMaxPocLayer);
    w.u8(static_cast<unsigned>(f[0]));
    w.component(f[1], two);
    w.u16(static_cast<unsigned>(f[2]));
    w.u8(static_cast<unsigned>(f[3]));
    // The inverse of the read: an end of 256 is written as 0 in the one-byte form.
    w.component(!two && f[4] == 256 ? 0 : f[4], two);
    w.u8(static_cast<unsigned>(f[5]));
  }
  // A null `out` only measures the segment.
  if (out) {
    jd_segment_out o(*out);
    o.u16(kMarkerPOC);
    // The length field counts itself and the body, but not the marker code.
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  // The total adds two bytes for the marker and two for the length.
  return 4 + static_cast<int>(body.size());
}

void poc_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  const int records = source->num_records("Porder");
  for (int r = 0; r < records; ++r) {
    int f[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) ok = ok && source->get("Porder", r, i, f[i], false, false);
    // Incomplete records are skipped, but the index of each copied record is kept.
    if (!ok) continue;
    // Discarding components shifts both bounds down, keeping a start of at least 0 and an end of
    // at least 1.
    f[1] = std::max(0, f[1] - discard_components);
    f[4] = std::max(1, f[4] - discard_components);
    for (int i = 0; i < 6; ++i) set("Porder", r, i, f[i]);
  }
}

}  // namespace kv

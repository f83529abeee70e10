// COD and COC: coding style of a tile, component or tile-component.
#include <string>

#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

// Precinct exponents travel as 4-bit nibbles; writing refuses any exponent above this.
constexpr int kMaxPrecinctExponent = 15;

// Built on first use and then kept. Each entry gives a name, a description, a field pattern (one
// letter or bracketed choice set per field, such as "II" for two integers) and flags. Entries
// flagged ALL_COMPONENTS are the ones the methods below handle only for the tile-wide object.
const std::vector<j2k_attribute_def>& cod_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("Cycc", "Colour transform of the first three components.", "B",
                         ALL_COMPONENTS),
      make_attribute_def("Clayers", "Number of quality layers.", "I", ALL_COMPONENTS),
      make_attribute_def("Cuse_sop", "SOP markers in front of every packet.", "B",
                         ALL_COMPONENTS),
      make_attribute_def("Cuse_eph", "EPH markers after every packet header.", "B",
                         ALL_COMPONENTS),
      make_attribute_def("Corder", "Progression order.", "(LRCP=0,RLCP=1,RPCL=2,PCRL=3,CPRL=4)",
                         ALL_COMPONENTS),
      make_attribute_def("Calign_blk_last",
                         "Code-block partition anchored at the last sample of a nominal block "
                         "{vertical,horizontal}.",
                         "BB", ALL_COMPONENTS),
      make_attribute_def("Clevels", "Number of DWT levels.", "I", 0),
      make_attribute_def("Creversible", "Reversible processing path.", "B", 0),
      make_attribute_def("Ckernels", "Wavelet kernels.", "(W9X7=0,W5X3=1)", 0),
      make_attribute_def("Cuse_precincts", "Precinct dimensions are given explicitly.", "B", 0),
      make_attribute_def("Cprecincts",
                         "Precinct dimensions {height,width} per resolution, highest first.",
                         "II", MULTI_RECORD | CAN_EXTRAPOLATE),
      make_attribute_def("Cblk", "Nominal code-block dimensions {height,width}.", "II", 0),
      make_attribute_def("Cmodes", "Block coder mode switches.",
                         "[BYPASS=1|RESET=2|RESTART=4|CAUSAL=8|ERTERM=16|SEGMARK=32]", 0),
      make_attribute_def("Cweight", "Weighting multiplier (rate control only).", "F", 0),
      make_attribute_def("Clev_weights", "Per-level weights (rate control only).", "F",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
      make_attribute_def("Cband_weights", "Per-band weights (rate control only).", "F",
                         MULTI_RECORD | CAN_EXTRAPOLATE),
  };
  return v;
}

// For example 64 gives 6 and 1 gives 0, while 48, 0 and negative values give -1.
int log2_exact(int v) {
  if (v <= 0 || (v & (v - 1)) != 0) return -1;
  int e = 0;
  while ((1 << e) < v) ++e;
  return e;
}

// Builds the warning for a profile-0 stream that carries the segment in the header of the given
// tile.
std::string profile0_tile_warning(const char* what, int tile) {
  return std::string(
             "Profile violation detected (code-stream is technically illegal).  ") +
         what +
         " may only appear in the main header of a Profile-0 code-stream.  You should set "
         "\"Sprofile\" to 1 or 2.  Problem detected in tile " +
         std::to_string(tile) + ".";
}

}  // namespace

cod_params::cod_params() : j2k_params("COD", true, true, false, &cod_vocabulary()) {}

// Parses one segment into this object's attributes and returns whether it applied. COD belongs to
// the tile-wide object (comp_idx() == -1) and COC to a component object whose index the segment
// names; only tile-part 0 is taken. The style fields are read first, then the fields both markers
// share, from the same reader.
bool cod_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  if (tpart_idx != 0 || (code != kMarkerCOD && code != kMarkerCOC)) return false;
  if (code == kMarkerCOD && comp_idx() != -1) return false;
  if (code == kMarkerCOC && comp_idx() < 0) return false;
  // With 257 or more components, a component index takes two bytes instead of one.
  const bool two_byte_comps = codestream_components() >= 257;
  jd_segment_in in(bytes, num_bytes);
  try {
    if (code == kMarkerCOC) {
      // A COC for another component is left for that component's object.
      if (in.component(two_byte_comps) != comp_idx()) return false;
      const int scoc = in.u8();
      // Scoc may carry only bit 0, the precinct flag.
      if (scoc & ~1) jd_raise_error("Malformed COC marker segment. Invalid \"Scoc\" value!");
      set("Cuse_precincts", 0, 0, (scoc & 1) != 0);
    } else {
      const int scod = in.u8();
      // In Scod, bit 0 is precincts, bit 1 SOP, bit 2 EPH, bit 3 horizontal and bit 4 vertical
      // block alignment; any higher bit is refused.
      if (scod & ~0x1F)
        jd_raise_error("Malformed COD marker segment encountered. Invalid \"Scod\" value!");
      const int order = in.u8();
      const int layers = in.u16();
      const int ycc = in.u8();
      set("Cuse_precincts", 0, 0, (scod & 1) != 0);
      set("Cuse_sop", 0, 0, (scod & 2) != 0);
      set("Cuse_eph", 0, 0, (scod & 4) != 0);
      set("Calign_blk_last", 0, 1, (scod & 8) != 0);
      set("Calign_blk_last", 0, 0, (scod & 16) != 0);
      set("Corder", 0, 0, order);
      if (layers < 1 || layers > kMaxLayers)
        jd_raise_error("Illegal number of quality layers, " + std::to_string(layers) +
                       ", detected by coding parameter sub-system; legal code-streams may have "
                       "no more than 16384 quality layers.");
      set("Clayers", 0, 0, layers);
      set("Cycc", 0, 0, ycc);
    }
  } catch (const jd_segment_too_small&) {
    // The reader's jd_segment_too_small becomes a decoder error that names the marker.
    jd_raise_error(code == kMarkerCOD
                       ? "Malformed COD marker segment encountered. Marker segment is too small."
                       : "Malformed COC marker segment encountered. Marker segment is too small.");
  }

  // A tile-level segment under profile 0 only warns, and parsing goes on. profile starts at 2, so
  // a missing SIZ or Sprofile gives no warning.
  if (tile_idx() >= 0) {
    int profile = 2;
    j2k_params* siz = access_cluster("SIZ");
    if (siz && siz->get("Sprofile", 0, 0, profile) && profile == 0)
      jd_raise_warning(profile0_tile_warning("COD/COC marker segments", tile_idx()));
  }

  try {
    // The shared fields come in this order: levels, code-block width and height exponents, mode
    // switches, transform.
    const int levels = in.u8();
    const int xcb = in.u8();
    const int ycb = in.u8();
    const int modes = in.u8();
    const int transform = in.u8();
    if (levels > kMaxDwtLevels)
      jd_raise_error("Illegal number of DWT levels, " + std::to_string(levels) +
                     ", detected by coding parameter sub-system; legal code-streams may have no "
                     "more than 32 DWT levels in any given tile-component.");
    // The stored exponent is two less than the block side's log2: xcb = ycb = 4 gives 64 by 64
    // blocks, since 1 << (4 + 2) = 64.
    if (xcb > kMaxCodeBlockExponent || ycb > kMaxCodeBlockExponent ||
        xcb + ycb > kMaxCodeBlockExponent)
      jd_raise_error(
          "Malformed COD/COC marker segment encountered. Illegal code-block dimensions: each "
          "exponent must be at most 8 and their sum at most 8.");
    set("Clevels", 0, 0, levels);
    set("Cblk", 0, 1, 1 << (xcb + 2));
    set("Cblk", 0, 0, 1 << (ycb + 2));
    set("Cmodes", 0, 0, modes);
    // Transform 1 means reversible W5X3, 0 irreversible W9X7 and 2 irreversible W5X3 (Ckernels 0
    // is W9X7, 1 is W5X3).
    if (transform == 1) {
      set("Creversible", 0, 0, true);
      set("Ckernels", 0, 0, 1);
    } else if (transform == 0 || transform == 2) {
      set("Creversible", 0, 0, false);
      set("Ckernels", 0, 0, transform == 0 ? 0 : 1);
    } else {
      jd_raise_error("Illegal DWT kernels specification found in COD/COC marker segment.");
    }
    // Cuse_precincts was just set from this segment's Scod or Scoc, so this read sees that
    // segment's flag.
    bool use_precincts = false;
    get("Cuse_precincts", 0, 0, use_precincts, false);
    if (use_precincts) {
      // There are levels + 1 bytes, lowest resolution first; storing at levels - r puts the
      // highest resolution in record 0. A byte 0x75 gives height 128 (2^7) and width 32 (2^5).
      for (int r = 0; r <= levels; ++r) {
        const int b = in.u8();
        set("Cprecincts", levels - r, 0, 1 << (b >> 4));
        set("Cprecincts", levels - r, 1, 1 << (b & 15));
      }
    }
    // Leftover bytes are an error rather than ignored.
    if (in.remaining() > 0)
      jd_raise_error("Malformed COD/COC marker segment encountered. The final " +
                     std::to_string(in.remaining()) + " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    jd_raise_error("Malformed COD/COC marker segment encountered. Marker segment is too small.");
  }
  return true;
}

// Fills each missing attribute with a default marked as derived and checks the ranges; the
// tile-wide attributes are handled only for the tile-wide object. write_marker_segment refuses
// missing attributes, so this runs first.
void cod_params::finalize() {
  const bool tile_wide = comp_idx() < 0;
  int iv = 0;
  bool bv = false;
  // Each helper leaves either the stored value or the default in iv or bv, so the check after a
  // call applies to whichever is in force.
  auto default_int = [&](const char* name, int field, int value) {
    if (!get(name, 0, field, iv)) {
      set_derived(name);
      set(name, 0, field, value);
      iv = value;
    }
  };
  auto default_bool = [&](const char* name, int field, bool value) {
    if (!get(name, 0, field, bv)) {
      set_derived(name);
      set(name, 0, field, value);
      bv = value;
    }
  };
  if (tile_wide) {
    default_int("Clayers", 0, 1);
    if (iv > kMaxLayers || iv < 1)
      jd_raise_error("Illegal number of quality layers, " + std::to_string(iv) +
                     ", detected by coding parameter sub-system; legal code-streams may have no "
                     "more than 16384 quality layers.");
    default_bool("Cuse_sop", 0, false);
    default_bool("Cuse_eph", 0, false);
    default_int("Corder", 0, 0);
    default_bool("Calign_blk_last", 0, false);
    default_bool("Calign_blk_last", 1, false);
  }
  // The default is 5 DWT levels, and the resulting value must lie between 0 and kMaxDwtLevels.
  default_int("Clevels", 0, 5);
  if (iv > kMaxDwtLevels || iv < 0)
    jd_raise_error("Illegal number of DWT levels, " + std::to_string(iv) +
                   ", detected by coding parameter sub-system; legal code-streams may have no "
                   "more than 32 DWT levels in any given tile-component.");
  default_bool("Creversible", 0, false);
  // The Ckernels default follows reversibility: W5X3 (1) when reversible, W9X7 (0) otherwise.
  const bool reversible = bv;
  default_int("Ckernels", 0, reversible ? 1 : 0);
  // The default code-block is 64 by 64: field 0 is the height, field 1 the width.
  default_int("Cblk", 0, 64);
  default_int("Cblk", 1, 64);
  default_int("Cmodes", 0, 0);
  if (tile_wide) {
    const int comps = codestream_components();
    bool ycc = false;
    // When absent, Cycc is derived. It is true only for exactly three components whose precision
    // and sampling match component 0's and whose objects in this tile agree in Creversible; a
    // missing object counts as having this object's value.
    if (!get("Cycc", 0, 0, ycc)) {
      // Default: exactly three components that agree in reversibility,
      // precision and sub-sampling.
      bool agree = comps == 3;
      j2k_params* siz = access_cluster("SIZ");
      for (int c = 1; agree && c < 3; ++c) {
        int p0 = 0, pc = 0;
        agree = siz && siz->get("Sprecision", 0, 0, p0) && siz->get("Sprecision", c, 0, pc) &&
                p0 == pc;
        for (int d = 0; agree && d < 2; ++d) {
          int s0 = 0, sc = 0;
          agree = siz->get("Ssampling", 0, d, s0) && siz->get("Ssampling", c, d, sc) && s0 == sc;
        }
        j2k_params* c0 = access_relation(tile_idx(), 0);
        j2k_params* cc = access_relation(tile_idx(), c);
        bool r0 = reversible, rc = reversible;
        if (c0) c0->get("Creversible", 0, 0, r0);
        if (cc) cc->get("Creversible", 0, 0, rc);
        agree = agree && r0 == rc;
      }
      set_derived("Cycc");
      set("Cycc", 0, 0, agree);
    } else if (ycc && comps < 3 && get("Cycc", 0, 0, ycc, false)) {
      set("Cycc", 0, 0, false);
    }
  }
  // Precincts default to on when a first Cprecincts record is present.
  if (!get("Cuse_precincts", 0, 0, bv)) {
    int dummy = 0;
    set_derived("Cuse_precincts");
    set("Cuse_precincts", 0, 0, get("Cprecincts", 0, 0, dummy));
  }
}

// Writes COD (tile-wide object) or COC (component object) and returns its length including marker
// and length field. It returns 0 when tpart_idx is not 0 or when nothing differs from last_marked,
// and with a null out it only measures.
int cod_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  if (tpart_idx != 0) return 0;
  const bool is_coc = comp_idx() >= 0;
  // Attributes the segment carries; with a reference object, nothing is
  // written when all of them agree.
  int levels = 0, order = 0, layers = 0, kernels = 0, modes = 0, blk[2] = {0, 0};
  bool use_precincts = false, sop = false, eph = false, ycc = false, reversible = false;
  bool align[2] = {false, false};
  // A missing attribute is an error, which is why finalize must supply the defaults first.
  if (!get("Clevels", 0, 0, levels) || !get("Creversible", 0, 0, reversible) ||
      !get("Ckernels", 0, 0, kernels) || !get("Cblk", 0, 0, blk[0]) || !get("Cblk", 0, 1, blk[1]) ||
      !get("Cmodes", 0, 0, modes) || !get("Cuse_precincts", 0, 0, use_precincts))
    jd_raise_error("Unable to write COD marker segment yet! Some info missing.");
  if (!is_coc &&
      (!get("Corder", 0, 0, order) || !get("Clayers", 0, 0, layers) ||
       !get("Cuse_sop", 0, 0, sop) || !get("Cuse_eph", 0, 0, eph) || !get("Cycc", 0, 0, ycc) ||
       !get("Calign_blk_last", 0, 0, align[0]) || !get("Calign_blk_last", 0, 1, align[1])))
    jd_raise_error("Unable to write COD marker segment yet! Some info missing.");

  // last_marked is the object whose segment already applies. When it matches every field that
  // would be written, including each precinct record when precincts are on, this object writes
  // nothing.
  if (last_marked) {
    bool same = last_marked->compare("Clevels", 0, 0, levels) &&
                last_marked->compare("Creversible", 0, 0, reversible) &&
                last_marked->compare("Ckernels", 0, 0, kernels) &&
                last_marked->compare("Cblk", 0, 0, blk[0]) &&
                last_marked->compare("Cblk", 0, 1, blk[1]) &&
                last_marked->compare("Cmodes", 0, 0, modes) &&
                last_marked->compare("Cuse_precincts", 0, 0, use_precincts);
    if (!is_coc)
      same = same && last_marked->compare("Corder", 0, 0, order) &&
             last_marked->compare("Clayers", 0, 0, layers) &&
             last_marked->compare("Cuse_sop", 0, 0, sop) &&
             last_marked->compare("Cuse_eph", 0, 0, eph) &&
             last_marked->compare("Cycc", 0, 0, ycc) &&
             last_marked->compare("Calign_blk_last", 0, 0, align[0]) &&
             last_marked->compare("Calign_blk_last", 0, 1, align[1]);
    for (int r = 0; same && use_precincts && r <= levels; ++r)
      for (int f = 0; f < 2; ++f) {
        int v = 0;
        get("Cprecincts", r, f, v);
        same = same && last_marked->compare("Cprecincts", r, f, v);
      }
    if (same) return 0;
  }

  // Writing gives the same profile-0 warning as reading.
  if (tile_idx() >= 0) {
    int profile = 2;
    j2k_params* siz = access_cluster("SIZ");
    if (siz && siz->get("Sprofile", 0, 0, profile) && profile == 0)
      jd_raise_warning(profile0_tile_warning("COD/COC marker segments", tile_idx()));
  }
  if (!is_coc && (layers < 1 || layers > kMaxLayers))
    jd_raise_error("Illegal number of quality layers, " + std::to_string(layers) +
                   ", detected by coding parameter sub-system; legal code-streams may have no "
                   "more than 16384 quality layers.");
  if (levels < 0 || levels > kMaxDwtLevels)
    jd_raise_error("Illegal number of DWT levels, " + std::to_string(levels) +
                   ". Legal range is 0 to 32!");
  const int ey = log2_exact(blk[0]), ex = log2_exact(blk[1]);
  if (ey < 0 || ex < 0) jd_raise_error("Maximum code-block dimensions must be powers of 2!");
  // Each side must be at least 4 (exponent 2) and the area at most 4096. 64 by 64 (6 + 6 = 12)
  // passes, while 128 by 64 (13) is refused.
  if (ey < 2 || ex < 2 || ey + ex > 12)
    jd_raise_error(
        "Maximum code-block dimensions must be no less than 4 and the maximum code-block area "
        "must not exceed 4096 samples!");
  // Reversible coding needs W5X3; irreversible coding may use either kernel.
  if (reversible && kernels != 1)
    jd_raise_error(
        "You must use the W5X3 kernels for reversible compression and either the W5X3 or the "
        "W9X7 kernels for irreversible compression.");
  // The colour transform needs at least three components, equal precision for components 0 to 2
  // and equal reversibility across their objects in this tile.
  if (!is_coc && ycc) {
    j2k_params* siz = access_cluster("SIZ");
    bool ok = siz != nullptr && codestream_components() >= 3;
    int p0 = 0;
    ok = ok && siz->get("Sprecision", 0, 0, p0);
    for (int c = 1; ok && c < 3; ++c) {
      int pc = 0;
      ok = siz->get("Sprecision", c, 0, pc) && pc == p0;
      j2k_params* c0 = access_relation(tile_idx(), 0);
      j2k_params* cc = access_relation(tile_idx(), c);
      bool r0 = reversible, rc = reversible;
      if (c0) c0->get("Creversible", 0, 0, r0);
      if (cc) cc->get("Creversible", 0, 0, rc);
      ok = ok && r0 == rc;
    }
    if (!ok)
      jd_raise_error(
          "You cannot use a colour transform unless the first 3 image components have identical "
          "bit-depths and are either all reversible or all irreversible.");
  }

  // The body is built first so that the length field, which counts itself, can go in front of it.
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  const bool two_byte_comps = codestream_components() >= 257;
  if (is_coc) {
    w.component(comp_idx(), two_byte_comps);
    w.u8(use_precincts ? 1 : 0);
  } else {
    // Uses the same bit layout that read_marker_segment decodes.
    w.u8((use_precincts ? 1 : 0) | (sop ? 2 : 0) | (eph ? 4 : 0) | (align[1] ? 8 : 0) |
         (align[0] ? 16 : 0));
    w.u8(static_cast<unsigned>(order));
    w.u16(static_cast<unsigned>(layers));
    w.u8(ycc ? 1 : 0);
  }
  w.u8(static_cast<unsigned>(levels));
  // Exponents are stored minus 2, width first: a side of 64 has exponent 6 and is stored as 4.
  w.u8(static_cast<unsigned>(ex - 2));
  w.u8(static_cast<unsigned>(ey - 2));
  w.u8(static_cast<unsigned>(modes));
  // This is the inverse of the reading map: 1 for reversible, 0 for irreversible W9X7, 2 for
  // irreversible W5X3.
  w.u8(reversible ? 1 : (kernels == 0 ? 0 : 2));
  if (use_precincts) {
    // Record levels - r comes first, so bytes go lowest resolution first; 128 by 32 is written as
    // 0x75.
    for (int r = 0; r <= levels; ++r) {
      int py = 0, px = 0;
      if (!get("Cprecincts", levels - r, 0, py) || !get("Cprecincts", levels - r, 1, px))
        jd_raise_error("No precinct dimensions supplied for COD/COC!");
      const int ly = log2_exact(py), lx = log2_exact(px);
      if (ly < 0 || lx < 0) jd_raise_error("Precinct dimensions must be exact powers of 2!");
      if (ly > kMaxPrecinctExponent || lx > kMaxPrecinctExponent)
        jd_raise_error("Precinct dimensions may not exceed 2^15!");
      w.u8(static_cast<unsigned>((ly << 4) | lx));
    }
  }
  if (out) {
    jd_segment_out o(*out);
    o.u16(is_coc ? kMarkerCOC : kMarkerCOD);
    // The length counts the body plus its own two bytes. A COD without precincts has a 10-byte
    // body, a length of 12 and a return value of 14.
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  return 4 + static_cast<int>(body.size());
}

// Copies coding attributes from source into this object, adapting them to discarded levels or
// components and to transposition and flips. Only attributes the source yields are set.
void cod_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  // With transpose, the two fields of each height and width pair swap: t picks the source field
  // for destination field 0.
  const int t = transpose ? 1 : 0;
  auto copy_int = [&](const char* name, int field, int to_field) {
    int v = 0;
    if (source->get(name, 0, field, v, false)) set(name, 0, to_field, v);
  };
  auto copy_bool = [&](const char* name, int field, int to_field, bool invert) {
    bool v = false;
    if (source->get(name, 0, field, v, false)) set(name, 0, to_field, invert ? !v : v);
  };
  if (comp_idx() < 0) {
    copy_int("Clayers", 0, 0);
    copy_bool("Cuse_sop", 0, 0, false);
    copy_bool("Cuse_eph", 0, 0, false);
    copy_int("Corder", 0, 0);
    bool ycc = false;
    // The colour transform is dropped once any component is discarded.
    if (source->get("Cycc", 0, 0, ycc, false)) set("Cycc", 0, 0, discard_components > 0 ? false : ycc);
    // Under transpose, the source's horizontal alignment becomes the vertical one. vflip inverts
    // the vertical field and hflip the horizontal one.
    copy_bool("Calign_blk_last", t, 0, vflip);
    copy_bool("Calign_blk_last", 1 - t, 1, hflip);
  }
  int levels = 0;
  // Discarding more levels than exist is an error; 5 levels with 2 discarded leave 3.
  if (source->get("Clevels", 0, 0, levels, false)) {
    if (discard_levels > levels)
      jd_raise_error(
          "Attempting to discard too many resolution levels!  Cannot discard more resolution "
          "levels than there are DWT levels.");
    set("Clevels", 0, 0, levels - discard_levels);
  }
  copy_bool("Creversible", 0, 0, false);
  copy_int("Ckernels", 0, 0);
  copy_bool("Cuse_precincts", 0, 0, false);
  copy_int("Cblk", t, 0);
  copy_int("Cblk", 1 - t, 1);
  copy_int("Cmodes", 0, 0);
  // Precinct records start at the first kept resolution.
  const int records = source->num_records("Cprecincts");
  // Records run highest resolution first, so discarding drops the leading ones: with 6 records and
  // 2 discarded, source records 2 to 5 become 0 to 3.
  for (int r = discard_levels; r < records; ++r) {
    int py = 0, px = 0;
    if (source->get("Cprecincts", r, t, py, false) && source->get("Cprecincts", r, 1 - t, px, false)) {
      set("Cprecincts", r - discard_levels, 0, py);
      set("Cprecincts", r - discard_levels, 1, px);
    }
  }
}

}  // namespace kv

// QCD and QCC: quantisation of a tile, component or tile-component.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KvClient/converters/j2k/j2k_kernels.h"
#include "KvClient/converters/j2k/j2k_param_classes.h"
#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"
#include "KvClient/converters/j2k/jd_segment_io.h"

namespace kv {

namespace {

constexpr int kMaxGuardBits = 7;
constexpr int kMaxRangeBits = 31;
// Used as the Qstep when neither Qstep nor enough explicit steps are given.
constexpr float kDefaultStep = 1.0f / 256.0f;

const std::vector<j2k_attribute_def>& qcd_vocabulary() {
  static const std::vector<j2k_attribute_def> v = {
      make_attribute_def("Qguard", "Number of guard bits.", "I", 0),
      make_attribute_def("Qderived", "Step sizes derived from the LL band.", "B", 0),
      make_attribute_def("Qstep", "Base step size for deriving irreversible steps.", "F", 0),
      make_attribute_def("Qabs_steps", "Absolute step size per band (LL first).", "F",
                         MULTI_RECORD),
      make_attribute_def("Qabs_ranges", "Range bits per band (reversible, LL first).", "I",
                         MULTI_RECORD),
  };
  return v;
}

std::string profile0_tile_warning(int tile) {
  return "Profile violation detected (code-stream is technically illegal).  QCD/QCC marker "
         "segments may only appear in the main header of a Profile-0 code-stream.  You should "
         "set \"Sprofile\" to 1 or 2.  Problem detected in tile " +
         std::to_string(tile) + ".";
}

// Reads the COD relation for the same tile and component. Without one, it reports irreversible
// with 5 levels and kernels 0. Levels outside 0..kMaxDwtLevels become 0.
bool is_reversible_at(j2k_params* self, int& levels, int& kernels) {
  bool reversible = false;
  levels = 5;
  kernels = 0;
  j2k_params* cod = self->access_cluster("COD");
  j2k_params* rel = cod ? cod->access_relation(self->tile_idx(), self->comp_idx()) : nullptr;
  if (rel) {
    rel->get("Creversible", 0, 0, reversible);
    rel->get("Clevels", 0, 0, levels);
    rel->get("Ckernels", 0, 0, kernels);
  }
  if (levels < 0 || levels > kMaxDwtLevels) levels = 0;
  return reversible;
}

}  // namespace

void jd_synthesis_gains(int kernels, int level, double& low_gain, double& high_gain) {
  // A kernels value of 1 selects the 5/3 kernel, and any other value selects the 9/7.
  const j2k_kernels k(kernels == 1 ? j2k_kernels::kW5X3 : j2k_kernels::kW9X7, false);
  const int d = std::clamp(level, 0, kMaxDwtLevels);
  low_gain = static_cast<double>(k.get_energy_gain(j2k_kernels::kLowSynthesis, d));
  // Level 0 has no high-pass band, so its high gain is 1.
  high_gain = d > 0 ? static_cast<double>(k.get_energy_gain(j2k_kernels::kHighSynthesis, d)) : 1.0;
}

jd_step_code jd_quantize_step(float step) {
  double s = step;
  int e = 0;
  // Doubles the step into [1, 2), and e counts the doublings. For 0.3 the values are 0.6 then 1.2,
  // so e = 2.
  while (s < 1.0 && e < 64) {
    s *= 2;
    ++e;
  }
  // The fraction is rounded to 11 bits: for 0.3 this gives floor(0.2 × 2048 + 0.5) = 410.
  int m = static_cast<int>(std::floor((s - 1.0) * 2048.0 + 0.5));
  // When rounding reaches 2048, the value equals 2 / 2^e, which is coded as mantissa 0 with
  // exponent e - 1.
  if (m >= 2048) {
    m = 0;
    --e;
  }
  // Steps too small for a 5-bit exponent become the smallest code.
  if (e > 31) {
    e = 31;
    m = 0;
  }
  // Steps of 2 or more cannot be coded and become the largest code, exponent 0 with mantissa 2047.
  if (e < 0 || m > 2047) {
    e = 0;
    m = 2047;
  }
  if (m < 0) m = 0;
  return {e, m};
}

float jd_step_from_code(int exponent, int mantissa) {
  // The inverse of jd_quantize_step: exponent 2 with mantissa 410 gives (1 + 410/2048) / 4 ≈
  // 0.30005.
  return static_cast<float>((1.0 + mantissa / 2048.0) / std::ldexp(1.0, exponent));
}

qcd_params::qcd_params() : j2k_params("QCD", true, true, false, &qcd_vocabulary()) {}

bool qcd_params::read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                                     int tpart_idx) {
  // Only tile-part 0 is read. A QCD belongs to an object with no component, and a QCC to a
  // component object.
  if (tpart_idx != 0 || (code != kMarkerQCD && code != kMarkerQCC)) return false;
  if (code == kMarkerQCD && comp_idx() != -1) return false;
  if (code == kMarkerQCC && comp_idx() < 0) return false;
  try {
    jd_segment_in in(bytes, num_bytes);
    // A QCC naming another component is left for that component's object.
    if (code == kMarkerQCC && in.component(codestream_components() >= 257) != comp_idx())
      return false;
    if (tile_idx() >= 0) {
      int profile = 2;
      j2k_params* siz = access_cluster("SIZ");
      if (siz && siz->get("Sprofile", 0, 0, profile) && profile == 0)
        jd_raise_warning(profile0_tile_warning(tile_idx()));
    }
    // The top 3 bits are the guard bits, and the low 5 bits give the style.
    const int sqcd = in.u8();
    set("Qguard", 0, 0, sqcd >> 5);
    const int style = sqcd & 0x1F;
    int records = 0;
    // In style 0 each band has one byte, with its range bits in the top 5 bits.
    if (style == 0) {
      while (in.remaining() > 0) set("Qabs_ranges", records++, 0, in.u8() >> 3);
    } else if (style == 1 || style == 2) {
      set("Qderived", 0, 0, style == 1);
      while (in.remaining() >= 2) {
        // The top 5 bits give the exponent and the low 11 bits the mantissa.
        const int v = in.u16();
        set("Qabs_steps", records++, 0, jd_step_from_code(v >> 11, v & 0x7FF));
      }
    } else {
      jd_raise_error("Undefined style byte found in QCD/QCC marker segment!");
    }
    // A segment with no band values is treated as too small.
    if (records == 0) throw jd_segment_too_small{};
    if (in.remaining() > 0)
      jd_raise_error("Malformed QCD/QCC marker segment encountered. The final " +
                     std::to_string(in.remaining()) + " bytes were not consumed!");
  } catch (const jd_segment_too_small&) {
    jd_raise_error("Malformed QCD/QCC marker segment encountered. Marker segment is too small.");
  }
  return true;
}

void qcd_params::finalize() {
  int guard = 0;
  // One guard bit is the default, marked as derived.
  if (!get("Qguard", 0, 0, guard)) {
    set_derived("Qguard");
    set("Qguard", 0, 0, 1);
  }
  const bool main_object = tile_idx() < 0 && comp_idx() < 0;
  const bool own_values = num_records("Qabs_steps") > 0 || num_records("Qabs_ranges") > 0 ||
                          num_records("Qstep") > 0;
  // Objects that are not main-level and have no quantisation values of their own keep what they
  // inherit.
  if (!main_object && !own_values) return;  // inherits everything

  int levels = 0, kernels = 0;
  const bool reversible = is_reversible_at(this, levels, kernels);
  // LL plus three bands per level: 5 levels give 16 bands.
  const int bands = 3 * levels + 1;

  if (reversible) {
    int r = 0;
    // Range bits that are already present are kept as they are.
    if (get("Qabs_ranges", 0, 0, r)) return;
    j2k_params* siz = access_cluster("SIZ");
    int precision = 0;
    if (!siz || !siz->get("Sprecision", comp_idx() < 0 ? 0 : comp_idx(), 0, precision))
      jd_raise_error(
          "Trying to finalize quantization parameter attributes without first providing any "
          "information about the image component bit-depths (i.e. \"Sprecision\").");
    // Range bits: the precision plus the band's nominal gain (LL 0, HL/LH 1, HH 2).
    set_derived("Qabs_ranges");
    set("Qabs_ranges", 0, 0, precision);
    // Bands run LL first, then HL, LH and HH for each level, so (b - 1) % 3 == 2 marks HH. With
    // 8-bit precision this gives LL 8, HL 9, LH 9 and HH 10. An object with no component takes the
    // precision of component 0.
    for (int b = 1; b < bands; ++b) set("Qabs_ranges", b, 0, precision + ((b - 1) % 3 == 2 ? 2 : 1));
    return;
  }

  bool derived = false;
  get("Qderived", 0, 0, derived);
  // Derived quantisation signals only the LL step.
  const int needed = derived ? 1 : bands;
  float qstep = 0;
  bool use_qstep = get("Qstep", 0, 0, qstep);
  int have = 0;
  // Counts the consecutive explicit steps, from the first, up to the number needed.
  for (float s = 0; have < needed && get("Qabs_steps", have, 0, s);) ++have;
  // With too few explicit steps and no Qstep, the default Qstep is forced and all steps are
  // derived from it.
  if (!use_qstep && have < needed) {
    if (have == 1 && !derived)
      jd_raise_warning("A single absolute step size (value = " +
                       [&] {
                         float s = 0;
                         get("Qabs_steps", 0, 0, s);
                         char buf[64];
                         std::snprintf(buf, sizeof buf, "%f", static_cast<double>(s));
                         return std::string(buf);
                       }() +
                       "), which you have provided will be ignored, since the relevant tile, "
                       "component or tile-component also has `Qderived' equal to \"no\".");
    use_qstep = true;
    qstep = kDefaultStep;
  }
  if (use_qstep) {
    // Warns only when a complete set of explicit steps is overridden.
    if (num_records("Qabs_steps") > 0 && have >= needed)
      jd_raise_warning(
          "Some absolute step sizes which you have supplied will be ignored, since `Qstep' has "
          "been used or a default value for `Qstep' has been forced.  If you want to specify "
          "explicit absolute step sizes, you must not use `Qstep' anywhere in the inheritance "
          "path of the relevant tile-component.");
    if (qstep <= 0) jd_raise_error("Absolute quantization step sizes must be strictly positive.");
    set_derived("Qabs_steps");
    for (int b = 0; b < needed; ++b) {
      // LL and bands 1..3 belong to the deepest level, and each later trio to a level one finer.
      // With 5 levels, bands 13..15 are at level 1.
      const int level = b == 0 ? levels : levels - (b - 1) / 3;
      double low = 1, high = 1;
      jd_synthesis_gains(kernels, level, low, high);
      double step = qstep;
      // The step is divided by the square root of the band's synthesis gain. HL and LH use the
      // geometric mean of the low and high gains.
      if (b == 0)
        step = qstep / std::sqrt(low);
      else if ((b - 1) % 3 == 2)
        step = qstep / std::sqrt(high);
      else
        step = qstep / std::sqrt(std::sqrt(low * high));
      set("Qabs_steps", b, 0, static_cast<float>(step));
    }
  }
  // Every own step in its exact marker form.
  const int own = num_records("Qabs_steps");
  // Each own step is stored exactly as its 16-bit code decodes, so finalised values match what a
  // marker segment carries.
  for (int b = 0; b < own; ++b) {
    float s = 0;
    if (!get("Qabs_steps", b, 0, s, false, false)) continue;
    if (!(s > 0)) jd_raise_error("Absolute quantization step sizes must be strictly positive.");
    const jd_step_code q = jd_quantize_step(s);
    set("Qabs_steps", b, 0, jd_step_from_code(q.exponent, q.mantissa));
  }
}

int qcd_params::write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) {
  // Quantisation segments go only into tile-part 0.
  if (tpart_idx != 0) return 0;
  int levels = 0, kernels = 0;
  j2k_params* cod = access_cluster("COD");
  j2k_params* rel = cod ? cod->access_relation(tile_idx(), comp_idx()) : nullptr;
  bool reversible = false;
  if (!rel || !rel->get("Clevels", 0, 0, levels) || !rel->get("Creversible", 0, 0, reversible))
    jd_raise_error(
        "Cannot write QCD/QCC marker segment without first completing relevant COD/COC "
        "information!");
  rel->get("Ckernels", 0, 0, kernels);
  int guard = 0;
  if (!get("Qguard", 0, 0, guard))
    jd_raise_error("Cannot write QCD/QCC marker segment yet! No info on guard bits.");
  // The guard bits fill 3 bits of the style byte.
  if (guard < 0 || guard > kMaxGuardBits)
    jd_raise_error("Illegal number of guard bits, " + std::to_string(guard) +
                   ". Legal range is from 0 to 7.");
  bool derived = false;
  // The derived flag matters only for irreversible coding.
  if (!reversible) get("Qderived", 0, 0, derived);
  const int bands = derived ? 1 : 3 * levels + 1;
  std::vector<int> values(bands);
  for (int b = 0; b < bands; ++b) {
    if (reversible) {
      if (!get("Qabs_ranges", b, 0, values[b]))
        jd_raise_error(
            "Insufficient absolute ranging parameters available for writing QCD/QCC marker "
            "segment");
      // Range bits must fit the 5 bits they occupy.
      if (values[b] < 0 || values[b] > kMaxRangeBits)
        jd_raise_error(
            "Absolute ranging parameters for reversibly compressed subbands must be "
            "non-negative, no larger than 31!");
    } else {
      float s = 0;
      if (!get("Qabs_steps", b, 0, s))
        jd_raise_error(
            "Insufficient absolute quantization step size parameters available for writing "
            "QCD/QCC marker segment.");
      if (!(s > 0)) jd_raise_error("Absolute quantization step sizes must be strictly positive.");
      const jd_step_code q = jd_quantize_step(s);
      values[b] = (q.exponent << 11) | q.mantissa;
    }
  }

  // Nothing is written when the last written object has the same COD levels and reversibility, the
  // same guard bits and derived flag, and the same coded value for every band.
  if (last_marked) {
    j2k_params* ref_cod = cod->access_relation(last_marked->tile_idx(), last_marked->comp_idx());
    int ref_levels = -1, ref_guard = -1;
    // The reference reversibility starts opposite, so a missing value never counts as a match.
    bool ref_reversible = !reversible, ref_derived = false;
    bool same = ref_cod && ref_cod->get("Clevels", 0, 0, ref_levels) &&
                ref_cod->get("Creversible", 0, 0, ref_reversible) && ref_levels == levels &&
                ref_reversible == reversible && last_marked->get("Qguard", 0, 0, ref_guard) &&
                ref_guard == guard;
    if (same && !reversible) {
      last_marked->get("Qderived", 0, 0, ref_derived);
      same = ref_derived == derived;
    }
    for (int b = 0; same && b < bands; ++b) {
      if (reversible) {
        same = last_marked->compare("Qabs_ranges", b, 0, values[b]);
      } else {
        float s = 0;
        same = last_marked->get("Qabs_steps", b, 0, s) && s > 0;
        if (same) {
          const jd_step_code q = jd_quantize_step(s);
          // Steps are compared in their coded form, so two steps that round to the same code count
          // as equal.
          same = ((q.exponent << 11) | q.mantissa) == values[b];
        }
      }
    }
    if (same) return 0;
  }

  if (tile_idx() >= 0) {
    int profile = 2;
    j2k_params* siz = access_cluster("SIZ");
    if (siz && siz->get("Sprofile", 0, 0, profile) && profile == 0)
      jd_raise_warning(profile0_tile_warning(tile_idx()));
  }
  std::vector<std::uint8_t> body;
  jd_segment_out w(body);
  // A QCC body starts with the component index, in one byte or two.
  if (comp_idx() >= 0) w.component(comp_idx(), codestream_components() >= 257);
  // Guard bits go in the top 3 bits, followed by the style: 0 reversible, 1 derived, 2 expounded.
  // One guard bit with expounded steps gives 34.
  w.u8(static_cast<unsigned>(guard * 32 + (reversible ? 0 : (derived ? 1 : 2))));
  for (int v : values) {
    if (reversible)
      w.u8(static_cast<unsigned>(v << 3));
    else
      w.u16(static_cast<unsigned>(v));
  }
  // A null `out` only measures the segment. The returned total includes the 2-byte marker and
  // 2-byte length.
  if (out) {
    jd_segment_out o(*out);
    o.u16(comp_idx() >= 0 ? kMarkerQCC : kMarkerQCD);
    o.u16(static_cast<unsigned>(body.size() + 2));
    out->insert(out->end(), body.begin(), body.end());
  }
  return 4 + static_cast<int>(body.size());
}

void qcd_params::copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                                  bool transpose, bool vflip, bool hflip) {
  int guard = 0;
  bool derived = false;
  float qstep = 0;
  if (source->get("Qguard", 0, 0, guard, false)) set("Qguard", 0, 0, guard);
  if (source->get("Qderived", 0, 0, derived, false)) set("Qderived", 0, 0, derived);
  if (source->get("Qstep", 0, 0, qstep, false)) set("Qstep", 0, 0, qstep);
  // Bands are stored LL first; discarding levels drops the finest bands at the end,
  // while HL and LH swap under a transpose.
  auto copy_bands = [&](const char* name, bool is_float) {
    const int n = source->num_records(name);
    if (n == 0) return;
    // A band count gives the levels it describes: 16 bands mean 5 levels.
    const int levels = (n - 1) / 3;
    const int kept_levels = std::max(0, levels - discard_levels);
    // `derived` holds the source's Qderived if present. When set, only the LL step is copied.
    const int kept = derived && is_float ? std::min(n, 1) : std::min(n, 3 * kept_levels + 1);
    for (int b = 0; b < kept; ++b) {
      int from = b;
      // A transpose swaps HL and LH within each level: band 1 takes source band 2, band 2 takes
      // band 1, and HH stays in place.
      if (transpose && b > 0 && (b - 1) % 3 < 2) from = b + ((b - 1) % 3 == 0 ? 1 : -1);
      if (is_float) {
        float v = 0;
        if (source->get(name, from, 0, v, false, false)) set(name, b, 0, v);
      } else {
        int v = 0;
        if (source->get(name, from, 0, v, false, false)) set(name, b, 0, v);
      }
    }
  };
  copy_bands("Qabs_steps", true);
  copy_bands("Qabs_ranges", false);
}

}  // namespace kv

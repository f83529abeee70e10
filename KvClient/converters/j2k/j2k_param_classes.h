#pragma once
// The marker-segment parameter classes: one cluster of the parameter tree each.
//
// Field order of two-field attributes is vertical first. Limits the standard
// sets on what a segment may carry are checked when the segment is read, so
// that no later shift or size computed from them can overflow.
#include "KvClient/converters/j2k/j2k_params.h"

namespace kv {

// Largest values a marker segment may carry.
inline constexpr int kMaxComponents = 16384;
inline constexpr int kMaxBitDepth = 38;
inline constexpr int kMaxLayers = 16384;
inline constexpr int kMaxDwtLevels = 32;
inline constexpr int kMaxCodeBlockExponent = 8;  // xcb, ycb and xcb + ycb (sizes 2^(e+2))
inline constexpr int kMaxRoiShift = 37;

// Image and tile geometry (SIZ, main header only).
class siz_params : public j2k_params {
 public:
  siz_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
  void finalize() override;

 private:
  [[noreturn]] void finalize_error(const char* opener, const std::string& text, bool dump);
};

// Coding style (COD, COC).
class cod_params : public j2k_params {
 public:
  cod_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
  void finalize() override;
};

// Quantisation (QCD, QCC).
class qcd_params : public j2k_params {
 public:
  qcd_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
  void finalize() override;
};

// Region of interest (RGN).
class rgn_params : public j2k_params {
 public:
  rgn_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
  void finalize() override;
};

// Progression order changes (POC); a tile holds one instance per POC segment.
class poc_params : public j2k_params {
 public:
  poc_params();
  j2k_params* new_instance() override;
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
};

// Component registration (CRG, main header only).
class crg_params : public j2k_params {
 public:
  crg_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
  int write_marker_segment(jd_byte_out* out, j2k_params* last_marked, int tpart_idx) override;
  bool read_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes,
                           int tpart_idx) override;
};

// Tile-part organisation; no marker segment of its own.
class org_params : public j2k_params {
 public:
  org_params();
  void copy_with_xforms(j2k_params* source, int discard_levels, int discard_components,
                        bool transpose, bool vflip, bool hflip) override;
};

// Quantisation steps in their marker form: step = (1 + mantissa/2048) / 2^exponent.
struct jd_step_code {
  int exponent;
  int mantissa;
};
jd_step_code jd_quantize_step(float step);
float jd_step_from_code(int exponent, int mantissa);

// Energy gains of the 1-D synthesis basis functions of a kernel (W9X7 = 0,
// W5X3 = 1) at a decomposition level (1 = finest).
void jd_synthesis_gains(int kernels, int level, double& low_gain, double& high_gain);

}  // namespace kv

#pragma once
// One resolution's wavelet synthesis (ISO/IEC 15444-1 Annex F) by lifting with
// symmetric extension, one output line at a time.
//
// Each pair of input lines (next lower resolution or HL for even rows, LH and HH
// for odd rows) is first synthesised horizontally into a full row; the rows then
// go through the vertical lifting steps, each step keeping a few rows of state,
// so that only a handful of lines are held however tall the resolution is.
// Irreversible inputs arrive scaled by the kernel's synthesis gains and by
// 2^-(output_shift + row_shift) (see input_scales), so that 16-bit lines hold the
// largest values the analysis could have had there; each row is scaled back by
// 2^row_shift once its horizontal steps are undone, the output by 2^output_shift.
#include <array>
#include <memory>
#include <vector>

#include "KvClient/converters/j2k/jd_line.h"
#include "KvClient/converters/j2k/jd_line_kernels.h"
#include "KvClient/converters/j2k/jd_line_source.h"

namespace kv {

class jd_sample_arena;

// The subbands above resolution 0 (HL, LH, HH) with their code-block suppliers.
struct jd_resolution_geometry {
  jd_rect rect;  // the resolution's samples
  std::array<jd_band_geometry, 3> bands;
  std::array<jd_block_supplier*, 3> suppliers{};
};

// A tile-component as the stages need it: resolution 0 is the LL band alone;
// resolutions[i] describes resolution i + 1. Suppliers are not owned.
struct jd_tile_component_geometry {
  int kernel_id = 1;  // j2k_kernels::kW5X3 or kW9X7
  bool reversible = true;
  jd_band_geometry ll;
  jd_block_supplier* ll_supplier = nullptr;
  std::vector<jd_resolution_geometry> resolutions;
};

class jd_wavelet_synthesis : public jd_line_source {
 public:
  // Largest amplitude (in nominal ranges) intermediate irreversible lines may reach.
  static constexpr double kMaxIntermediateAmplitude = 6.0;
  static constexpr int kMaxLevels = 32;
  // Most a stage scales its lines down (16-bit samples keep their sign bit).
  static constexpr int kMaxShift = 15;

  struct inputs {
    std::unique_ptr<jd_line_source> low;  // the next lower resolution
    std::unique_ptr<jd_line_source> hl, lh, hh;
  };
  // What a stage that undoes analysis level `level` (1 for the full-resolution
  // stage, counted from the image) with normalisation `normalisation` asks of its
  // four inputs, and its own shifts: its lines run 2^-output_shift below its
  // output, and rows a further 2^-row_shift below while their horizontal steps
  // are undone.
  struct input_scales {
    float ll = 1.0f, hl = 1.0f, lh = 1.0f, hh = 1.0f;
    int output_shift = 0;
    int row_shift = 0;
  };
  static input_scales scales_for(int kernel_id, bool reversible, int level, float normalisation);

  // Reserves its lines in the (not yet finalised) arena. The inputs' rectangles
  // must be the low and high halves of `rect`.
  jd_wavelet_synthesis(const jd_rect& rect, int kernel_id, bool reversible, bool sixteen_bit,
                       const input_scales& scales, inputs in, jd_sample_arena& arena, jd_line_path path);

  // Builds the stages of a tile-component up to its highest described resolution,
  // reserving their lines in `arena`; finalise the arena before the first pull.
  static std::unique_ptr<jd_line_source> build(const jd_tile_component_geometry& geometry, jd_sample_arena& arena,
                                               bool sixteen_bit, jd_line_path path = jd_default_line_path());

  void pull(jd_line& line) override;

 private:
  struct row_slot {
    int y = -1;
    jd_line line;
  };
  enum class sample_kind { rev16, irr16, rev32, float32 };

  static constexpr int kRingRows = 4;

  void take_lines();
  int mirror(int y) const;
  const jd_line& row(int level, int y);
  void compute_row(int level, int y, jd_line& out);
  void read_input_row(int y, jd_line& out);
  void lift(int step, void* t, const void* a, const void* b, int count);
  void copy_line(jd_line& out, const jd_line& in, int shift);
  void halve(jd_line& line);
  void rescale(jd_line& line, float factor);
  // A lone sample in one direction: reversible data starting at an odd
  // coordinate is halved; irreversible data loses the synthesis gain its
  // input was given, so that it comes out as the sample itself.
  void single_sample(jd_line& line, bool odd);

  inputs in_;
  jd_sample_arena* arena_;
  jd_line_path path_;
  bool reversible_;
  bool sixteen_bit_;
  sample_kind kind_;
  int output_shift_;
  int row_shift_;
  int num_steps_ = 0;
  float low_scale_ = 1.0f, high_scale_ = 1.0f;
  std::array<jd_lifting_step, 4> steps_{};
  int low_width_ = 0, high_width_ = 0;
  bool lines_taken_ = false;
  jd_line work_low_, work_high_;
  std::vector<std::array<row_slot, kRingRows>> rings_;  // level 0 (output) .. num_steps_ (input rows)
  std::vector<int> next_y_;
  int next_out_ = 0;  // relative output row
};

}  // namespace kv

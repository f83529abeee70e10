#pragma once
// The two-colour model: one bit a pixel under a context of ten neighbours from
// this row and the two rows above; flat surroundings switch to coding a run.
#include <cstdint>
#include <span>
#include <vector>

#include "KvClient/converters/pwc/PwcBitModel.h"

namespace kv::pwc {

template <class Coder>
class BiLevelModel {
 public:
  BiLevelModel(Coder& coder, int width);

  void LoadRow(std::span<const uint8_t> pixels);  // encoder: 0 or 1 a byte
  void CodeRow();
  // The row just coded, one pixel a byte.
  std::span<const uint8_t> Row() const { return {above1_.data() + kPad, static_cast<size_t>(width_)}; }

 private:
  static constexpr int kPad = 2;  // cells left of column 0 and right of the last column
  static constexpr int kMainModels = 1153;
  static constexpr int kRunTestBase = 1024;   // model 1024 + 16 * colour + bit length
  static constexpr int kRunLengthBase = 1056; // model 1056 + 32 * colour + (i - j - 1) + 16 * seen

  int Context(int x) const;
  int CodeRunLength(int colour, int len, int i, int truth);

  Coder& coder_;
  const int width_;
  std::vector<uint8_t> cur_, above1_, above2_;  // pixel x at x + kPad; spare cells read 0
  std::vector<int> flatEnd_[2];                 // first x' >= x where a row above leaves the colour
  std::vector<BitModel> main_;
};

}  // namespace kv::pwc

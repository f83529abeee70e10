#pragma once
// The 16- and 256-colour models. A row is coded as runs of one colour: flags of
// the neighbours give a context for "differs from the left" and "same as above"
// tests; a run's colour is coded when the run closes, from neighbour tests,
// recent colours of the left neighbour and, last, the integer coder. One code
// path serves both directions: Coder is RangeDecoder or RangeEncoder.
#include <cstdint>
#include <span>
#include <vector>

#include "KvClient/converters/pwc/PwcBitModel.h"
#include "KvClient/converters/pwc/PwcError.h"
#include "KvClient/converters/pwc/PwcIntegerCoder.h"

namespace kv::pwc {

// Mode flags of the model header (256-colour model only).
constexpr uint8_t kModeIntegerOnly = 1;
constexpr uint8_t kModeNoNeighbourTests = 2;
constexpr uint8_t kModeNoShortcut = 4;

template <class Coder>
class PaletteModel {
 public:
  // bits is 4 or 8.
  PaletteModel(Coder& coder, IntegerCoder& ints, int width, int bits, uint8_t mode);

  // Encoder: the row's colour indices, one a byte. Decoder: ignored.
  void LoadRow(std::span<const uint8_t> pixels);
  // Codes one row; the first call codes row 0.
  void CodeRow();
  // The row just coded, one index a byte (it is now the row above).
  std::span<const uint8_t> Row() const { return {above_.data() + 1, static_cast<size_t>(width_)}; }

 private:
  static constexpr int kMainModels = 817;
  static constexpr int kSameAsAboveBase = 256;   // model 256 + 256 * (differs-from-left) + context
  static constexpr int kRunTestBase = 769;       // model 769 + bit length
  static constexpr int kRunLengthBase = 785;     // model 785 + (i - j - 1) + 16 * seen

  // One entry of a key's recent-colour list; `node` is its place in the
  // recency order over all keys.
  struct Entry {
    uint8_t colour = 0;
    BitModel model;
    uint16_t node = 0;
  };
  // A node: which key's list holds it (-1: none yet) and its neighbours in the
  // recency order.
  struct Node {
    int key = -1;
    int prev = -1, next = -1;
  };

  int Pixel(int x) const { return cur_[x + 1]; }   // current row, x >= -1
  int Above(int x) const { return above_[x + 1]; } // row above, -1 <= x <= width
  int FlagAbove(int x) const { return flagsAbove_[x + 1]; }
  bool Excluded(int colour) const { return stamps_[colour] == counter_; }
  void Exclude(int colour) { stamps_[colour] = counter_; }
  int Context(int x) const {
    return flags_[x] | FlagAbove(x - 1) << 2 | FlagAbove(x) << 4 | FlagAbove(x + 1) << 6;
  }

  int ZeroFlagsEnd(int x);
  // Inlined into CodeRow, which keeps the coder in registers through a row.
  [[gnu::always_inline]] void CodeFirstRow(Coder& c);
  [[gnu::always_inline]] void CodeLaterRow(Coder& c);
  [[gnu::always_inline]] void CodeSameAsAbove(Coder& c, int x, int model);
  [[gnu::always_inline]] void Commit(Coder& c, int end, bool rowEnd);
  [[gnu::always_inline]] int CodeRunLength(Coder& c, int len, int i, int truth);
  void CodeIntegerRow(Coder& c);
  int CodeColour(Coder& c, int x);
  int CodeColour256(Coder& c, int x, int truth);
  int CodeColour16(Coder& c, int x, int truth);
  int CheckColour(int v) const;

  bool CanWalk(const std::vector<Entry>& list) const;
  size_t FindInList(Coder& coder, std::vector<Entry>& list, bool lastFree, int truth);
  int ListToFront(int key, size_t at);
  void Recycle(int key, int colour);
  void NodeToFront(int i);

  Coder& coder_;
  IntegerCoder& ints_;
  const int width_;
  const int bits_;
  const uint8_t mode_;
  const int colours_;
  int row_ = 0;

  std::vector<uint8_t> cur_;         // guard, width pixels, guard
  std::vector<uint8_t> above_;
  std::vector<uint8_t> flags_;       // flag of pixel x at x + 1; x = -1 reads 0
  std::vector<uint8_t> flagsAbove_;  // x = -1 .. width + 1, then 8 spare cells for word reads
  int stretchStart_ = -1;            // flags above are 0 from here to stretchEnd_
  int stretchEnd_ = -1;
  std::vector<uint32_t> stamps_;
  uint32_t counter_ = 1;
  int runStart_ = 0;
  int runColour_ = -1;

  std::vector<BitModel> main_;
  std::vector<BitModel> neighbour_;  // [which * 256 + colour], which 0 = above-left, 1 = above
  std::vector<BitModel> shortcut_;   // per key
  std::vector<Node> nodes_;
  std::vector<std::vector<Entry>> lists_;  // per key, most recent first
  int front_ = -1;
  int back_ = -1;
};

}  // namespace kv::pwc

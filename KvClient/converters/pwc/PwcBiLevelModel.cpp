/*
 * Codes a two-colour picture one row at a time through a coder shared by encoder and decoder: the
 * encoder calls LoadRow then CodeRow, the decoder calls CodeRow then reads Row. Each pixel is one
 * bit under a ten-neighbour context. When that context is all 0 or all 1 the model codes a run
 * instead, bounded by flatEnd_, which marks where the rows above stop holding that colour. After
 * each row the three buffers rotate and flatEnd_ is rebuilt from the two rows now above.
 */
#include "KvClient/converters/pwc/PwcBiLevelModel.h"

#include <algorithm>

#include "KvClient/converters/pwc/PwcError.h"
#include "KvClient/converters/pwc/PwcRangeCoder.h"

namespace kv::pwc {

template <class Coder>
BiLevelModel<Coder>::BiLevelModel(Coder& coder, int width)
    : coder_(coder),
      width_(width),
      cur_(width + 2 * kPad, 0),
      above1_(width + 2 * kPad, 0),
      above2_(width + 2 * kPad, 0),
      main_(kMainModels) {
  // Above the first row everything reads white.
  flatEnd_[0].assign(width + 1, width);
  // Colour 1 never fills the rows above the first row, so its stretch from each x ends at x
  // itself.
  flatEnd_[1].resize(width + 1);
  for (int x = 0; x <= width; ++x) flatEnd_[1][x] = x;
}

template <class Coder>
void BiLevelModel<Coder>::LoadRow(std::span<const uint8_t> pixels) {
  for (int x = 0; x < width_; ++x) {
    if (pixels[x] > 1) throw PwcCodecError("colour index beyond the depth");
    cur_[x + kPad] = pixels[x];
  }
}

// Bits 0-1: of this row; 2-6: X+2, X+1, X, X-1, X-2 of the row above;
// 7-9: X+1, X, X-1 of the row two above.
template <class Coder>
int BiLevelModel<Coder>::Context(int x) const {
  const uint8_t* c = cur_.data() + kPad + x;
  const uint8_t* a = above1_.data() + kPad + x;
  const uint8_t* b = above2_.data() + kPad + x;
  return c[-1] | c[-2] << 1 | a[2] << 2 | a[1] << 3 | a[0] << 4 | a[-1] << 5 | a[-2] << 6 | b[1] << 7 |
         b[0] << 8 | b[-1] << 9;
}

template <class Coder>
void BiLevelModel<Coder>::CodeRow() {
  constexpr bool kEnc = Coder::kEncoding;
  uint8_t* row = cur_.data() + kPad;
  const uint8_t* a1 = above1_.data() + kPad;
  const uint8_t* a2 = above2_.data() + kPad;
  int x = 0;
  int ctx = Context(0);
  while (x < width_) {
    if (ctx == 0 || ctx == 1023) {
      const int colour = ctx & 1;
      // Both rows above hold the colour at x, so stop > x and len is at least 1; len 5 gives i =
      // 3.
      const int stop = flatEnd_[colour][x];
      const int len = stop - x;
      const int i = BitLength(static_cast<unsigned>(len - 1));
      int firstOther = stop;
      if (kEnc) {
        for (int p = x; p < stop; ++p)
          if (row[p] != colour) {
            firstOther = p;
            break;
          }
      }
      // First bit: does the whole stretch keep the colour? A yes fills the stretch and jumps to
      // stop.
      if (coder_.Code(main_[kRunTestBase + 16 * colour + i], kEnc && firstOther == stop)) {
        std::fill(row + x, row + stop, static_cast<uint8_t>(colour));
        x = stop;
        if (x < width_) ctx = Context(x);
        continue;
      }
      // Otherwise the offset of the first pixel of the other colour is coded and that pixel is set
      // to the opposite colour, so coding resumes one past it.
      const int r = CodeRunLength(colour, len, i, firstOther - x);
      const int at = std::min(x + r, width_);
      std::fill(row + x, row + at, static_cast<uint8_t>(colour));
      if (at < width_) row[at] = static_cast<uint8_t>(1 - colour);
      x = at + 1;
      if (x < width_) ctx = Context(x);
      continue;
    }
    const int v = coder_.Code(main_[ctx], kEnc && row[x]);
    row[x] = static_cast<uint8_t>(v);
    ++x;
    // Move the context one pixel right.
    if (x < width_)
      ctx = ((ctx & 1) << 1 | v) | ((((ctx >> 2) << 1) & 31) | a1[x + 2]) << 2 | ((((ctx >> 7) << 1) & 7) | a2[x + 1]) << 7;
  }
  // This row becomes the row above; the spare cells stay 0.
  std::swap(above2_, above1_);
  std::swap(above1_, cur_);
  const uint8_t* a = above1_.data() + kPad;
  const uint8_t* b = above2_.data() + kPad;
  // One pass for both colours, written so that it compiles to conditional moves.
  int* end0 = flatEnd_[0].data();
  int* end1 = flatEnd_[1].data();
  int e0 = width_, e1 = width_;
  for (int p = width_ - 1; p >= 0; --p) {
    // Scanning right to left, e0 is the first p' >= p where either row above is not 0; rows above
    // 0,0,1,0 over 0,0,0,0 give end0 = 2,2,2,4.
    e0 = ((a[p] == 0) & (b[p] == 0)) ? e0 : p;
    e1 = ((a[p] == 1) & (b[p] == 1)) ? e1 : p;
    end0[p] = e0;
    end1[p] = e1;
  }
}

template <class Coder>
int BiLevelModel<Coder>::CodeRunLength(int colour, int len, int i, int truth) {
  int v = 0;
  int seen = 0;
  for (int j = i - 1; j >= 0; --j) {
    const int weight = 1 << j;
    if (v + weight > len) continue;
    if (coder_.Code(main_[kRunLengthBase + 32 * colour + (i - j - 1) + 16 * seen],
                    Coder::kEncoding && (truth & weight))) {
      v += weight;
      seen = 1;
    }
  }
  return v;
}

// Both coders are instantiated here because the template bodies live in this file.
template class BiLevelModel<RangeDecoder>;
template class BiLevelModel<RangeEncoder>;

}  // namespace kv::pwc

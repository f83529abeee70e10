#include "KvClient/converters/j2k/jd_codeblock_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

namespace {

// Context indices: 0-8 zero coding, 9 run length, 10-14 sign coding, 15 first
// refinement without significant neighbours, 16 with, 17 later refinements.
constexpr int kRunContext = 9;
constexpr int kSignContextBase = 10;
constexpr int kRefineContextBase = 15;

// Zero-coding labels of Table D.1, indexed by the 9-bit neighbourhood (bit 0
// top-left, 1 above, 2 top-right, 3 left, 4 self (ignored), 5 right, 6 bottom-left,
// 7 below, 8 bottom-right). Table 0: horizontal pair primary (LL, LH); 1: vertical
// primary (HL); 2: diagonals primary (HH).
using ZcTable = std::array<std::uint8_t, 512>;

constexpr int ZcLabel(int h, int v, int d, int kind) {
  if (kind == 1) {
    const int t = h;
    h = v;
    v = t;
  }
  if (kind == 2) {
    const int hv = h + v;
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : (hv == 1 ? 4 : 3);
    return hv >= 2 ? 2 : hv;
  }
  if (h == 2) return 8;
  if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
  if (v == 2) return 4;
  if (v == 1) return 3;
  return d >= 2 ? 2 : d;
}

constexpr std::array<ZcTable, 3> MakeZcTables() {
  std::array<ZcTable, 3> tables{};
  for (int kind = 0; kind < 3; ++kind) {
    for (int n = 0; n < 512; ++n) {
      const int h = ((n >> 3) & 1) + ((n >> 5) & 1);
      const int v = ((n >> 1) & 1) + ((n >> 7) & 1);
      const int d = (n & 1) + ((n >> 2) & 1) + ((n >> 6) & 1) + ((n >> 8) & 1);
      tables[static_cast<std::size_t>(kind)][static_cast<std::size_t>(n)] =
          static_cast<std::uint8_t>(ZcLabel(h, v, d, kind));
    }
  }
  return tables;
}

constexpr std::array<ZcTable, 3> kZcTables = MakeZcTables();

// Sign coding of Table D.3, indexed by significance and sign of the four direct
// neighbours (bits: left sig, left neg, right sig, right neg, up sig, up neg, down
// sig, down neg); entry = (label - 9) x 2 + XOR bit.
constexpr std::array<std::uint8_t, 256> MakeSignTable() {
  std::array<std::uint8_t, 256> t{};
  for (int n = 0; n < 256; ++n) {
    auto contribution = [n](int at) { return (n >> at) & 1 ? (((n >> (at + 1)) & 1) ? -1 : 1) : 0; };
    const int h = std::clamp(contribution(0) + contribution(2), -1, 1);
    const int v = std::clamp(contribution(4) + contribution(6), -1, 1);
    int label, flip;
    if (h == 0) {
      label = 9 + (v < 0 ? -v : v);
      flip = v < 0;
    } else {
      label = 12 + v * h;
      flip = h < 0;
    }
    t[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>((label - 9) * 2 + flip);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kSignTable = MakeSignTable();

// Besides the 9 significance bits, a sample's neighbourhood word carries the
// signs of its four direct neighbours, set when they become significant.
constexpr int kZcMask = 0x1FF;
constexpr int kLeftNegative = 1 << 9, kRightNegative = 1 << 10, kUpNegative = 1 << 11, kDownNegative = 1 << 12;

// kSignTable's entry for a neighbourhood word, indexed by its bits 1 to 12.
constexpr std::array<std::uint8_t, 4096> MakeSignByNeighbourhood() {
  std::array<std::uint8_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    const int n = i << 1;
    const int index = ((n >> 3) & 1) | (((n & kLeftNegative) ? 1 : 0) << 1) | (((n >> 5) & 1) << 2) |
                      (((n & kRightNegative) ? 1 : 0) << 3) | (((n >> 1) & 1) << 4) |
                      (((n & kUpNegative) ? 1 : 0) << 5) | (((n >> 7) & 1) << 6) | (((n & kDownNegative) ? 1 : 0) << 7);
    t[static_cast<std::size_t>(i)] = kSignTable[static_cast<std::size_t>(index)];
  }
  return t;
}

constexpr std::array<std::uint8_t, 4096> kSignByNeighbourhood = MakeSignByNeighbourhood();

constexpr std::int32_t kSignBit = static_cast<std::int32_t>(0x80000000u);

// The same flag in each of the four samples of a stripe column.
constexpr std::uint32_t Column(std::uint8_t flag) { return 0x01010101u * flag; }

inline std::uint32_t LoadColumn(const std::uint8_t* f) {
  std::uint32_t v;
  std::memcpy(&v, f, sizeof v);
  return v;
}

inline void StoreColumn(std::uint8_t* f, std::uint32_t v) { std::memcpy(f, &v, sizeof v); }

inline std::uint64_t LoadColumn(const std::uint16_t* n) {
  std::uint64_t v;
  std::memcpy(&v, n, sizeof v);
  return v;
}

// The sign of a sample that just became significant: from the context of its
// neighbourhood word, or raw.
template <bool Raw>
[[gnu::always_inline]] inline int DecodeSign(jd_mq_registers& mq, jd_mq_context* contexts, int neighbourhood) {
  if (Raw) return mq.get_raw_bit();
  const int entry = kSignByNeighbourhood[static_cast<std::size_t>((neighbourhood >> 1) & 0xFFF)];
  return mq.decode_by_masks(contexts[kSignContextBase + (entry >> 1)]) ^ (entry & 1);
}

// Tells the eight neighbours of the sample at n (row `row` of its stripe) that it
// is significant; in causal mode the last row of the stripe above never learns of
// a sample in the first row of this one.
[[gnu::always_inline]] inline void TellNeighbours(std::uint16_t* n, std::ptrdiff_t stripe_step, int row, bool causal,
                                                  int sign) {
  if (row == 0) {
    if (!causal) {
      std::uint16_t* up = n - stripe_step + 3;
      up[-4] |= 1 << 8;
      up[0] |= static_cast<std::uint16_t>(1 << 7 | (sign ? kDownNegative : 0));
      up[4] |= 1 << 6;
    }
  } else {
    n[-5] |= 1 << 8;
    n[-1] |= static_cast<std::uint16_t>(1 << 7 | (sign ? kDownNegative : 0));
    n[3] |= 1 << 6;
  }
  n[-4] |= static_cast<std::uint16_t>(1 << 5 | (sign ? kRightNegative : 0));
  n[4] |= static_cast<std::uint16_t>(1 << 3 | (sign ? kLeftNegative : 0));
  std::uint16_t* down = row == 3 ? n + stripe_step - 3 : n + 1;
  down[-4] |= 1 << 2;
  down[0] |= static_cast<std::uint16_t>(1 << 1 | (sign ? kUpNegative : 0));
  down[4] |= 1 << 0;
}

}  // namespace

std::unique_ptr<jd_codeblock_decoder> jd_codeblock_decoder::create() {
  return std::unique_ptr<jd_codeblock_decoder>(new (std::nothrow) jd_codeblock_decoder());
}

void jd_codeblock_decoder::reset_contexts() {
  for (jd_mq_context& c : contexts_) c.init(0);
  contexts_[0].init(4);
  contexts_[kRunContext].init(3);
}

// The passes run on a local copy of the arithmetic decoder's registers, written
// back when they end.

template <bool Raw>
void jd_codeblock_decoder::significance_pass(jd_codeblock_record& block, int plane) {
  jd_mq_registers mq = coder_.registers();
  jd_mq_context* const cx = contexts_;
  const std::uint8_t* const zc = zc_table_;
  const std::ptrdiff_t step = stripe_step_;
  const bool causal = causal_;
  // The midpoint of the new interval: 1.5 x 2^plane.
  const std::int32_t magnitude = (1 << plane) | (plane > 0 ? 1 << (plane - 1) : 0);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    const int height = std::min(4, rows_ - s0);
    std::uint8_t* f = flags_.data() + index(0, s0);
    std::uint16_t* nb = neighbours_.data() + index(0, s0);
    std::int32_t* words = block.samples.data() + static_cast<std::size_t>((s0 >> 2) * columns_) * 4;
    for (int x = 0; x < columns_; ++x, f += 4, nb += 4, words += 4) {
      // Nothing to do where no sample has a significant neighbour, or where all four
      // are significant already.
      if (LoadColumn(nb) == 0 || (LoadColumn(f) & Column(kSig)) == Column(kSig)) continue;
      for (int r = 0; r < height; ++r) {
        if (f[r] & kSig) continue;
        const int n = nb[r];
        if (n == 0) continue;
        f[r] |= kVisited;
        const int bit = Raw ? mq.get_raw_bit() : mq.decode_by_masks(cx[zc[n & kZcMask]]);
        if (!bit) continue;
        const int sign = DecodeSign<Raw>(mq, cx, n);
        f[r] |= kSig;
        TellNeighbours(nb + r, step, r, causal, sign);
        words[r] = magnitude | (sign ? kSignBit : 0);
      }
    }
  }
  coder_.set_registers(mq);
}

template <bool Raw>
void jd_codeblock_decoder::refinement_pass(jd_codeblock_record& block, int plane) {
  jd_mq_registers mq = coder_.registers();
  jd_mq_context* const cx = contexts_;
  const std::int32_t half = plane > 0 ? 1 << (plane - 1) : 0;
  const std::int32_t clear = ~(1 << plane);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    std::uint8_t* f = flags_.data() + index(0, s0);
    const std::uint16_t* nb = neighbours_.data() + index(0, s0);
    std::int32_t* words = block.samples.data() + static_cast<std::size_t>((s0 >> 2) * columns_) * 4;
    for (int x = 0; x < columns_; ++x, f += 4, nb += 4, words += 4) {
      // Rows past the block's end never become significant: their flags stay clear.
      std::uint32_t due = LoadColumn(f) & Column(kDue);
      while (due != 0) {
        const int r = std::countr_zero(due) >> 3;
        due &= due - 1;
        int bit;
        if (Raw) {
          bit = mq.get_raw_bit();
        } else {
          const int context = (f[r] & kRefined) ? kRefineContextBase + 2 : kRefineContextBase + (nb[r] != 0 ? 1 : 0);
          bit = mq.decode(cx[context]);
        }
        f[r] |= kRefined;
        std::int32_t& word = words[r];
        const std::int32_t m = ((word & 0x7FFFFFFF) & clear) | (bit << plane) | half;
        word = (word & kSignBit) | m;
      }
    }
  }
  coder_.set_registers(mq);
}

void jd_codeblock_decoder::cleanup_pass(jd_codeblock_record& block, int plane) {
  static_assert(kDue == kSig << 2, "leaving a column turns kSig into kDue by a shift");
  jd_mq_registers mq = coder_.registers();
  jd_mq_context* const cx = contexts_;
  const std::uint8_t* const zc = zc_table_;
  const std::ptrdiff_t step = stripe_step_;
  const bool causal = causal_;
  const std::int32_t magnitude = (1 << plane) | (plane > 0 ? 1 << (plane - 1) : 0);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    const int height = std::min(4, rows_ - s0);
    std::uint8_t* f = flags_.data() + index(0, s0);
    std::uint16_t* nb = neighbours_.data() + index(0, s0);
    std::int32_t* words = block.samples.data() + static_cast<std::size_t>((s0 >> 2) * columns_) * 4;
    for (int x = 0; x < columns_; ++x, f += 4, nb += 4, words += 4) {
      int r = 0;
      bool skip_column = false;
      if (height == 4 && (LoadColumn(f) & Column(kSig | kVisited)) == 0 && LoadColumn(nb) == 0) {
        // Run mode: one symbol says whether the whole column stays insignificant.
        if (mq.decode(cx[kRunContext]) == 0) {
          skip_column = true;
        } else {
          r = mq.decode_uniform();
          r = 2 * r + mq.decode_uniform();
          const int sign = DecodeSign<false>(mq, cx, nb[r]);
          f[r] |= kSig;
          TellNeighbours(nb + r, step, r, causal, sign);
          words[r] = magnitude | (sign ? kSignBit : 0);
          ++r;
        }
      }
      const std::uint32_t done = LoadColumn(f) & Column(kSig | kVisited);
      if (!skip_column && ((done & Column(kSig)) | ((done & Column(kVisited)) >> 1)) != Column(kSig)) {
        for (; r < height; ++r) {
          if (f[r] & (kSig | kVisited)) continue;
          const int n = nb[r];
          if (!mq.decode(cx[zc[n & kZcMask]])) continue;
          const int sign = DecodeSign<false>(mq, cx, n);
          f[r] |= kSig;
          TellNeighbours(nb + r, step, r, causal, sign);
          words[r] = magnitude | (sign ? kSignBit : 0);
        }
      }
      // Leaving the column: samples significant now are refined from the next plane on.
      const std::uint32_t c = LoadColumn(f);
      StoreColumn(f, (c & ~Column(kVisited)) | ((c & Column(kSig)) << 2));
    }
  }
  coder_.set_registers(mq);
}

bool jd_codeblock_decoder::finish_segment(bool check) {
  if (coder_.active()) {
    padding_run_ += static_cast<std::uint64_t>(std::max(coder_.registers().S - kTerminationPadding, 0));
  }
  return coder_.finish(check);
}

jd_codeblock_decoder::Outcome jd_codeblock_decoder::decode_passes(jd_codeblock_record& block, int passes,
                                                                  int max_passes) {
  std::fill(flags_.begin(), flags_.end(), 0);
  std::fill(neighbours_.begin(), neighbours_.end(), 0);
  std::fill(block.samples.begin(), block.samples.end(), 0);
  reset_contexts();
  const int modes = block.modes;
  const bool checking = (modes & kModeErterm) && (block.resilient || block.fussy);
  const bool policing = block.resilient || block.fussy;
  const int top_plane = jd_codeblock_record::kMaxBitPlanes - block.missing_msbs;
  std::uint8_t* bytes = block.byte_buffer();
  int last_good_cleanup_end = 0;
  int pass = 0;
  passes_run_ = 0;
  padding_run_ = 0;
  while (pass < passes) {
    const int seg_start = pass;
    const int nominal = jd_segment_max_passes(modes, pass);
    const int seg_passes = std::min(nominal, passes - pass);
    // A segment cut short by missing passes (a rate) cannot be checked: its bytes are
    // those the encoder made for the whole segment, up to where it cut them, so
    // neither its termination nor its segmentation symbols need come out right
    // (OpenJPEG's encoder at a rate leaves wrong ones even in the segment's first
    // passes, and the peers decode such blocks whole).
    const bool complete = seg_passes == nominal || passes >= max_passes;
    int seg_bytes = 0;
    for (int k = pass; k < pass + seg_passes; ++k) seg_bytes += std::max(block.pass_lengths[static_cast<std::size_t>(k)], 0);
    const bool raw = jd_segment_is_raw(modes, pass);
    coder_.start(bytes, seg_bytes, !raw);
    for (int k = 0; k < seg_passes; ++k, ++pass) {
      if (pass > 0 && (modes & kModeReset)) reset_contexts();
      ++passes_run_;
      const int plane = top_plane - (pass + 2) / 3;
      switch (pass % 3) {
        case 1:
          if (raw) {
            significance_pass<true>(block, plane);
          } else {
            significance_pass<false>(block, plane);
          }
          break;
        case 2:
          if (raw) {
            refinement_pass<true>(block, plane);
          } else {
            refinement_pass<false>(block, plane);
          }
          break;
        default:
          cleanup_pass(block, plane);
          if (modes & kModeSegmark) {
            const int mark = coder_.decode_uniform_pair() * 4 + coder_.decode_uniform_pair();
            if (mark != 10 && policing && complete) {
              finish_segment(false);
              int keep = pass < 3 ? 0 : pass - 2;
              if (checking) keep = std::max(keep, seg_start);
              return {true, keep};
            }
            last_good_cleanup_end = pass + 1;
          }
          break;
      }
    }
    if (!finish_segment(checking && complete)) {
      return {true, (modes & kModeSegmark) ? last_good_cleanup_end : seg_start};
    }
    bytes += seg_bytes;
  }
  return {};
}

int jd_codeblock_decoder::passes_for_bytes(std::size_t bytes, int samples) {
  const std::uint64_t most = jd_codeblock_record::kMaxPasses;
  // Blocks hold at most 4096 samples, so a byte count beyond this buys every pass.
  const std::uint64_t b = std::min<std::uint64_t>(bytes, most);
  const std::uint64_t work = kFreeBlockWork + kBlockWorkPerByte * b;
  return static_cast<int>(std::min(most, work / static_cast<std::uint64_t>(std::max(samples, 1))));
}

void jd_codeblock_decoder::decode(jd_codeblock_record& block) {
  if (block.rows > kMaxBlockSide || block.columns > kMaxBlockSide ||
      static_cast<long long>(block.rows) * block.columns > jd_codeblock_record::kMaxBlockSamples) {
    jd_error_report e;
    e << "Code-block dimensions " << block.rows << " x " << block.columns
      << " exceed the limits of the standard (4096 samples, sides up to 1024).";
    e.close();
  }
  rows_ = std::max(block.rows, 0);
  columns_ = std::max(block.columns, 0);
  block.grow_samples();
  causal_ = (block.modes & kModeCausal) != 0;
  zc_table_ = kZcTables[block.orientation == 1 ? 1 : (block.orientation == 3 ? 2 : 0)].data();
  stripe_step_ = (columns_ + 2) * 4;
  // decode_passes clears them.
  flags_.resize(static_cast<std::size_t>(stripe_step_) * static_cast<std::size_t>((rows_ + 3) / 4 + 2));
  neighbours_.resize(flags_.size());

  // A block missing 30 or more planes has nothing left to code.
  int passes = 0;
  if (block.missing_msbs >= 0 && block.missing_msbs < jd_codeblock_record::kMaxBitPlanes) {
    passes = std::min(block.num_passes, 3 * (jd_codeblock_record::kMaxBitPlanes - block.missing_msbs) - 2);
  }
  passes = std::clamp(passes, 0, static_cast<int>(block.pass_lengths.size()));
  if (rows_ == 0 || columns_ == 0) passes = 0;
  const int max_passes = 3 * (block.K - block.missing_msbs) - 2;

  // Every byte the passes claim must sit in the buffer, with the two spare bytes the
  // arithmetic decoder borrows.
  std::size_t total = 0;
  for (int k = 0; k < passes; ++k) total += static_cast<std::size_t>(std::max(block.pass_lengths[static_cast<std::size_t>(k)], 0));
  block.set_max_bytes(total, true);
  passes = std::min(passes, passes_for_bytes(total, rows_ * columns_));

  for (;;) {
    const Outcome outcome = decode_passes(block, passes, max_passes);
    // The passes that ran are paid for, and the padding they met; a refused charge
    // ends the decode.
    const std::uint64_t work = static_cast<std::uint64_t>(passes_run_) * static_cast<std::uint64_t>(rows_) *
                                   static_cast<std::uint64_t>(columns_) +
                               kPaddingWork * padding_run_;
    if (meter_ && work > 0 && !meter_->charge(work)) {
      jd_raise_error("The code-stream asks for more code-block decoding than its size allows.");
    }
    if (!outcome.corrupt) return;
    if (block.fussy) {
      jd_error_report e;
      e << "Encountered incorrectly terminated codeword segment, or invalid SEGMARK symbol in code-block "
           "bit-stream.  You may like to use the \"resilient\" mode to recover from and conceal such errors.";
      e.close();
    }
    if (!block.corrupted_seen) {
      block.corrupted_seen = true;
      jd_warning_report w;
      w << "One or more corrupted block bit-streams detected.\n";
      w.close();
    }
    if (outcome.keep_passes >= passes) return;  // cannot happen; never loop
    passes = outcome.keep_passes;
  }
}

}  // namespace kv

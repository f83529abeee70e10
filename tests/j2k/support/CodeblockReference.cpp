/*
 * Decodes one JPEG 2000 code-block's coding passes sample by sample, filling the record's samples
 * with sign-and-magnitude words. decode checks the dimensions, sizes two bordered grids
 * (per-sample flags and neighbourhood words) and caps the pass count. It then calls decode_passes,
 * which clears all state and runs the passes segment by segment in the order cleanup,
 * significance, refinement. If a segment proves corrupt, decode_passes returns how many passes to
 * keep, and decode starts again with that many. become_significant feeds all three passes: it
 * records a new significant sample in its eight neighbours' words, which the zero-coding and sign
 * lookups then read.
 */
#include "support/CodeblockReference.h"

#include <algorithm>
#include <array>

#include "KvClient/converters/j2k/jd_codeblock_decoder.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace kvtest {

using namespace kv;

namespace {

// Context indices: 0-8 zero coding, 9 run length, 10-14 sign coding, 15 first
// refinement without significant neighbours, 16 with, 17 later refinements.
constexpr int kRunContext = 9;
// The sign contexts 10 to 14 are reached as this base plus the label minus 9 that kSignTable
// stores.
constexpr int kSignContextBase = 10;
constexpr int kRefineContextBase = 15;

// Zero-coding labels of Table D.1, indexed by the 9-bit neighbourhood (bit 0
// top-left, 1 above, 2 top-right, 3 left, 4 self (ignored), 5 right, 6 bottom-left,
// 7 below, 8 bottom-right). Table 0: horizontal pair primary (LL, LH); 1: vertical
// primary (HL); 2: diagonals primary (HH).
using ZcTable = std::array<std::uint8_t, 512>;

// Maps counts of significant horizontal (h, 0 to 2), vertical (v, 0 to 2) and diagonal (d, 0 to 4)
// neighbours to a label from 0 to 8; for example h=1, v=0, d=2 in table 0 gives 6.
constexpr int ZcLabel(int h, int v, int d, int kind) {
  // The vertical-primary table is the horizontal one with h and v exchanged.
  if (kind == 1) {
    const int t = h;
    h = v;
    v = t;
  }
  // In the diagonal table, d decides first and h+v only splits within a d value; for example d=1
  // with h+v=1 gives 4.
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
      // h counts the left and right bits (3, 5), v counts above and below (1, 7), and d counts the
      // four corners; bit 4 is never read. For example n=0x28 sets bits 3 and 5, so h=2, which
      // gives 8 in table 0, 4 in table 1 (v=2 after the swap) and 2 in table 2.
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
    // A significant neighbour adds +1, or -1 if its negative bit is set; an insignificant one adds
    // 0. Each axis's sum is then clamped to -1..1.
    auto contribution = [n](int at) { return (n >> at) & 1 ? (((n >> (at + 1)) & 1) ? -1 : 1) : 0; };
    const int h = std::clamp(contribution(0) + contribution(2), -1, 1);
    const int v = std::clamp(contribution(4) + contribution(6), -1, 1);
    int label, flip;
    // With no horizontal bias the label rises with |v|. Otherwise it is 11, 12 or 13 as v opposes,
    // is absent from or agrees with h. The XOR bit follows the sign of the axis that chose the
    // label.
    if (h == 0) {
      label = 9 + (v < 0 ? -v : v);
      flip = v < 0;
    } else {
      label = 12 + v * h;
      flip = h < 0;
    }
    // For example a lone positive left neighbour gives h=1, v=0, label 12 and flip 0, so the entry
    // is 6; sign_context turns that into context 10 + 3 = 13.
    t[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>((label - 9) * 2 + flip);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kSignTable = MakeSignTable();

// Besides the 9 significance bits, a sample's neighbourhood word carries the
// signs of its four direct neighbours, set when they become significant.
constexpr int kZcMask = 0x1FF;
// These bits are set only together with the matching significance bit (see become_significant), so
// a word with zero significance bits is zero.
constexpr int kLeftNegative = 1 << 9, kRightNegative = 1 << 10, kUpNegative = 1 << 11, kDownNegative = 1 << 12;

// kSignTable's entry for a neighbourhood word, indexed by its bits 1 to 12.
constexpr std::array<std::uint8_t, 4096> MakeSignByNeighbourhood() {
  std::array<std::uint8_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    // Shifting back restores the word's bit positions. Bit 0 (bottom-right corner) is dropped by
    // the index, because the sign context never looks at corners.
    const int n = i << 1;
    // Gathers left (bit 3), right (5), up (1) and down (7) significance, each with its negative
    // bit, into the order kSignTable expects.
    const int index = ((n >> 3) & 1) | (((n & kLeftNegative) ? 1 : 0) << 1) | (((n >> 5) & 1) << 2) |
                      (((n & kRightNegative) ? 1 : 0) << 3) | (((n >> 1) & 1) << 4) |
                      (((n & kUpNegative) ? 1 : 0) << 5) | (((n >> 7) & 1) << 6) | (((n & kDownNegative) ? 1 : 0) << 7);
    t[static_cast<std::size_t>(i)] = kSignTable[static_cast<std::size_t>(index)];
  }
  return t;
}

constexpr std::array<std::uint8_t, 4096> kSignByNeighbourhood = MakeSignByNeighbourhood();

// Sample words keep the sign in bit 31 and the magnitude in the bits below it.
constexpr std::int32_t kSignBit = static_cast<std::int32_t>(0x80000000u);

}  // namespace

// Contexts 0 and the run context start from their own initial states and every other context from
// state 0. Reset mode calls this again between passes.
void CodeblockReference::reset_contexts() {
  for (jd_mq_context& c : contexts_) c.init(0);
  contexts_[0].init(4);
  contexts_[kRunContext].init(3);
}

// The +1 on each coordinate skips the grid's one-sample border, so x=-1 or y=rows_ reach border
// cells and never leave the vector.
int CodeblockReference::neighbourhood(int x, int y) const {
  return neighbours_[static_cast<std::size_t>((y + 1) * stride_ + x + 1)];
}

void CodeblockReference::sign_context(int x, int y, int& context, int& flip) const {
  // The word knows exactly the neighbours the standard lets the sign see (in
  // causal mode, a stripe's last row never learns of the row below it).
  const int entry = kSignByNeighbourhood[static_cast<std::size_t>((neighbourhood(x, y) >> 1) & 0xFFF)];
  // Entries hold (label - 9) x 2 + flip, so halving recovers the context offset and the low bit is
  // the XOR applied to the decoded sign.
  context = kSignContextBase + (entry >> 1);
  flip = entry & 1;
}

// The three passes all call this, and it updates neighbour words at once, so samples visited later
// in the same pass already see the newly significant sample.
void CodeblockReference::become_significant(jd_codeblock_record& block, int x, int y, int sign, int plane) {
  flags(x, y) |= static_cast<std::uint8_t>(kSig | (sign ? kNegative : 0));
  // Tell the eight neighbours; in causal mode the last row of the stripe above
  // never learns of a sample in the first row of this one.
  std::uint16_t* n = &neighbours_[static_cast<std::size_t>((y + 1) * stride_ + x + 1)];
  const std::size_t w = static_cast<std::size_t>(stride_);
  // y & 3 == 0 marks the first row of a stripe; in causal mode the row above gets neither
  // significance nor sign from it.
  if (!(causal_ && (y & 3) == 0)) {
    n[-static_cast<std::ptrdiff_t>(w) - 1] |= 1 << 8;
    // From the upper neighbour's view this sample is below it, so it gets bit 7 and the
    // down-negative sign; the other neighbours follow the same mirroring.
    n[-static_cast<std::ptrdiff_t>(w)] |= static_cast<std::uint16_t>(1 << 7 | (sign ? kDownNegative : 0));
    n[-static_cast<std::ptrdiff_t>(w) + 1] |= 1 << 6;
  }
  n[-1] |= static_cast<std::uint16_t>(1 << 5 | (sign ? kRightNegative : 0));
  n[1] |= static_cast<std::uint16_t>(1 << 3 | (sign ? kLeftNegative : 0));
  n[w - 1] |= 1 << 2;
  n[w] |= static_cast<std::uint16_t>(1 << 1 | (sign ? kUpNegative : 0));
  n[w + 1] |= 1 << 0;
  // The midpoint of the new interval: 1.5 x 2^plane.
  const std::int32_t magnitude = (1 << plane) | (plane > 0 ? 1 << (plane - 1) : 0);
  // Samples are stored stripe by stripe, each column's four stripe rows side by side. For example,
  // with 8 columns, x=2 and y=5 go to (1 x 8 + 2) x 4 + 1 = 41. For plane 3 the magnitude is 8 | 4
  // = 12.
  block.samples[static_cast<std::size_t>(((y >> 2) * columns_ + x) * 4 + (y & 3))] =
      magnitude | (sign ? kSignBit : 0);
}

// Codes only insignificant samples that have at least one significant neighbour. It marks them
// visited, whatever their bit, so this plane's cleanup pass skips them.
void CodeblockReference::significance_pass(jd_codeblock_record& block, int plane, bool raw) {
  const std::size_t w = static_cast<std::size_t>(stride_);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    const int s1 = std::min(s0 + 4, rows_);
    const std::size_t first = static_cast<std::size_t>(s0 + 1) * w + 1;
    for (int x = 0; x < columns_; ++x) {
      std::uint8_t* f = &flags_[first + static_cast<std::size_t>(x)];
      const std::uint16_t* nb = &neighbours_[first + static_cast<std::size_t>(x)];
      for (int y = s0; y < s1; ++y, f += w, nb += w) {
        if (*f & kSig) continue;
        const int n = *nb;
        // A zero word means no significant neighbour at all; the sign bits never appear without
        // their significance bits.
        if (n == 0) continue;
        *f |= kVisited;
        // Raw (bypass) segments read the significance bit and the sign as plain bits and use no
        // contexts.
        const int bit = raw ? coder_.get_raw_bit() : coder_.decode(contexts_[zc_table_[n & kZcMask]]);
        if (!bit) continue;
        int sign;
        if (raw) {
          sign = coder_.get_raw_bit();
        } else {
          int context, flip;
          sign_context(x, y, context, flip);
          sign = coder_.decode(contexts_[context]) ^ flip;
        }
        become_significant(block, x, y, sign, plane);
      }
    }
  }
}

// Refines only samples flagged kDue, that is, samples significant when an earlier cleanup pass
// left their column. Samples that became significant in this plane's significance pass are not
// refined until the next plane.
void CodeblockReference::refinement_pass(jd_codeblock_record& block, int plane, bool raw) {
  const std::size_t w = static_cast<std::size_t>(stride_);
  const std::int32_t half = plane > 0 ? 1 << (plane - 1) : 0;
  const std::int32_t clear = ~(1 << plane);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    const int s1 = std::min(s0 + 4, rows_);
    const std::size_t first = static_cast<std::size_t>(s0 + 1) * w + 1;
    std::int32_t* words = block.samples.data() + static_cast<std::size_t>((s0 >> 2) * columns_) * 4;
    for (int x = 0; x < columns_; ++x, words += 4) {
      std::uint8_t* f = &flags_[first + static_cast<std::size_t>(x)];
      const std::uint16_t* nb = &neighbours_[first + static_cast<std::size_t>(x)];
      for (int y = s0; y < s1; ++y, f += w, nb += w) {
        if (!(*f & kDue)) continue;
        int bit;
        if (raw) {
          bit = coder_.get_raw_bit();
        } else {
          // Context 17 serves every refinement after the first; a first refinement uses 15 or 16
          // depending on whether any neighbour is significant.
          int context = kRefineContextBase + 2;
          if (!(*f & kRefined)) context = kRefineContextBase + (*nb != 0 ? 1 : 0);
          bit = coder_.decode(contexts_[context]);
        }
        *f |= kRefined;
        std::int32_t& word = words[y & 3];
        // Replaces the provisional bit at this plane with the decoded one and sets the midpoint
        // below it. For example, at plane 2 a magnitude of 12 becomes 14 on a 1 and 10 on a 0,
        // while the sign bit is kept.
        const std::int32_t m = ((word & 0x7FFFFFFF) & clear) | (bit << plane) | half;
        word = (word & kSignBit) | m;
      }
    }
  }
}

// Codes every sample that is not yet significant and was not visited in this plane's significance
// pass, and so completes the plane.
void CodeblockReference::cleanup_pass(jd_codeblock_record& block, int plane) {
  static_assert(kDue == kSig << 2, "leaving a column turns kSig into kDue by a shift");
  const std::size_t w = static_cast<std::size_t>(stride_);
  for (int s0 = 0; s0 < rows_; s0 += 4) {
    const int s1 = std::min(s0 + 4, rows_);
    const int height = s1 - s0;
    const std::size_t first = static_cast<std::size_t>(s0 + 1) * w + 1;
    for (int x = 0; x < columns_; ++x) {
      std::uint8_t* const f0 = &flags_[first + static_cast<std::size_t>(x)];
      const std::uint16_t* const n0 = &neighbours_[first + static_cast<std::size_t>(x)];
      int y = s0;
      bool skip_column = false;
      // Run mode needs a full stripe column of four rows in which no sample is significant or
      // visited and every neighbourhood is empty; shorter last stripes always use the plain loop.
      if (height == 4) {
        const bool quiet = !((f0[0] | f0[w] | f0[2 * w] | f0[3 * w]) & (kSig | kVisited)) &&
                           (n0[0] | n0[w] | n0[2 * w] | n0[3 * w]) == 0;
        if (quiet) {
          // A 0 from the run context means all four samples stay insignificant at this plane.
          if (coder_.decode(contexts_[kRunContext]) == 0) {
            skip_column = true;
          } else {
            // Otherwise two uniform symbols give the row (0 to 3) of the first significant sample.
            // Its significance is implied, so only its sign is decoded, and the plain loop resumes
            // on the row below.
            y = s0 + coder_.decode_uniform_pair();
            int context, flip;
            sign_context(x, y, context, flip);
            become_significant(block, x, y, coder_.decode(contexts_[context]) ^ flip, plane);
            ++y;
          }
        }
      }
      if (!skip_column) {
        const std::uint8_t* f = f0 + static_cast<std::size_t>(y - s0) * w;
        const std::uint16_t* nb = n0 + static_cast<std::size_t>(y - s0) * w;
        for (; y < s1; ++y, f += w, nb += w) {
          if (*f & (kSig | kVisited)) continue;
          if (!coder_.decode(contexts_[zc_table_[*nb & kZcMask]])) continue;
          int context, flip;
          sign_context(x, y, context, flip);
          become_significant(block, x, y, coder_.decode(contexts_[context]) ^ flip, plane);
        }
      }
      // Leaving the column: samples significant now are refined from the next plane on.
      std::uint8_t* f = f0;
      // The shift turns kSig into kDue (see the static_assert) and keeps any existing kDue.
      // Clearing kVisited readies the flags for the next plane's significance pass.
      for (int r = 0; r < height; ++r, f += w) {
        *f = static_cast<std::uint8_t>((*f & ~kVisited) | ((*f & kSig) << 2));
      }
    }
  }
}

// Always decodes from a clean state, so calling it again with fewer passes gives the same result
// as if the dropped passes had never been received.
CodeblockReference::Outcome CodeblockReference::decode_passes(jd_codeblock_record& block, int passes,
                                                                  int max_passes) {
  std::fill(flags_.begin(), flags_.end(), 0);
  std::fill(neighbours_.begin(), neighbours_.end(), 0);
  std::fill(block.samples.begin(), block.samples.end(), 0);
  reset_contexts();
  const int modes = block.modes;
  // Termination is checked only in ERTERM mode, and segmentation marks only, under resilient or
  // fussy decoding.
  const bool checking = (modes & kModeErterm) && (block.resilient || block.fussy);
  const bool policing = block.resilient || block.fussy;
  const int top_plane = jd_codeblock_record::kMaxBitPlanes - block.missing_msbs;
  std::uint8_t* bytes = block.byte_buffer();
  int last_good_cleanup_end = 0;
  int pass = 0;
  while (pass < passes) {
    const int seg_start = pass;
    // A segment holds the passes that share one coder run; its start is the first pass in which
    // the coder is restarted on its bytes.
    const int nominal = jd_segment_max_passes(modes, pass);
    const int seg_passes = std::min(nominal, passes - pass);
    // A segment cut short by missing passes cannot be checked, for its termination
    // or its segmentation symbols.
    const bool complete = seg_passes == nominal || passes >= max_passes;
    int seg_bytes = 0;
    // Negative pass lengths count as zero bytes.
    for (int k = pass; k < pass + seg_passes; ++k) seg_bytes += std::max(block.pass_lengths[static_cast<std::size_t>(k)], 0);
    const bool raw = jd_segment_is_raw(modes, pass);
    coder_.start(bytes, seg_bytes, !raw);
    for (int k = 0; k < seg_passes; ++k, ++pass) {
      if (pass > 0 && (modes & kModeReset)) reset_contexts();
      // Pass 0 is the cleanup of the top plane, and every later plane takes a significance, a
      // refinement and a cleanup pass; for example passes 1, 2 and 3 all use top_plane - 1.
      const int plane = top_plane - (pass + 2) / 3;
      switch (pass % 3) {
        case 1:
          significance_pass(block, plane, raw);
          break;
        case 2:
          refinement_pass(block, plane, raw);
          break;
        default:
          cleanup_pass(block, plane);
          if (modes & kModeSegmark) {
            // Four uniform bits read as two pairs; 2 and 2 give 2 x 4 + 2 = 10, the only mark
            // accepted.
            const int mark = coder_.decode_uniform_pair() * 4 + coder_.decode_uniform_pair();
            if (mark != 10 && policing && complete) {
              coder_.finish();
              // Keeps passes through the previous cleanup, dropping this plane's significance and
              // refinement; for example a bad mark after pass 6 keeps 4 passes. When termination
              // is checked, earlier segments that already passed their check are kept whole.
              int keep = pass < 3 ? 0 : pass - 2;
              if (checking) keep = std::max(keep, seg_start);
              return {true, keep};
            }
            last_good_cleanup_end = pass + 1;
          }
          break;
      }
    }
    // A termination failure keeps the passes through the last cleanup whose mark was good, or,
    // without SEGMARK, every pass before this segment.
    if (!coder_.finish(checking && complete)) {
      return {true, (modes & kModeSegmark) ? last_good_cleanup_end : seg_start};
    }
    // Segments follow one another in the block's byte buffer.
    bytes += seg_bytes;
  }
  return {};
}

void CodeblockReference::decode(jd_codeblock_record& block) {
  // The product is computed in long long, so very large sides cannot overflow before the
  // comparison.
  if (block.rows > kMaxBlockSide || block.columns > kMaxBlockSide ||
      static_cast<long long>(block.rows) * block.columns > jd_codeblock_record::kMaxBlockSamples) {
    jd_error_report e;
    e << "Code-block dimensions " << block.rows << " x " << block.columns
      << " exceed the limits of the standard (4096 samples, sides up to 1024).";
    e.close();
  }
  // Negative dimensions become zero, and an empty block then decodes no passes.
  rows_ = std::max(block.rows, 0);
  columns_ = std::max(block.columns, 0);
  block.grow_samples();
  causal_ = (block.modes & kModeCausal) != 0;
  // Orientation 1 uses the vertical-primary zero-coding table, 3 the diagonal one, and any other
  // value the horizontal one.
  zc_table_ = kZcTables[block.orientation == 1 ? 1 : (block.orientation == 3 ? 2 : 0)].data();
  // Two extra columns and rows form the border that lets become_significant and the passes index
  // neighbours without bounds checks.
  stride_ = columns_ + 2;
  flags_.assign(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(rows_ + 2), 0);
  neighbours_.assign(flags_.size(), 0);

  // A block missing 30 or more planes has nothing left to code.
  int passes = 0;
  // With p planes left there are at most 3p - 2 passes; for example p = 2 allows cleanup,
  // significance, refinement and cleanup.
  if (block.missing_msbs >= 0 && block.missing_msbs < jd_codeblock_record::kMaxBitPlanes) {
    passes = std::min(block.num_passes, 3 * (jd_codeblock_record::kMaxBitPlanes - block.missing_msbs) - 2);
  }
  passes = std::clamp(passes, 0, static_cast<int>(block.pass_lengths.size()));
  if (rows_ == 0 || columns_ == 0) passes = 0;
  // The passes the band's K planes allow. Reaching it lets decode_passes check a last segment that
  // is shorter than nominal.
  const int max_passes = 3 * (block.K - block.missing_msbs) - 2;

  // Every byte the passes claim must sit in the buffer, with the two spare bytes the
  // arithmetic decoder borrows.
  std::size_t total = 0;
  for (int k = 0; k < passes; ++k) total += static_cast<std::size_t>(std::max(block.pass_lengths[static_cast<std::size_t>(k)], 0));
  block.set_max_bytes(total, true);
  // The passes the block's bytes pay for.
  passes = std::min(passes, kv::jd_codeblock_decoder::passes_for_bytes(total, rows_ * columns_));

  // Each corrupt outcome starts decoding over with strictly fewer passes, so the loop ends.
  for (;;) {
    const Outcome outcome = decode_passes(block, passes, max_passes);
    if (!outcome.corrupt) return;
    if (block.fussy) {
      jd_error_report e;
      e << "Encountered incorrectly terminated codeword segment, or invalid SEGMARK symbol in code-block "
           "bit-stream.  You may like to use the \"resilient\" mode to recover from and conceal such errors.";
      e.close();
    }
    // The warning is given once per record, however many retries or later decodes find damage.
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

}  // namespace kvtest

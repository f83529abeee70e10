/*
 * Builds the MQ-coder probability tables and drives one decoding pass over a code-block segment. A
 * compile-time table holds one entry per (state, MPS) pair; each entry packs Qe*256+MPS into p and
 * links, through t, to the entries to use after an MPS or an LPS. Contexts point into this table,
 * so a context's state is recovered from its pointer. start() overwrites the two bytes past the
 * segment with 0xFF and primes the registers, and finish() must follow to check termination and
 * put those bytes back.
 */
#include "KvClient/converters/j2k/jd_arith_decoder.h"

#include <array>
#include <cstddef>

namespace kv {

namespace {

struct StateRow {
  std::int32_t qe;
  int nmps;
  int nlps;
};

// Qe, NMPS and NLPS of ISO/IEC 15444-1 Table C.2. SWITCH is 1 exactly in the states
// 0, 6 and 14: those whose Qe is 0x5601, except the uniform state 46.
constexpr StateRow kStateTable[jd_arith_decoder::kStates] = {
    {0x5601, 1, 1},   {0x3401, 2, 6},   {0x1801, 3, 9},   {0x0AC1, 4, 12},  {0x0521, 5, 29},
    {0x0221, 38, 33}, {0x5601, 7, 6},   {0x5401, 8, 14},  {0x4801, 9, 14},  {0x3801, 10, 14},
    {0x3001, 11, 17}, {0x2401, 12, 18}, {0x1C01, 13, 20}, {0x1601, 29, 21}, {0x5601, 15, 14},
    {0x5401, 16, 14}, {0x5101, 17, 15}, {0x4801, 18, 16}, {0x3801, 19, 17}, {0x3401, 20, 18},
    {0x3001, 21, 19}, {0x2801, 22, 19}, {0x2401, 23, 20}, {0x2201, 24, 21}, {0x1C01, 25, 22},
    {0x1801, 26, 23}, {0x1601, 27, 24}, {0x1401, 28, 25}, {0x1201, 29, 26}, {0x1101, 30, 27},
    {0x0AC1, 31, 28}, {0x09C1, 32, 29}, {0x08A1, 33, 30}, {0x0521, 34, 31}, {0x0441, 35, 32},
    {0x02A1, 36, 33}, {0x0221, 37, 34}, {0x0141, 38, 35}, {0x0111, 39, 36}, {0x0085, 40, 37},
    {0x0049, 41, 38}, {0x0025, 42, 39}, {0x0015, 43, 40}, {0x0009, 44, 41}, {0x0005, 45, 42},
    {0x0001, 45, 43}, {0x5601, 46, 46},
};

// A switching state flips the MPS on an LPS transition, as the LPS target below uses.
constexpr bool Switches(int state) {
  return kStateTable[state].qe == 0x5601 && state != jd_arith_decoder::kUniformState;
}

// 94 entries, one per (state, MPS), linked to each other.
struct TransitionTable {
  // Entry 2*s+mps belongs to state s with that MPS, so each state's two entries sit side by side.
  std::array<jd_mq_transition, 2 * jd_arith_decoder::kStates> entries;
  constexpr TransitionTable() : entries{} {
    for (int s = 0; s < jd_arith_decoder::kStates; ++s) {
      for (int mps = 0; mps < 2; ++mps) {
        jd_mq_transition& e = entries[static_cast<std::size_t>(2 * s + mps)];
        const int ns = kStateTable[s].nmps;
        // For example, state 0 with MPS 1 moves to state 1, so p becomes 0x3401*256+1 = 0x340101.
        e.mps.p = kStateTable[ns].qe * 256 + mps;
        e.mps.t = &entries[static_cast<std::size_t>(2 * ns + mps)];
        const int ls = kStateTable[s].nlps;
        // For example, state 6 with MPS 1 takes its LPS to state 6 with MPS 0, which is entry 12.
        const int lmps = Switches(s) ? 1 - mps : mps;
        e.lps.p = kStateTable[ls].qe * 256 + lmps;
        e.lps.t = &entries[static_cast<std::size_t>(2 * ls + lmps)];
      }
    }
  }
};

// Built during constant initialization, so every context may point into it before any code runs.
constinit const TransitionTable kTransitions;

}  // namespace

const jd_mq_transition* jd_arith_decoder::transition(int state, int mps) {
  // Masking keeps the index inside the pair that belongs to the state.
  return &kTransitions.entries[static_cast<std::size_t>(2 * state + (mps & 1))];
}

std::int32_t jd_arith_decoder::qe(int state) { return kStateTable[state].qe; }

void jd_mq_context::init(int state, int mps) {
  p = kStateTable[state].qe * 256 + (mps & 1);
  t = jd_arith_decoder::transition(state, mps);
}

int jd_mq_context::state() const {
  // This is only valid when t points into kTransitions; dividing the entry offset by 2 drops the
  // MPS bit.
  return static_cast<int>(t - jd_arith_decoder::transition(0, 0)) / 2;
}

void jd_arith_decoder::start(std::uint8_t* bytes, int length, bool mq) {
  seg_start_ = bytes;
  seg_length_ = length < 0 ? 0 : length;
  // The caller's buffer must have two writable bytes past the segment; a negative length counts as
  // empty.
  saved_[0] = bytes[seg_length_];
  saved_[1] = bytes[seg_length_ + 1];
  bytes[seg_length_] = 0xFF;
  bytes[seg_length_ + 1] = 0xFF;
  active_ = true;
  mq_ = mq;
  r_ = jd_mq_registers{};
  r_.pos = bytes;
  if (mq) {
    r_.byte_in();
    r_.C <<= r_.t;
    r_.byte_in();
    r_.C <<= 7;
    r_.t -= 7;
    r_.A = kHalf;
  }
}

bool jd_arith_decoder::finish(bool check) {
  if (!active_) return true;
  bool ok = true;
  std::uint8_t* const end = seg_start_ + seg_length_;
  if (check) {
    jd_mq_registers& r = r_;
    if (mq_) {
      // The decoder must have read every byte and the first guard byte; the bits it
      // pulled in past the end must then be the encoder's padding.
      if (r.pos <= end) {
        // The decoder never read past the segment, so termination can't be confirmed.
        ok = false;
      } else {
        if (r.t == 0) {
          r.S += 2;
          r.t = 8;
        } else {
          r.S += 1;
        }
        ok = (r.S == 2 || r.S == 3) && (r.C >> (24 - r.t)) == 0;
      }
    } else {
      // For raw segments the bits still left in T must equal the top t bits of the pattern.
      int pattern = 0x55;
      if (r.pos < end && r.T == 0xFF && r.t == 0) {
        r.T = *r.pos++;
        r.t = 8;
        pattern = 0x2A;
      }
      ok = r.pos == end && (r.T & ((1 << r.t) - 1)) == (pattern >> (8 - r.t));
    }
  }
  // The guard bytes are restored whether or not the check passed.
  end[0] = saved_[0];
  end[1] = saved_[1];
  active_ = false;
  r_.pos = nullptr;
  return ok;
}

int jd_arith_decoder::decode_uniform_pair() {
  // A separate statement makes the first decoded bit the high bit, because the two calls inside
  // one expression would be unsequenced.
  const int first = r_.decode_uniform();
  return 2 * first + r_.decode_uniform();
}

}  // namespace kv

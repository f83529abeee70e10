/*
 * A bump allocator over one aligned block. reserve sums rounded sizes, finalise allocates the
 * total once, and get hands out consecutive pieces until the reservation runs out.
 */
#include "KvClient/converters/j2k/jd_sample_arena.h"

#include <cassert>
#include <cstdlib>
#include <new>

#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

void jd_sample_arena::free_aligned::operator()(void* p) const { std::free(p); }

void jd_sample_arena::reserve(std::size_t bytes) {
  assert(!finalised_);
  // Rounds up to 16, so 20 becomes 32. Every piece then starts aligned, because the block itself
  // is aligned.
  const std::size_t piece = round_up(bytes);
  // Testing bytes first catches sizes whose rounding would wrap. Comparing against kMaxBytes -
  // reserved_ avoids overflow in the sum.
  if (bytes > kMaxBytes || piece > kMaxBytes - reserved_) {
    jd_raise_error("The sample lines of one tile-component need more memory than the decoder allows.");
  }
  reserved_ += piece;
}

void jd_sample_arena::finalise() {
  assert(!finalised_);
  finalised_ = true;
  // With nothing reserved, block_ stays null and any later get of a nonzero size is refused.
  if (reserved_ == 0) return;
  // aligned_alloc needs a size that is a multiple of the alignment, which reserved_ always is.
  void* p = std::aligned_alloc(kAlignment, reserved_);
  if (!p) throw std::bad_alloc();
  block_.reset(p);
}

void* jd_sample_arena::get(std::size_t bytes) {
  const std::size_t piece = round_up(bytes);
  if (!finalised_ || bytes > kMaxBytes || piece > reserved_ - used_) {
    jd_raise_error("A sample stage asked for line memory it did not reserve.");
  }
  void* p = static_cast<char*>(block_.get()) + used_;
  used_ += piece;
  return p;
}

}  // namespace kv

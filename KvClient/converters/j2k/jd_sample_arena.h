#pragma once
// Line memory of one tile-component: every stage first reserves what it needs,
// then the arena is finalised (one allocation) and hands out the pieces in any
// order. Pieces are aligned to kAlignment bytes; the arena owns them all.
#include <cstddef>
#include <memory>

namespace kv {

class jd_sample_arena {
 public:
  static constexpr std::size_t kAlignment = 16;
  // Line memory one tile-component may claim in all.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 31;

  jd_sample_arena() = default;
  jd_sample_arena(const jd_sample_arena&) = delete;
  jd_sample_arena& operator=(const jd_sample_arena&) = delete;

  // Before finalise: adds a piece of `bytes` (rounded up to the alignment) to the
  // total. Raises a decoder error when the total passes kMaxBytes.
  void reserve(std::size_t bytes);
  // Makes the one allocation. Further reservations are a programming error.
  void finalise();
  // After finalise: the next piece. Asking for more in all than was reserved (or
  // before finalise) is refused with a decoder error.
  void* get(std::size_t bytes);

  bool is_finalised() const { return finalised_; }
  std::size_t reserved_bytes() const { return reserved_; }

 private:
  static std::size_t round_up(std::size_t bytes) { return (bytes + kAlignment - 1) & ~(kAlignment - 1); }

  struct free_aligned {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, free_aligned> block_;
  std::size_t reserved_ = 0;
  std::size_t used_ = 0;
  bool finalised_ = false;
};

}  // namespace kv

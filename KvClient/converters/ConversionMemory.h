#pragma once
// The memory of all conversions together, under one ceiling, whatever the number of
// browsers. A conversion starts only with the bytes its plan asks for (its input, its
// output room and what decoding its picture takes); the proxy's conversion worker
// keeps it queued while they are not free. While it runs, what its thread allocates
// counts against its account: within its grant for free, beyond it only while the
// ceiling has room, else the allocation fails and so does the conversion. The grant
// goes back when the run really ends, also when its answer was given up long before.
//
// Part of the ceiling is kept for small conversions: a large one never takes it, so
// that one page's large pictures always leave room for another page's small ones.
//
// Converters run without an account (tools, tests) are not limited.
//
// The C libraries a conversion uses (zlib, libjpeg) allocate with malloc: their blocks
// are counted through Allocate and Free (zlib's allocator hooks) and through the
// counting memory manager of JpegLibraryMemory.
#include <cstddef>
#include <cstdint>
#include <mutex>

class ConversionMemory {
 public:
  static constexpr std::uint64_t kDefaultCeiling = std::uint64_t{256} << 20;
  // The part kept for small conversions, and the most a small one takes.
  static constexpr std::uint64_t kSmallConversionBytes = std::uint64_t{32} << 20;

  explicit ConversionMemory(std::uint64_t ceiling = kDefaultCeiling,
                            std::uint64_t small_reserve = kSmallConversionBytes);
  ConversionMemory(const ConversionMemory&) = delete;
  ConversionMemory& operator=(const ConversionMemory&) = delete;

  // The most one conversion of `bytes` may ever hold: the whole ceiling for a small
  // one, the ceiling less the small conversions' part for a large one.
  std::uint64_t Limit(std::uint64_t bytes) const;
  // Whether a conversion of `bytes` counts as a small one.
  bool IsSmall(std::uint64_t bytes) const { return bytes <= small_reserve_; }
  // Takes `bytes` for a conversion that will then hold `total` (itself included)
  // when they are free now; false, taking nothing, otherwise.
  bool TryTake(std::uint64_t bytes, std::uint64_t total);
  bool TryTake(std::uint64_t bytes) { return TryTake(bytes, bytes); }
  void Give(std::uint64_t bytes);

  std::uint64_t InUse() const;
  // The most that was in use at once.
  std::uint64_t Peak() const;
  std::uint64_t Ceiling() const { return ceiling_; }

  // One conversion's share: its grant (taken by whoever made the account) and the
  // bytes its thread holds now. Used by that thread only; the ledger outlives it.
  class Account {
   public:
    Account(ConversionMemory& ledger, std::uint64_t granted) : ledger_(ledger), granted_(granted) {}
    // Gives the whole grant back.
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Counts `bytes` more; beyond the grant the ledger is asked for the difference.
    // False, counting nothing, when the ceiling has no room for it.
    bool Charge(std::uint64_t bytes);
    // Counts `bytes` less (never below nothing).
    void Release(std::uint64_t bytes);

    std::uint64_t granted() const { return granted_; }
    std::uint64_t held() const { return held_; }
    std::uint64_t peak() const { return peak_; }
    // Charges refused for want of room.
    int refusals() const { return refusals_; }
    // The most it held or asked to hold (a refused charge included).
    std::uint64_t wanted() const { return wanted_; }

   private:
    ConversionMemory& ledger_;
    std::uint64_t granted_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t wanted_ = 0;
    int refusals_ = 0;
  };

  // For the life of the object, allocations on this thread count against `account`.
  class Watch {
   public:
    explicit Watch(Account& account);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Account* previous_;
  };

  // The account of this thread's conversion; null when none runs here.
  static Account* Current() noexcept;
  // The allocator's hooks: a block of `bytes` was taken or given back on this thread.
  // OnAllocated is false when the block must not be had (the caller frees it).
  static bool OnAllocated(std::uint64_t bytes) noexcept;
  static void OnFreed(std::uint64_t bytes) noexcept;

  // malloc and free for the C libraries, with the block counted as above: null when
  // there is no memory or the ceiling has no room for it.
  static void* Allocate(std::size_t bytes) noexcept;
  static void Free(void* block) noexcept;
  // zlib's allocator hooks (zalloc, zfree) over Allocate and Free.
  static void* ZlibAlloc(void* opaque, unsigned items, unsigned size) noexcept;
  static void ZlibFree(void* opaque, void* block) noexcept;

 private:
  const std::uint64_t ceiling_;
  const std::uint64_t small_reserve_;
  mutable std::mutex mu_;
  std::uint64_t in_use_ = 0;
  std::uint64_t peak_ = 0;
};

/*
 * Counts conversion memory in two layers: a shared ledger guarded by a mutex, and per-conversion
 * Accounts that ask the ledger only for bytes beyond their grant. A Watch makes an Account current
 * on its thread through a thread-local pointer. The allocator hooks charge and release that
 * account, and with no account installed every allocation passes.
 */
#include "ConversionMemory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace {

thread_local ConversionMemory::Account* t_account = nullptr;

}  // namespace

ConversionMemory::ConversionMemory(std::uint64_t ceiling, std::uint64_t small_reserve)
    : ceiling_(ceiling), small_reserve_(std::min(small_reserve, ceiling)) {}

std::uint64_t ConversionMemory::Limit(std::uint64_t bytes) const {
  // Example with the defaults: a conversion of 10 MiB may reach 256 MiB, while one of 100 MiB may
  // reach only 224 MiB.
  return bytes <= small_reserve_ ? ceiling_ : ceiling_ - small_reserve_;
}

bool ConversionMemory::TryTake(std::uint64_t bytes, std::uint64_t total) {
  // Judged by the larger of the step and the conversion's total, so a conversion that grows past
  // the small reserve loses access to it.
  const std::uint64_t limit = Limit(std::max(bytes, total));
  std::lock_guard<std::mutex> lock(mu_);
  // Compared as in_use_ > limit - bytes so that the sum cannot overflow.
  if (bytes > limit || in_use_ > limit - bytes) return false;
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void ConversionMemory::Give(std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  in_use_ -= std::min(bytes, in_use_);
}

std::uint64_t ConversionMemory::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

std::uint64_t ConversionMemory::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

ConversionMemory::Account::~Account() { ledger_.Give(granted_); }

bool ConversionMemory::Account::Charge(std::uint64_t bytes) {
  const std::uint64_t after = held_ + bytes;
  // Recorded before the ledger answers, so a refused charge still shows in wanted().
  wanted_ = std::max(wanted_, after);
  if (after > granted_) {
    const std::uint64_t more = after - granted_;
    // The grant only grows and Release never lowers it, so bytes freed and allocated again within
    // the grant cost the ledger nothing. Example: granted 10, held 8, charging 5 asks the ledger
    // for 3 more toward a total of 13.
    if (!ledger_.TryTake(more, after)) {
      ++refusals_;
      return false;
    }
    granted_ = after;
  }
  held_ = after;
  peak_ = std::max(peak_, held_);
  return true;
}

void ConversionMemory::Account::Release(std::uint64_t bytes) { held_ -= std::min(bytes, held_); }

ConversionMemory::Watch::Watch(Account& account) : previous_(t_account) { t_account = &account; }

ConversionMemory::Watch::~Watch() { t_account = previous_; }

ConversionMemory::Account* ConversionMemory::Current() noexcept { return t_account; }

bool ConversionMemory::OnAllocated(std::uint64_t bytes) noexcept {
  Account* a = t_account;
  if (!a) return true;
  // The ledger's lock is taken inside; nothing here allocates.
  t_account = nullptr;
  const bool ok = a->Charge(bytes);
  t_account = a;
  return ok;
}

void ConversionMemory::OnFreed(std::uint64_t bytes) noexcept {
  if (Account* a = t_account) a->Release(bytes);
}

void* ConversionMemory::Allocate(std::size_t bytes) noexcept {
  // A zero request asks for one byte so that a returned block is counted. The usable size is
  // counted so that Free releases the same amount.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block && !OnAllocated(::malloc_usable_size(block))) {
    std::free(block);
    block = nullptr;
  }
  return block;
}

void ConversionMemory::Free(void* block) noexcept {
  if (!block) return;
  OnFreed(::malloc_usable_size(block));
  std::free(block);
}

void* ConversionMemory::ZlibAlloc(void*, unsigned items, unsigned size) noexcept {
  // Multiplied in 64 bits so that items times size cannot wrap.
  const std::uint64_t bytes = std::uint64_t{items} * size;
  return bytes > SIZE_MAX ? nullptr : Allocate(static_cast<std::size_t>(bytes));
}

void ConversionMemory::ZlibFree(void*, void* block) noexcept { Free(block); }

#pragma once
// Fills the URL cache with the responses the proxy delivers to the browser (the
// browsers keep their own caches private): the body bytes are taken as they go to
// the browser, and a complete, cacheable "200" answer of bounded size is stored when
// its transaction finishes. The answers of one pass are written together (Flush).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/CacheStore.h"
#include "system/ByteBuffer.h"

class Transaction;

class CacheFill {
 public:
  // Bodies larger than this are not kept (the largest a reference page may be).
  static constexpr uint32_t kMaxFillBodyBytes = 524288;

  // store null: the process's store (opened on first use).
  explicit CacheFill(CacheStore* store = nullptr) : store_(store) {}

  // Around the last response filter of a pass, with that filter's input: the bytes
  // that joined the input since the last pass are taken.
  void BeforeDelivery(const Transaction& transaction, const ByteBuffer* input);
  void AfterDelivery(const Transaction& transaction, const ByteBuffer* input);
  // The transaction is finished: its answer, when it qualifies, waits for Flush; the
  // transaction is forgotten.
  void Finish(const Transaction& transaction);
  // Stores the answers Finish kept, in one write.
  void Flush();
  // Answers waiting for Flush (for tests).
  size_t Waiting() const { return waiting_.size(); }
  // Transactions being followed (for tests).
  size_t Following() const { return captures_.size(); }

 private:
  struct Capture {
    const ByteBuffer* buffer = nullptr;
    uint32_t left = 0;  // bytes left in the buffer after the last delivery
    std::string body;
    bool abandoned = false;
  };
  // Whether the answer may be stored at all (checked before any byte is taken).
  static bool IsCandidate(const Transaction& transaction);

  CacheStore* store_;
  std::unordered_map<const Transaction*, Capture> captures_;
  std::vector<CacheEntry> waiting_;
};

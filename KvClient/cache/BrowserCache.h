#pragma once
// The proxy's reads of the URL cache (the product's own CacheStore).
#include <cstdint>
#include <memory>

#include "http/HttpHeader.h"
#include "system/ByteBuffer.h"

class CacheStore;

// Times of a cache entry as ticks (kUnknownTick where the entry has none), and its size.
struct CacheTimes {
  int64_t expire = 0;
  int64_t last_modified = 0;
  int64_t last_sync = 0;
  int64_t last_access = 0;
  uint32_t size = 0;
};

// Appends exactly `size` bytes of the entry's body to buffer (room for size + 2048
// bytes is made first). False, with a level-40 log line, when there is no entry or
// fewer bytes could be read; the buffer then keeps what it had.
bool ReadCacheEntry(const char* url, ByteBuffer& buffer, uint32_t size, CacheStore* store = nullptr);

// Looks the entry up; strict refuses an entry stored under another URL (case
// ignored). Fills the times and parses the stored header into header_out. Returns
// whether the header could be parsed. store null: the process's store.
bool pceInfo(std::unique_ptr<HttpHeader>& header_out, CacheTimes& times_out, const char* url, bool strict,
             CacheStore* store = nullptr);

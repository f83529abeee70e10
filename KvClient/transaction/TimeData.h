#pragma once
// The timing record of one transaction, sampled for the statistics when the
// transaction finishes.
#include <cstdint>
#include <string>

struct TimeData {
  // How the answer came: fetched, answered from the browser's cache, removed (an
  // advertisement placeholder).
  enum Type : int { kFetched = 0, kCached = 1, kRemoved = 2 };

  std::string url;
  // Ticks (ms): the request's start, the first byte of the response, the end.
  uint64_t start = 0;
  uint64_t response = 0;
  uint64_t end = 0;
  int64_t start_delta = 0;
  // Body sizes: as the browser gets it, and as it crossed the line.
  uint32_t size_orig = 0;
  uint32_t size_compressed = 0;
  int type = kFetched;
};

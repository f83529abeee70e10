#pragma once
// Feeds the same bytes to a parser whole, split at every offset, and in random
// chunks; the parser's outcome must not depend on how the bytes arrived.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace splitfeed {

// Chunkings of n bytes: whole, every two-piece split (when every_offset), byte by
// byte (when n is small), and `random_runs` random chunkings from a fixed seed.
inline std::vector<std::vector<size_t>> Chunkings(size_t n, bool every_offset, int random_runs = 8) {
  std::vector<std::vector<size_t>> out;
  out.push_back({n});
  if (every_offset) {
    for (size_t i = 1; i < n; ++i) out.push_back({i, n - i});
  }
  if (n <= 600 && n > 1) out.push_back(std::vector<size_t>(n, 1));
  std::mt19937 rng(1234567);
  for (int r = 0; r < random_runs; ++r) {
    std::vector<size_t> sizes;
    size_t left = n;
    while (left > 0) {
      size_t max = std::min<size_t>(left, r % 2 ? 7 : 1500);
      size_t s = std::uniform_int_distribution<size_t>(1, max)(rng);
      sizes.push_back(s);
      left -= s;
    }
    out.push_back(sizes);
  }
  return out;
}

// Runs feed(chunk) over each chunking; describe() gives the outcome after the last
// chunk; every chunking must give the outcome of the whole.
template <typename State, typename Feed, typename Describe>
void ExpectSameOutcome(std::string_view bytes, bool every_offset, Feed feed, Describe describe,
                       int random_runs = 8) {
  std::string whole;
  bool first = true;
  for (const auto& sizes : Chunkings(bytes.size(), every_offset, random_runs)) {
    State state;
    size_t pos = 0;
    for (size_t s : sizes) {
      feed(state, bytes.substr(pos, s));
      pos += s;
    }
    std::string got = describe(state);
    if (first) {
      whole = got;
      first = false;
      continue;
    }
    if (got != whole) {
      std::string where;
      for (size_t s : sizes) where += std::to_string(s) + " ";
      ADD_FAILURE() << "chunks " << where.substr(0, 200) << "\n got: " << got << "\nwant: " << whole;
      return;
    }
  }
}

}  // namespace splitfeed

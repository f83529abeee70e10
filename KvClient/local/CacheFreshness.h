#pragma once
// Whether a copy in the URL cache is still good enough to answer a conditional
// request with "304 Not Modified" without asking the server: the older the copy
// relative to its maximum age, and to how long it had been stable before it was last
// checked, the less likely it is used. All times are milliseconds.
#include <cstdint>
#include <functional>

// The random number of the freshness test: drawn in [0, 1] at most once per
// kRedrawMs and shared by all tests meanwhile.
class FreshnessRandom {
 public:
  static constexpr int64_t kRedrawMs = 60000;
  using Source = std::function<double()>;  // a number in [0, 1]
  using Clock = std::function<int64_t()>;  // milliseconds, monotone

  // Empty source or clock: std::rand() and the proxy's tick.
  explicit FreshnessRandom(Source source = {}, Clock clock = {});
  double Get();

 private:
  Source source_;
  Clock clock_;
  bool drawn_ = false;
  int64_t drawn_at_ = 0;
  double value_ = 0;
};

struct FreshnessLimits {
  int64_t max_age_ms = 0;
  double max_ratio = 0;
};

class CacheFreshness {
 public:
  // A copy stable for less than this is never used.
  static constexpr int64_t kMinStabilityMs = 3600000;
  // Bodies up to this size skip the first test, except for code (kind 1 of the cache
  // answer).
  static constexpr uint32_t kSmallBodyBytes = 4096;

  // The single test with age a (now - last check), stability s (last check - last
  // modified) and the random number r.
  static bool IsFresh(int64_t age_ms, int64_t stability_ms, const FreshnessLimits& limits, double r);
  // Both tests of a cache answer of kind (1 code, 2 media) for a body of size bytes.
  static bool Passes(int64_t age_ms, int64_t stability_ms, uint32_t size, int kind, const FreshnessLimits& first,
                     const FreshnessLimits& second, double r);
};

/*
 * FreshnessRandom keeps one random number for kRedrawMs so that all freshness tests in that span
 * agree, and CacheFreshness compares that number with how stale a cached copy is.
 */
#include "local/CacheFreshness.h"

#include <algorithm>
#include <cstdlib>

#include "system/SystemClock.h"

FreshnessRandom::FreshnessRandom(Source source, Clock clock) : source_(std::move(source)), clock_(std::move(clock)) {
  if (!source_) source_ = [] { return static_cast<double>(std::rand()) / RAND_MAX; };
  if (!clock_) clock_ = [] { return static_cast<int64_t>(TickMs()); };
}

double FreshnessRandom::Get() {
  const int64_t now = clock_();
  // Redraws on the first call, after kRedrawMs, or when the clock went backwards.
  if (!drawn_ || now - drawn_at_ >= kRedrawMs || now < drawn_at_) {
    value_ = std::clamp(source_(), 0.0, 1.0);
    drawn_at_ = now;
    drawn_ = true;
  }
  return value_;
}

bool CacheFreshness::IsFresh(int64_t age_ms, int64_t stability_ms, const FreshnessLimits& limits, double r) {
  if (stability_ms < kMinStabilityMs) return false;
  if (limits.max_age_ms <= 0 || limits.max_ratio <= 0) return false;
  // A copy past its maximum age, or old for how long it had been stable, is stale.
  if (age_ms > limits.max_age_ms) return false;
  const double a = static_cast<double>(age_ms);
  const double ratio = a / static_cast<double>(stability_ms);
  if (ratio > limits.max_ratio) return false;
  // Example: max age 24 h and ratio 0.5; age 6 h with 24 h of stability gives shares 0.25 and 0.25
  // / 0.5 = 0.5, so the copy is used only when r > 0.5.
  return r > std::max(a / static_cast<double>(limits.max_age_ms), ratio / limits.max_ratio);
}

bool CacheFreshness::Passes(int64_t age_ms, int64_t stability_ms, uint32_t size, int kind,
                            const FreshnessLimits& first, const FreshnessLimits& second, double r) {
  // Small bodies of any kind other than 1 skip the first limits; the second limits apply to every
  // body.
  const bool first_ok = (size <= kSmallBodyBytes && kind != 1) || IsFresh(age_ms, stability_ms, first, r);
  return first_ok && IsFresh(age_ms, stability_ms, second, r);
}

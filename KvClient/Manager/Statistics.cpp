/*
 * Accumulates timing samples of finished transactions into one window and turns that window into a
 * modem speed and a broadband speed. ImportSample drops late or slow samples, widens the window
 * and adds the sizes. IsDisplayDue decides when a display is due, and Compute derives the speeds
 * without changing any state. Fold then keeps only the smoothed speeds and opens a new window at
 * the display time.
 */
#include "Manager/Statistics.h"

#include <algorithm>
#include <cinttypes>

#include "system/Log.h"

Statistics::Statistics(uint64_t now) : start_(now), end_(now), last_display_(now) {}

bool Statistics::ImportSample(TimeData s) {
  Log& log = Log::Get();
  const int64_t response_delay = static_cast<int64_t>(s.response - s.start);
  log.Print(51,
            "TimeData '%s': start_delta=%" PRId64 ", response-start=%" PRId64 " end-start=%" PRId64
            " type=%d size_orig=%d size_compressed=%d\n",
            s.url.c_str(), s.start_delta, response_delay, static_cast<int64_t>(s.end - s.start), s.type,
            static_cast<int>(s.size_orig), static_cast<int>(s.size_compressed));
  // Times are unsigned, so an end before the start would wrap; the clamps keep the duration at
  // least 1 ms and the delay at 0 or more.
  if (s.end <= s.start) s.end = s.start + 1;
  if (s.response < s.start) s.response = s.start;
  const int64_t duration = static_cast<int64_t>(s.end - s.start);
  const int64_t delay = static_cast<int64_t>(s.response - s.start);
  // The rate of a long sample is taken over the window's uncompressed bytes.
  const bool slow_long = duration > kLongSampleMs && 8 * 1000 * bytes_[kDsl] / duration < kSlowRateBps;
  if (delay > kLateResponseMs || slow_long) {
    log.Print(61, "import_sample(%s): discarded, s.response-s.start=%" PRId64 "ms, s.end-s.start=%" PRId64 "ms\n",
              s.url.c_str(), delay, duration);
    return false;
  }
  // The guard keeps the unsigned subtraction from wrapping when the response tick is under 100.
  const uint64_t lead = s.response > static_cast<uint64_t>(kWindowLeadMs) ? s.response - kWindowLeadMs : 0;
  start_ = std::min(start_, lead);
  end_ = std::max(end_, s.end);
  ++n_;
  if (s.type == TimeData::kCached) ++cached_;
  if (s.type == TimeData::kRemoved) ++removed_;
  t_responses_ += delay;
  t_bodies_ += static_cast<int64_t>(s.end - s.response);
  t_start_deltas_ += s.start_delta;
  size_orig_ += s.size_orig;
  size_compressed_ += s.size_compressed;
  bytes_[kModem] += s.size_compressed;
  bytes_[kDsl] += s.size_orig;
  return true;
}

bool Statistics::IsDisplayDue(uint64_t now, int transaction_count) const {
  if (n_ == 0) return false;
  // The first display comes as soon as one sample exists. Later ones wait for 2 s of quiet with no
  // transactions, or for 40 s in any case.
  if (!displayed_once_) return true;
  const int64_t since = static_cast<int64_t>(now - last_display_);
  return (since > kQuietDisplayMs && transaction_count == 0) || since > kForcedDisplayMs;
}

Statistics::Display Statistics::Compute(double adj_modem, double adj_dsl, int64_t time_smooth_ms) const {
  Display d;
  // The window is at least 1 ms, so the rate divisions below never divide by zero.
  d.window_ms = std::max<int64_t>(static_cast<int64_t>(end_ - start_), 1);
  const int64_t extra = kBytesPerSample * n_ + kBytesPerRemoved * removed_;
  const double adj[kKinds] = {adj_modem, adj_dsl};
  for (int k = 0; k < kKinds; ++k) {
    // Example: 100000 bytes, 2 samples and 1 removed give extra = 2*3072+15360 = 21504; over a
    // 2000 ms window, 121504*8*1000/2000 = 486016 bps.
    d.raw[k] = (bytes_[k] + extra) * 8 * 1000 / d.window_ms;
    const int64_t floored = std::max(d.raw[k], kFloorBps);
    const int64_t smooth = std::max<int64_t>(time_smooth_ms, 0);
    // This is a weighted mean of the previous smoothed speed (weight time_smooth_ms) and the
    // floored raw speed (weight window_ms). Example: (8000*57344 + 2000*486016)/10000 = 143078.
    d.smoothed[k] = (smooth * smoothed_[k] + d.window_ms * floored) / (smooth + d.window_ms);
    // A coefficient of zero or less leaves the smoothed speed unscaled.
    d.shown[k] = adj[k] > 0 ? static_cast<int64_t>(static_cast<double>(d.smoothed[k]) / adj[k]) : d.smoothed[k];
  }
  return d;
}

void Statistics::Fold(const Display& d, uint64_t now) {
  // Starting from a fresh object resets every counter and moves the window and last_display_ to
  // now. Only the two smoothed speeds and the displayed flag carry over.
  Statistics next(now);
  next.smoothed_[kModem] = d.smoothed[kModem];
  next.smoothed_[kDsl] = d.smoothed[kDsl];
  next.displayed_once_ = true;
  *this = next;
}

void Statistics::Summary(int level) const {
  Log& log = Log::Get();
  // Cached and removed samples are left out of the divisor, but the totals still include them. No
  // averages are printed when this count is zero or less.
  const int number = n_ - cached_ - removed_;
  log.Print(level, "TimeDataSummary: end-start=%" PRId64 " N=%d  number=%d num_cached=%d num_removed=%d\n",
            static_cast<int64_t>(end_ - start_), n_, number, cached_, removed_);
  if (number <= 0) return;
  log.Print(level,
            "TimeDataSummary aver: t_responses=%" PRId64 ", t_bodies=%" PRId64 ", t_start_deltas=%" PRId64
            ", size_compressed=%" PRId64 ", size_orig=%" PRId64 "\n",
            t_responses_ / number, t_bodies_ / number, t_start_deltas_ / number, size_compressed_ / number,
            size_orig_ / number);
}

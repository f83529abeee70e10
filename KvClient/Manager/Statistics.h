#pragma once
// The statistics window behind the "effective speed": finished transactions leave
// timing samples, and from time to time the window becomes two speeds (modem and
// broadband lines), smoothed over time and divided by the configuration's
// coefficients for display. Times are ticks in ms, passed in by the caller.
#include <cstdint>

#include "transaction/TimeData.h"

class Statistics {
 public:
  // Samples whose first response byte came later than this are discarded...
  static constexpr int64_t kLateResponseMs = 2000;
  // ...and so are samples longer than this whose rate stays below kSlowRateBps.
  static constexpr int64_t kLongSampleMs = 40000;
  static constexpr int64_t kSlowRateBps = 14400;
  // The window opens this long before the earliest response.
  static constexpr int64_t kWindowLeadMs = 100;
  // Bytes counted for every sample and for every removed advertisement.
  static constexpr int64_t kBytesPerSample = 3072;
  static constexpr int64_t kBytesPerRemoved = 15360;
  // A raw speed below this counts as this.
  static constexpr int64_t kFloorBps = 28800;
  // A display is due after this quiet time with no transactions, or after the
  // forced interval in any case.
  static constexpr int64_t kQuietDisplayMs = 2000;
  static constexpr int64_t kForcedDisplayMs = 40000;
  static constexpr int64_t kInitialModemBps = 57344;
  static constexpr int64_t kInitialDslBps = 107520;

  enum Kind { kModem = 0, kDsl = 1, kKinds = 2 };

  // What one display computed.
  struct Display {
    int64_t window_ms = 0;
    int64_t raw[kKinds] = {0, 0};
    int64_t smoothed[kKinds] = {0, 0};
    int64_t shown[kKinds] = {0, 0};
  };

  // The window starts now.
  explicit Statistics(uint64_t now = 0);

  // Logs the sample and adds it to the window; false when it was discarded.
  bool ImportSample(TimeData sample);
  bool IsDisplayDue(uint64_t now, int transaction_count) const;
  // Computes the raw, smoothed and displayed speeds of the window (no state changes).
  Display Compute(double adj_modem, double adj_dsl, int64_t time_smooth_ms) const;
  // Keeps the smoothed speeds of a display, marks the display time and starts a new
  // window at now.
  void Fold(const Display& display, uint64_t now);
  // "TimeDataSummary" lines at the level.
  void Summary(int level) const;

  int samples() const { return n_; }
  int cached() const { return cached_; }
  int removed() const { return removed_; }
  uint64_t window_start() const { return start_; }
  uint64_t window_end() const { return end_; }
  int64_t smoothed(Kind k) const { return smoothed_[k]; }
  int64_t bytes(Kind k) const { return bytes_[k]; }

 private:
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  int n_ = 0;
  int cached_ = 0;
  int removed_ = 0;
  int64_t t_responses_ = 0;
  int64_t t_bodies_ = 0;
  int64_t t_start_deltas_ = 0;
  int64_t size_orig_ = 0;
  int64_t size_compressed_ = 0;
  // Modem: bytes as they crossed the line; broadband: bytes as the browser got them.
  int64_t bytes_[kKinds] = {0, 0};
  int64_t smoothed_[kKinds] = {kInitialModemBps, kInitialDslBps};
  bool displayed_once_ = false;
  uint64_t last_display_ = 0;
};

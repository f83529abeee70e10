#pragma once
// The proxy's levelled log "logs\cplog.txt" (rotated through cplog1..cplog3), the
// failure routines that log and throw, and the per-pass timing report.
//
// Levels 0..999 are written when their entry in the level table is on, level -1
// (kAlways) always, any other level never. Without an open file every call does
// nothing: no log call ever fails its caller.
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "system/HandsOffList.h"

// What the log's owner decides: the log switch, the flush switch and the level table.
struct LogSettings {
  static constexpr int kLevelCount = 1000;

  bool enabled = false;           // the log switch
  bool flush_each_write = false;  // the flush switch
  std::array<bool, kLevelCount> levels = DefaultLevels();

  // Levels on by default: 0, 2, 4, 11, 18, 40, 41, 56, 60, 62, 63, the even levels
  // 66..90, 91, 92, 120, 121.
  static std::array<bool, kLevelCount> DefaultLevels();
};

class Log {
 public:
  static constexpr int kAlways = -1;
  static constexpr int kCheckpointCount = 10;
  // The level of the pass-timing lines.
  static constexpr int kPassTimingLevel = 85;
  // Pass-timing lines are written when the sum of checkpoint 9 grew by more than this.
  static constexpr uint64_t kTimingReportMs = 1000;

  Log();
  explicit Log(const LogSettings& settings);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The process's log.
  static Log& Get();

  void Configure(const LogSettings& settings);
  const LogSettings& Settings() const { return settings_; }

  // With the log switch on: rotates the old files, opens "logs\cplog.txt" below the
  // data folder (creating "logs" when needed) and writes "LogStarted". With it off
  // nothing is created. Returns whether a file is open.
  bool Open();
  // A file that reaches this size is set aside (rotated as at Open) at the end of the
  // line that passed it, or at once when a line runs on past twice the size.
  static constexpr uint64_t kMaxFileBytes = 1u << 20;
  // stdio's buffer of the file: lines go out in blocks of this size (or at a flush).
  static constexpr size_t kWriteBufferBytes = 64u << 10;
  bool IsOpen() const;
  // True when the level is switched on (whether or not a file is open).
  bool IsOn(int level) const;
  // True when a line of this level would be written now: a file is open and the
  // level is on.
  bool Shows(int level) const { return open_.load(std::memory_order_acquire) && IsOn(level); }
  // The file the log writes, resolved below the data folder.
  static std::filesystem::path FilePath(int generation = 0);

  void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void VPrint(int level, const char* format, va_list args);
  // Raw bytes, no time stamp.
  void Write(int level, const void* bytes, size_t count);
  // A whole line (stamp, text, line break) when level 0 is on.
  void PrintLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Flush();
  // Flushes when written to and the last flush is kFlushIntervalMs old (tick ms).
  void FlushIfDue(uint64_t now_ms);
  // Milliseconds until FlushIfDue would write (0: now); -1 when nothing waits.
  int64_t FlushDueInMs(uint64_t now_ms);
  static constexpr uint64_t kFlushIntervalMs = 1000;
  void Close();

  // Logs a failed assumption at level -1 and goes on.
  void Assume(bool condition, const char* file, int line);
  // Writes the text (when level 0 is on), flushes and throws the integer 4.
  [[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Per-pass timing: checkpoint 0 is the start of the pass.
  void ClearCheckpoints(uint64_t tick0);
  void SetCheckpoint(int index, uint64_t tick);
  void PassTiming();

  HandsOffList& HandsOff() { return hands_off_; }

 private:
  void WriteLocked(std::string_view text, bool stamp, bool ends_line);
  // Deletes cplog3, moves cplog2..cplog to cplog3..cplog1 and opens a new cplog.txt.
  bool RotateAndOpenLocked();
  std::string StampLocked();

  mutable std::mutex mu_;
  LogSettings settings_;
  FILE* file_ = nullptr;
  uint64_t file_bytes_ = 0;  // written to the open file
  // Mirrors file_ != nullptr, so that a call with no file open returns without locking.
  std::atomic<bool> open_{false};
  bool at_line_start_ = true;
  bool dirty_ = false;
  uint64_t last_flush_ms_ = 0;
  bool have_ms_offset_ = false;
  int64_t stamp_second_ = 0;  // the wall-clock second of stamp_prefix_
  std::string stamp_prefix_;  // "MM/DD hh:mm:ss."
  int64_t ms_offset_ = 0;
  HandsOffList hands_off_;
  std::array<uint64_t, kCheckpointCount> checkpoints_{};
  std::array<uint64_t, kCheckpointCount> sums_{};
  uint64_t last_reported_sum9_ = 0;
};

// Logs "is$ue: Exception in <file> line # <line> : exnum <code>" (with the socket
// error for the socket codes 1 and 3) and returns the code for the caller to throw.
// Codes: 0 Winsock start, 1 and 3 socket failures, 2 library start, 4 fatal log.
// For 1 and 3 without a socket_error the thread's last socket error is logged, then
// cleared.
int ThrowIssue(int code, const char* file, int line, int socket_error = 0);

// Header fields whose values never reach the log in the clear.
bool IsSecretField(std::string_view name);
// Header text with the values of Cookie, Authorization and Proxy-Authorization
// replaced by "<hidden>"; everything else as it stands.
std::string MaskSecretFields(std::string_view header_text);

/*
 * Implements a process-wide log file with rotation across four generations (cplog.txt through
 * cplog3.txt), a timestamp on each line, buffered writes flushed on demand or on a timer, and
 * per-pass timing taken from checkpoints. Every write takes mu_. open_ is an atomic read first, so
 * Print on a closed log returns without locking. Open must succeed before Print, Write or
 * PrintLine has any effect, and Configure decides whether Open will. The file ends with helpers
 * that log thrown issue codes and that mask credential headers before the text reaches the log.
 */
#include "system/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <system_error>
#include <vector>

#include "platform/Paths.h"
#include "system/Strings.h"
#include "system/SystemClock.h"
#include "system/Winsys.h"

std::array<bool, LogSettings::kLevelCount> LogSettings::DefaultLevels() {
  std::array<bool, kLevelCount> t{};
  for (int l : {0, 2, 4, 11, 18, 40, 41, 56, 60, 62, 63, 91, 92, 120, 121}) t[static_cast<size_t>(l)] = true;
  // Every even level from 66 through 90 (13 levels) is switched on besides the listed ones.
  for (int l = 66; l <= 90; l += 2) t[static_cast<size_t>(l)] = true;
  return t;
}

Log::Log() = default;

Log::Log(const LogSettings& settings) : settings_(settings) {}

Log::~Log() { Close(); }

Log& Log::Get() {
  static Log log;
  return log;
}

void Log::Configure(const LogSettings& settings) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = settings;
}

std::filesystem::path Log::FilePath(int generation) {
  std::string name = "logs\\cplog";
  if (generation > 0) name += std::to_string(generation);
  name += ".txt";
  return kv::ResolveProductPath(name);
}

namespace {

// The log holds visited addresses: it is readable by its user only.
std::FILE* OpenPrivate(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink at the path. The mode 0600 applies only when the file is created,
  // which is why the mode is set again after opening.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

bool Log::RotateAndOpenLocked() {
  std::error_code ec;
  // Generation 3 is dropped, and 2, 1 and 0 each move up one; a rename error, such as a missing
  // file, is ignored through ec.
  std::filesystem::remove(FilePath(3), ec);
  for (int g = 2; g >= 0; --g) std::filesystem::rename(FilePath(g), FilePath(g + 1), ec);
  std::filesystem::path path = FilePath(0);
  file_ = OpenPrivate(path);
  // A first failure is taken as a missing directory: the directory is created and the open is
  // tried once more.
  if (!file_) {
    std::filesystem::create_directories(path.parent_path(), ec);
    file_ = OpenPrivate(path);
  }
  file_bytes_ = 0;
  if (file_) std::setvbuf(file_, nullptr, _IOFBF, kWriteBufferBytes);
  return file_ != nullptr;
}

bool Log::Open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!settings_.enabled) return false;
    if (file_) return true;
    if (!RotateAndOpenLocked()) return false;
    // open_ is set under the lock but read without it in Print and Write, hence release here and
    // acquire there.
    open_.store(true, std::memory_order_release);
    at_line_start_ = true;
    dirty_ = false;
  }
  Print(kAlways, "LogStarted\n");
  return true;
}

bool Log::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_ != nullptr;
}

bool Log::IsOn(int level) const {
  if (level == kAlways) return true;
  return level >= 0 && level < LogSettings::kLevelCount && settings_.levels[static_cast<size_t>(level)];
}

std::string Log::StampLocked() {
  int64_t wall = WallClockMs();
  uint64_t tick = TickMs();
  if (!have_ms_offset_) {
    // The gap between the wall clock and the tick is fixed at the first stamp, so later
    // milliseconds follow the monotonic tick and do not jump when the wall clock is set.
    ms_offset_ = wall - static_cast<int64_t>(tick);
    have_ms_offset_ = true;
  }
  // The date and time change once a second: taken apart only then.
  const int64_t second = wall / 1000;
  if (second != stamp_second_ || stamp_prefix_.empty()) {
    time_t secs = static_cast<time_t>(second);
    struct tm local {};
    localtime_r(&secs, &local);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%2.2d/%2.2d %2.2d:%2.2d:%2.2d.", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    stamp_prefix_ = buf;
    stamp_second_ = second;
  }
  int64_t smooth = static_cast<int64_t>(tick) + ms_offset_;
  // The double modulo keeps ms in 0..999 for a negative sum; for example, -1250 % 1000 is -250,
  // and adding 1000 gives 750.
  int ms = static_cast<int>(((smooth % 1000) + 1000) % 1000);
  std::string stamp = stamp_prefix_;
  stamp += static_cast<char>('0' + ms / 100);
  stamp += static_cast<char>('0' + ms / 10 % 10);
  stamp += static_cast<char>('0' + ms % 10);
  stamp += ' ';
  return stamp;
}

void Log::WriteLocked(std::string_view text, bool stamp, bool ends_line) {
  const std::string s = stamp ? StampLocked() : std::string();
  const uint64_t adding = s.size() + text.size();
  // The file is set aside while the proxy runs, before a line would take it past its
  // cap (a line that runs on without end, at twice the cap).
  if (file_bytes_ > 0 && file_bytes_ + adding > kMaxFileBytes &&
      (at_line_start_ || file_bytes_ + adding > 2 * kMaxFileBytes)) {
    // With a cap of 100 and 90 bytes written, for example, a 20-byte write at a line start rotates
    // first. Mid-line, the same write is appended unless the total would exceed 200. An empty file
    // never rotates.
    std::fclose(file_);
    file_ = nullptr;
    dirty_ = false;
    if (!RotateAndOpenLocked()) {
      open_.store(false, std::memory_order_release);
      return;
    }
  }
  std::fwrite(s.data(), 1, s.size(), file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  file_bytes_ += adding;
  at_line_start_ = ends_line;
  if (settings_.flush_each_write) {
    std::fflush(file_);
  } else {
    dirty_ = true;
  }
}

static std::string FormatV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  // A copy of args is used, so args stays usable for the second vsnprintf when the text does not
  // fit 512 bytes.
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<size_t>(n));
}

void Log::VPrint(int level, const char* format, va_list args) {
  if (!open_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || !IsOn(level)) return;
  std::string text = FormatV(format, args);
  std::string_view f(format);
  // A stamp goes only on a write that begins a line, and the line end is judged from the format,
  // not from the formatted text.
  WriteLocked(text, at_line_start_, !f.empty() && f.back() == '\n');
}

void Log::Print(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrint(level, format, args);
  va_end(args);
}

void Log::Write(int level, const void* bytes, size_t count) {
  if (!open_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || !IsOn(level) || count == 0) return;
  std::string_view text(static_cast<const char*>(bytes), count);
  WriteLocked(text, false, text.back() == '\n');
}

void Log::PrintLine(const char* format, ...) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || !IsOn(0)) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  text += '\n';
  WriteLocked(text, true, true);
}

void Log::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ && dirty_) std::fflush(file_);
  dirty_ = false;
}

void Log::FlushIfDue(uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || !dirty_ || now_ms - last_flush_ms_ < kFlushIntervalMs) return;
  std::fflush(file_);
  dirty_ = false;
  last_flush_ms_ = now_ms;
}

int64_t Log::FlushDueInMs(uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_ || !dirty_) return -1;
  // Gives 0 when a flush is due now, -1 when there is nothing to flush, and otherwise the
  // milliseconds left.
  const uint64_t since = now_ms - last_flush_ms_;
  return since >= kFlushIntervalMs ? 0 : static_cast<int64_t>(kFlushIntervalMs - since);
}

void Log::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  open_.store(false, std::memory_order_release);
  dirty_ = false;
  at_line_start_ = true;
}

void Log::Assume(bool condition, const char* file, int line) {
  if (!condition) Print(kAlways, " is$ue: Assumption in %s line # %d failed!\n", file, line);
}

void Log::Fatal(const char* format, ...) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ && IsOn(0)) {
      va_list args;
      va_start(args, format);
      std::string text = FormatV(format, args);
      va_end(args);
      std::string_view f(format);
      WriteLocked(text, at_line_start_, !f.empty() && f.back() == '\n');
    }
  }
  // Flush runs after the lock is released because it takes mu_ itself; the int 4 is thrown only
  // once the buffered text has been handed to the file.
  Flush();
  throw 4;
}

void Log::ClearCheckpoints(uint64_t tick0) {
  std::lock_guard<std::mutex> lock(mu_);
  checkpoints_.fill(0);
  checkpoints_[0] = tick0;
}

void Log::SetCheckpoint(int index, uint64_t tick) {
  if (index < 0 || index >= kCheckpointCount) return;
  std::lock_guard<std::mutex> lock(mu_);
  checkpoints_[static_cast<size_t>(index)] = tick;
}

void Log::PassTiming() {
  std::string ddt;
  std::string dt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 1; i < kCheckpointCount; ++i) {
      // A checkpoint not set this pass (0), or one earlier than the start, is left out of the
      // sums.
      if (checkpoints_[i] != 0 && checkpoints_[i] >= checkpoints_[0]) sums_[i] += checkpoints_[i] - checkpoints_[0];
    }
    // The sums keep growing; a report is written only after slot 9's total has grown by more than
    // kTimingReportMs since the last report.
    if (sums_[9] - last_reported_sum9_ <= kTimingReportMs) return;
    last_reported_sum9_ = sums_[9];
    char buf[64];
    // ddt pairs each even slot with the slot before it; for example, checkpoint 1 at 100 and
    // checkpoint 2 at 130 give ddt[2-1]=30ms.
    for (size_t i = 2; i < kCheckpointCount; i += 2) {
      if (checkpoints_[i] == 0 || checkpoints_[i - 1] == 0) continue;
      std::snprintf(buf, sizeof buf, "ddt[%d-%d]=%dms  ", static_cast<int>(i), static_cast<int>(i - 1),
                    static_cast<int>(checkpoints_[i] - checkpoints_[i - 1]));
      ddt += buf;
    }
    for (size_t i = 1; i < kCheckpointCount; ++i) {
      if (sums_[i] == 0) continue;
      std::snprintf(buf, sizeof buf, "dt[%d]=%dms  ", static_cast<int>(i), static_cast<int>(sums_[i]));
      dt += buf;
    }
  }
  Print(kPassTimingLevel, "%s : %s\n", ddt.c_str(), dt.c_str());
}

int ThrowIssue(int code, const char* file, int line, int socket_error) {
  // Codes 1 and 3 carry a socket error: the one passed in, or else the thread's last error. The
  // last error is then reset to 0, so a later report does not repeat it.
  if (code == 1 || code == 3) {
    if (socket_error == 0) socket_error = WSAGetLastError();
    WSASetLastError(0);
    Log::Get().Print(Log::kAlways, "is$ue: Exception in %s line # %d : exnum=%d  socket error %d \n", file, line,
                     code, socket_error);
  } else {
    Log::Get().Print(Log::kAlways, "is$ue: Exception in %s line # %d : exnum %d \n", file, line, code);
  }
  return code;
}

bool IsSecretField(std::string_view name) {
  name = TrimBlanks(name);
  return EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Authorization") ||
         EqualsNoCase(name, "Proxy-Authorization");
}

std::string MaskSecretFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, end - pos);
    size_t colon = line.find(':');
    // Only the part before the first colon is taken as the field name; a line with no colon is
    // copied as it stands.
    if (colon != std::string_view::npos && IsSecretField(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 1));
      out.append(" <hidden>");
      // A CRLF or LF ending is put back after the mask, so the masked text keeps its lines.
      if (line.size() >= 2 && line[line.size() - 2] == '\r') {
        out.append("\r\n");
      } else if (!line.empty() && line.back() == '\n') {
        out.append("\n");
      }
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

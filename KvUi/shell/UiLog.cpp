/*
 * Appends stamped lines to the UI log under one mutex, opening and closing the file for each line.
 * Before a write, a regular file over 256 KiB is renamed to ".1". Platform notices go to stderr
 * and to the log.
 */
#include "KvUi/shell/UiLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Paths.h"

namespace kv {
namespace {

constexpr off_t kMaxLogBytes = 256 * 1024;

std::mutex g_mu;

std::string Stamp() {
  const int64_t ms = CalendarNowMs();
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm t {};
  localtime_r(&seconds, &t);
  char text[32];
  // Month/day then time with milliseconds, e.g. "03/07 14:05:09.042 ".
  std::snprintf(text, sizeof text, "%2.2d/%2.2d %2.2d:%2.2d:%2.2d.%3.3d ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

void NoticeToLog(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  UiLog(line);
}

}  // namespace

std::filesystem::path UiLogFile() { return DataFolder() / "logs" / "KvUi.log"; }

void UiLog(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  const std::filesystem::path file = UiLogFile();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  struct stat st {};
  // Only a regular file is rotated; lstat does not follow a link at that path.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxLogBytes)
    std::filesystem::rename(file, std::filesystem::path(file.string() + ".1"), ec);
  // O_NOFOLLOW makes the open fail on a link, so the line is dropped rather than written through
  // it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text = Stamp();
  text.append(line);
  // Adds a line end only when the line has none, so each entry takes exactly one line.
  if (text.empty() || text.back() != '\n') text += '\n';
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void UiReport(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  UiLog(line);
}

void RouteNoticesToUiLog() { SetNoticeSink(NoticeToLog); }

}  // namespace kv

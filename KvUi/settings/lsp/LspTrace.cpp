/*
 * Formats one trace line into a 1024-byte buffer, so longer output is cut, and prints it to
 * standard output. While the product settings enable logging, it also appends the line to
 * logs/KvUi.log, reloading the settings on every call.
 */
#include "KvUi/settings/lsp/LspTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <cstring>

#include "platform/Paths.h"
#include "platform/ProductSettings.h"

namespace kv {

void LspTrace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  std::fflush(stdout);
  if (!ProductSettings::Load().logEnabled) return;
  std::error_code ec;
  auto folder = DataFolder() / "logs";
  std::filesystem::create_directories(folder, ec);
  // The log is opened and closed for every line; O_NOFOLLOW refuses a symbolic link, and a new
  // file gets mode 0600.
  int fd = ::open((folder / "KvUi.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line, std::strlen(line));
  (void)written;
  ::close(fd);
}

}  // namespace kv

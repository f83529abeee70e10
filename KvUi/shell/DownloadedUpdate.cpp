#include "KvUi/shell/DownloadedUpdate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>

#include "common/Md5Hex.h"
#include "platform/Paths.h"

namespace kv {
namespace {

struct UpdateRecord {
  std::filesystem::path file;
  uint64_t size = 0;
  std::string md5;
};

std::mutex g_mu;
std::optional<UpdateRecord> g_record;

// The file's bytes, when it is a regular file of exactly `size` bytes.
std::optional<std::string> ReadExactly(const std::filesystem::path& file, uint64_t size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > size) break;
  }
  ::close(fd);
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

}  // namespace

std::filesystem::path DownloadedUpdate::DefaultPath() { return DataFolder() / "updates" / "update.exe"; }

bool DownloadedUpdate::Record(const std::filesystem::path& file, uint64_t size) {
  auto bytes = ReadExactly(file, size);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!bytes) {
    g_record.reset();
    return false;
  }
  g_record = UpdateRecord{file, size, Md5Hex(*bytes)};
  return true;
}

void DownloadedUpdate::Forget() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_record.reset();
}

bool DownloadedUpdate::HasRecord() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_record.has_value();
}

std::optional<std::filesystem::path> DownloadedUpdate::TakeChecked() {
  std::optional<UpdateRecord> r;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    r.swap(g_record);
  }
  if (!r) return std::nullopt;
  auto bytes = ReadExactly(r->file, r->size);
  if (!bytes || Md5Hex(*bytes) != r->md5) return std::nullopt;
  return r->file;
}

}  // namespace kv

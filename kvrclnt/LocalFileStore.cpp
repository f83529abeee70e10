/*
 * Backs the file exports: names resolve to paths, files are read whole into memory with their
 * modification time as a file time, and writes replace the file atomically. The exports at the end
 * wrap these calls for C callers, copy results into malloc'd buffers released by freeMemory, apply
 * the nibble swap when asked, and turn each failure into 0 or false.
 */
#include "kvrclnt/LocalFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/SwapNibbles.h"
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"

namespace kv {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600;

// Closes its descriptor when it goes out of scope; a negative descriptor, left by a failed open,
// is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Checks a descriptor the caller already opened: a negative one is reported through LastErrno, a
// directory as EISDIR, and any other non-regular file (FIFO, device, socket) as EINVAL.
Result<struct stat> OpenRegular(const std::filesystem::path& path, Fd& fd) {
  if (fd.get() < 0) return LastErrno();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return LastErrno();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return st;
}

}  // namespace

Result<std::filesystem::path> LocalFileStore::Resolve(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::make_error_code(std::errc::invalid_argument);
  return ResolveProductPath(name);
}

uint64_t LocalFileStore::ToFileTime(int64_t seconds, int64_t nanoseconds) {
  int64_t since1601 = seconds + kFileTimeEpochOffset;
  // Times before 1601 clamp to 1. Example: 1970-01-01 00:00:00.5 gives 11644473600 * 10^7 +
  // 5000000 = 116444736005000000.
  if (since1601 < 0) return 1;
  uint64_t t = static_cast<uint64_t>(since1601) * 10000000u + static_cast<uint64_t>(nanoseconds / 100);
  // Only the instant 1601-01-01 itself would give 0, and it becomes 1, so 0 stays free to mean
  // failure in the exports.
  return t == 0 ? 1 : t;
}

Result<LocalFileStore::Contents> LocalFileStore::Read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; OpenRegular then refuses
  // such a file.
  Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  auto st = OpenRegular(path, fd);
  if (!st) return st.error();
  if (static_cast<uint64_t>(st->st_size) > kMaxFileBytes) return std::make_error_code(std::errc::file_too_large);
  Contents c;
  c.fileTime = ToFileTime(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  c.bytes.resize(static_cast<size_t>(st->st_size));
  size_t done = 0;
  // Reads until the end, also when the file grew or shrank since fstat.
  for (;;) {
    if (done == c.bytes.size()) {
      // The buffer grows by 64 KiB at a time, at most to one byte past the limit, so reading that
      // extra byte is how a file that grew past kMaxFileBytes is caught.
      if (c.bytes.size() >= kMaxFileBytes + 1) return std::make_error_code(std::errc::file_too_large);
      c.bytes.resize(std::min<size_t>(kMaxFileBytes + 1, c.bytes.size() + 65536));
    }
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), c.bytes.data() + done, c.bytes.size() - done); });
    if (n < 0) return LastErrno();
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > kMaxFileBytes) return std::make_error_code(std::errc::file_too_large);
  c.bytes.resize(done);
  return c;
}

Result<uint64_t> LocalFileStore::Exists(const std::filesystem::path& path) {
  Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  auto st = OpenRegular(path, fd);
  if (!st) return st.error();
  return ToFileTime(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
}

std::error_code LocalFileStore::Write(const std::filesystem::path& path, std::string_view bytes) {
  return WriteFileAtomically(path, bytes);
}

}  // namespace kv

// --- exports ---

using namespace kv;

extern "C" {

// Returns the file time, or 0 on any failure with *out left as it was. On success *out owns a
// malloc'd copy with one zero byte after its n bytes, to be released with freeMemory, and the swap
// touches only that copy.
KVRCLNT_API uint64_t readLocal1(unsigned char** out, bool swap, const char* name) {
  return Guarded<uint64_t>(0, [&]() -> uint64_t {
    if (!out || !name) return 0;
    auto path = LocalFileStore::Resolve(name);
    if (!path) return 0;
    auto contents = LocalFileStore::Read(*path);
    if (!contents) return 0;
    const size_t n = contents->bytes.size();
    auto* buffer = static_cast<unsigned char*>(std::malloc(n + 1));
    if (!buffer) return 0;
    if (n) std::memcpy(buffer, contents->bytes.data(), n);
    buffer[n] = 0;
    if (swap) SwapNibbles(buffer, n);
    *out = buffer;
    return contents->fileTime;
  });
}

KVRCLNT_API bool writeLocal1(unsigned char** buffer, int length, bool swap, const char* name) {
  return Guarded(false, [&] {
    // A length of 0 writes an empty file and needs no buffer; a positive length needs both
    // pointers.
    if (!name || length < 0 || (length > 0 && (!buffer || !*buffer))) return false;
    auto path = LocalFileStore::Resolve(name);
    if (!path) return false;
    unsigned char* bytes = length > 0 ? *buffer : nullptr;
    // The caller's bytes stay swapped, as callers of this call have always seen them.
    if (swap && bytes) SwapNibbles(bytes, static_cast<size_t>(length));
    std::string_view data(reinterpret_cast<const char*>(bytes), bytes ? static_cast<size_t>(length) : 0);
    return !LocalFileStore::Write(*path, data);
  });
}

KVRCLNT_API bool localExists1(KvFileTime* out, const char* name) {
  return Guarded(false, [&] {
    if (!name) return false;
    auto path = LocalFileStore::Resolve(name);
    if (!path) return false;
    auto time = LocalFileStore::Exists(*path);
    if (!time) return false;
    if (out) {
      // The 64-bit time is split into its low and high 32-bit halves; out may be null when only
      // existence matters.
      out->dwLowDateTime = static_cast<uint32_t>(*time);
      out->dwHighDateTime = static_cast<uint32_t>(*time >> 32);
    }
    return true;
  });
}

KVRCLNT_API void getCurrentPath(char* buffer, int size) {
  GuardedVoid([&] {
    if (!buffer || size <= 0) return;
    // The buffer is emptied first, so every early return leaves the empty text.
    buffer[0] = '\0';
    std::string folder = DataFolder().string();
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    // A cut path would name another folder: a buffer too small gets the empty text.
    if (folder.size() + 1 > static_cast<size_t>(size)) return;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  });
}

// Releases buffers from readLocal1; a null pointer does nothing, as with std::free.
KVRCLNT_API void freeMemory(void* buffer) { std::free(buffer); }

}  // extern "C"

/*
 * Fills the mismatch byte of each record in a caller's linked list by hashing the named file below
 * the Av data folder with MD5 and comparing the hex text to the record's expected field; records
 * whose path or digest cannot be had are passed over.
 */
#include "kvrclnt/CAvFileCheck.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/Md5Hex.h"
#include "kvrclnt/CKvrclntApp.h"
#include "platform/Paths.h"

namespace kv {

namespace {

// Views a fixed-size char field up to its first NUL, or all N bytes when it has none, so an
// unterminated field is never overread.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Only ASCII letters are folded, which is enough for comparing hex digits.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Closes the descriptor on every return path of FileDigest.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> CAvFileCheck::FileDigest(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO put in place of a file cannot hold the caller.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  MD5_CTX ctx;
  MD5Init(&ctx);
  std::vector<uint8_t> chunk(kReadChunkBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    MD5Update(&ctx, chunk.data(), static_cast<size_t>(n));
  }
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex(kMd5HexLength, '0');
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    // High nibble first: a byte 0xA7 gives "A7".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

std::optional<std::filesystem::path> CAvFileCheck::FilePath(const char (&name)[sizeof(FileCheck::name)]) {
  auto path = SafeJoin(DataFolder() / kFolderName, FieldText(name));
  if (!path.ok()) return std::nullopt;
  return *path;
}

void CAvFileCheck::CheckFiles(FileCheck* list) {
  for (FileCheck* record = list; record != nullptr; record = record->next) {
    auto path = FilePath(record->name);
    if (!path) continue;
    auto digest = FileDigest(*path);
    if (!digest) continue;
    // Expected text of any other length than the digest counts as a mismatch.
    record->mismatch = EqualNoCase(*digest, FieldText(record->expected)) ? 0 : 1;
  }
}

}  // namespace kv

extern "C" {

KVRCLNT_API FileCheck* CheckAvFiles(FileCheck* list) {
  kv::GuardedVoid([&] { kv::CAvFileCheck::CheckFiles(list); });
  // Always returns null; an exception leaves the records not yet reached unchanged.
  return nullptr;
}

}  // extern "C"

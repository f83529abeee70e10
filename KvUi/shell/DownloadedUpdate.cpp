#include "KvUi/shell/DownloadedUpdate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "KvUi/shell/DownloadTransfers.h"
#include "common/DownloadedFiles.h"
#include "platform/Paths.h"

namespace kv {
namespace {

using PublicKey = std::array<unsigned char, DownloadedUpdate::kPublicKeyBytes>;

// The product's update-signing key (Ed25519, public half).
constexpr PublicKey kProductKey = {0xb8, 0x6f, 0x46, 0x8a, 0x4a, 0x25, 0x98, 0x78, 0xd3, 0x22, 0x00,
                                   0x23, 0x7a, 0xe4, 0x84, 0x08, 0x81, 0x80, 0xc0, 0x7a, 0xb6, 0x3e,
                                   0x46, 0x69, 0xc5, 0x47, 0x2a, 0x5d, 0xd7, 0x39, 0xed, 0x90};

struct UpdateRecord {
  std::filesystem::path file;
  uint64_t size = 0;
  std::string signature;
};

std::mutex g_mu;
std::optional<UpdateRecord> g_record;

std::optional<PublicKey> TestKey() {
  if (RootOverride().empty()) return std::nullopt;
  const char* hex = std::getenv(DownloadedUpdate::kTestKeyVariable);
  if (!hex || std::string_view(hex).size() != 2 * DownloadedUpdate::kPublicKeyBytes) return std::nullopt;
  PublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    const long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return std::nullopt;
    key[i] = static_cast<unsigned char>(v);
  }
  return key;
}

// Without the download module nothing counts as signed.
bool Verify(const PublicKey& key, const unsigned char* bytes, size_t size, std::string_view signature) {
  const DownloadTransfers* transfers = LoadedDownloadTransfers();
  return transfers && transfers->verify_ed25519(key.data(), bytes, size, signature);
}

// The file's bytes, mapped, when it is a regular file (not a link) of `size` bytes
// (any size when `size` is empty), then checked by `check`.
template <typename Check>
bool WithFileBytes(const std::filesystem::path& file, std::optional<uint64_t> size, Check check) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            (!size || static_cast<uint64_t>(st.st_size) == *size);
  void* map = ok ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return false;
  ok = check(static_cast<const unsigned char*>(map), static_cast<size_t>(st.st_size));
  ::munmap(map, static_cast<size_t>(st.st_size));
  return ok;
}

bool SignedBytes(const unsigned char* bytes, size_t size, std::string_view signature) {
  if (signature.size() != DownloadedUpdate::kSignatureBytes) return false;
  if (Verify(kProductKey, bytes, size, signature)) return true;
  const auto test = TestKey();
  return test && Verify(*test, bytes, size, signature);
}

}  // namespace

std::filesystem::path DownloadedUpdate::DefaultPath() { return DataFolder() / kUpdateProgramFile; }

bool DownloadedUpdate::IsSigned(const std::filesystem::path& file, std::string_view signature) {
  return WithFileBytes(file, std::nullopt,
                       [&](const unsigned char* b, size_t n) { return SignedBytes(b, n, signature); });
}

bool DownloadedUpdate::Record(const std::filesystem::path& file, uint64_t size, std::string_view signature) {
  const bool good =
      WithFileBytes(file, size, [&](const unsigned char* b, size_t n) { return SignedBytes(b, n, signature); });
  std::lock_guard<std::mutex> lock(g_mu);
  if (!good) {
    g_record.reset();
    return false;
  }
  g_record = UpdateRecord{file, size, std::string(signature)};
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
  const bool good =
      WithFileBytes(r->file, r->size, [&](const unsigned char* b, size_t n) { return SignedBytes(b, n, r->signature); });
  if (!good) return std::nullopt;
  return r->file;
}

}  // namespace kv

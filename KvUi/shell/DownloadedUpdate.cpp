/*
 * Checks a downloaded update against its signature file and keeps one process-wide record of a
 * good download. Check, Record and TakeChecked all map the file with WithFileBytes and hand its
 * bytes to Judge. Judge parses the signature file, verifies Ed25519 over SignedText plus the bytes
 * with the built-in key or a test key, and then requires a version newer than the brand's. g_mu
 * guards the record and the test key; TakeChecked takes the record out so it is used once.
 */
#include "KvUi/shell/DownloadedUpdate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "KvUi/shell/DownloadTransfers.h"
#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"
#include "common/DownloadedFiles.h"
#include "platform/Paths.h"

namespace kv {
namespace {

using PublicKey = DownloadedUpdate::PublicKey;
using Verdict = DownloadedUpdate::Verdict;

// The product's update-signing key (Ed25519, public half; UPDATE-SIGNING.md).
constexpr PublicKey kProductKey = {0xb8, 0x6f, 0x46, 0x8a, 0x4a, 0x25, 0x98, 0x78, 0xd3, 0x22, 0x00,
                                   0x23, 0x7a, 0xe4, 0x84, 0x08, 0x81, 0x80, 0xc0, 0x7a, 0xb6, 0x3e,
                                   0x46, 0x69, 0xc5, 0x47, 0x2a, 0x5d, 0xd7, 0x39, 0xed, 0x90};

// Upper bounds for the parsed version; Number also caps the text at four digits.
constexpr int kMaxMajor = 9999;
constexpr int kMaxMinor = 99;

// The signature text is kept with the path and size so that TakeChecked can judge the file again
// from scratch.
struct UpdateRecord {
  std::filesystem::path file;
  uint64_t size = 0;
  std::string signature_file;
};

// g_mu guards g_record and g_test_key and is never held while Judge runs, since Judge takes it
// through TestKey.
std::mutex g_mu;
std::optional<UpdateRecord> g_record;
std::optional<PublicKey> g_test_key;

std::optional<PublicKey> TestKey() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_test_key;
}

// Without the download module nothing counts as signed.
bool Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  // Verification is left to the transfer module, so its absence makes every verdict kUnsigned.
  const DownloadTransfers* transfers = LoadedDownloadTransfers();
  return transfers && transfers->verify_ed25519(key.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                                message.size(), signature);
}

// The file's bytes, mapped, when it is a regular file (not a link) of `size` bytes
// (any size when `size` is empty), then judged by `judge`; kUnsigned when it is none.
template <typename Judge>
Verdict WithFileBytes(const std::filesystem::path& file, std::optional<uint64_t> size, Judge judge) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from blocking on a FIFO,
  // which fstat then rejects as not regular.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Verdict::kUnsigned;
  struct stat st {};
  // An empty file fails here too, since it could not be mapped; with a size given, a file of any
  // other length is refused.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            (!size || static_cast<uint64_t>(st.st_size) == *size);
  // Closing the descriptor right after mmap leaves the mapping valid until munmap.
  void* map = ok ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return Verdict::kUnsigned;
  const Verdict v = judge(std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)));
  ::munmap(map, static_cast<size_t>(st.st_size));
  return v;
}

// The checks run in order: form of the signature file, then signature, then version; a bad
// signature is reported even for an old version.
Verdict Judge(std::string_view bytes, std::string_view signature_file, std::string* why) {
  const auto sig = DownloadedUpdate::ParseSignatureFile(signature_file);
  if (!sig) {
    if (why) *why = "it has no signature file of the product's form";
    return Verdict::kUnsigned;
  }
  // The message is "<product id> update 3.23\n" for version 3.23, followed by every byte of the
  // file.
  std::string message = DownloadedUpdate::SignedText(sig->major, sig->minor);
  message.append(bytes);
  const auto test = TestKey();
  // A signature counts when either the product key or the test key, if one is set, verifies it.
  if (!Verify(kProductKey, message, sig->bytes) && !(test && Verify(*test, message, sig->bytes))) {
    if (why) *why = "its signature is not the product's";
    return Verdict::kUnsigned;
  }
  const Brand& brand = GetBrand();
  // For a program at 3.22, a signed 3.22 or 2.99 gives kNotNewer, while 3.23 or 4.0 gives kGood.
  if (sig->major < brand.GetVersionMajor() ||
      (sig->major == brand.GetVersionMajor() && sig->minor <= brand.GetVersionMinor())) {
    if (why)
      *why = "its version " + std::to_string(sig->major) + "." + std::to_string(sig->minor) +
             " is not newer than this program's " + brand.GetVersionText();
    return Verdict::kNotNewer;
  }
  return Verdict::kGood;
}

int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only, 1 to 4 of them without a leading zero (one text per number), at most
// `max`; -1 otherwise.
int Number(std::string_view text, int max) {
  // "0" and "42" pass; "07" and "12345" fail. For the minor part, "100" fails against max 99.
  if (text.empty() || text.size() > 4 || (text.size() > 1 && text[0] == '0')) return -1;
  int v = 0;
  for (char c : text) {
    if (Digit(c) < 0) return -1;
    v = v * 10 + Digit(c);
  }
  return v <= max ? v : -1;
}

}  // namespace

// The accepted form is "3.23", one blank and 128 hex digits; one trailing "\n" and then one "\r"
// are stripped, so a "\r\n" ending also passes.
std::optional<DownloadedUpdate::Signature> DownloadedUpdate::ParseSignatureFile(std::string_view text) {
  if (text.size() > kSignatureFileBytes) return std::nullopt;
  if (text.ends_with("\n")) text.remove_suffix(1);
  if (text.ends_with("\r")) text.remove_suffix(1);
  // Only the first blank splits the line; any further blank lands in the hex part and breaks its
  // length or its digits.
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view version = text.substr(0, blank);
  const std::string_view hex = text.substr(blank + 1);
  // A version without a dot fails; "3.2.1" fails because "2.1" is not all digits.
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos || hex.size() != 2 * kSignatureBytes) return std::nullopt;
  Signature s;
  s.major = Number(version.substr(0, dot), kMaxMajor);
  s.minor = Number(version.substr(dot + 1), kMaxMinor);
  if (s.major < 0 || s.minor < 0) return std::nullopt;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each pair of digits makes one byte, high nibble first, so 128 digits give the 64 signature
    // bytes.
    s.bytes += static_cast<char>(hi * 16 + lo);
  }
  return s;
}

std::string DownloadedUpdate::SignedText(int major, int minor) {
  return std::string(GetBrand().GetProductId()) + " update " + std::to_string(major) + "." + std::to_string(minor) + "\n";
}

DownloadedUpdate::Verdict DownloadedUpdate::Check(const std::filesystem::path& file, std::string_view signature_file) {
  // No expected size applies here, so any nonempty regular file is judged.
  return WithFileBytes(file, std::nullopt, [&](std::string_view b) { return Judge(b, signature_file, nullptr); });
}

std::filesystem::path DownloadedUpdate::DefaultPath() { return DataFolder() / kUpdateProgramFile; }

DownloadedUpdate::Verdict DownloadedUpdate::Record(const std::filesystem::path& file, uint64_t size,
                                                   std::string_view signature_file) {
  // This default stands when WithFileBytes refuses the file before Judge can set a reason.
  std::string why = "it is not a whole regular file";
  const Verdict v = WithFileBytes(file, size, [&](std::string_view b) { return Judge(b, signature_file, &why); });
  // The lock is taken only after judging, because Judge calls TestKey, which locks the same
  // non-recursive mutex.
  std::lock_guard<std::mutex> lock(g_mu);
  if (v != Verdict::kGood) {
    g_record.reset();
    UiLog("update refused and deleted: " + why);
    return v;
  }
  g_record = UpdateRecord{file, size, std::string(signature_file)};
  return v;
}

void DownloadedUpdate::Forget() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_record.reset();
}

bool DownloadedUpdate::HasRecord() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_record.has_value();
}

// The record is swapped out under the lock and judged outside it. A failed check leaves no record,
// so a later call gives nothing.
std::optional<std::filesystem::path> DownloadedUpdate::TakeChecked() {
  std::optional<UpdateRecord> r;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    r.swap(g_record);
  }
  if (!r) return std::nullopt;
  // The file must still have the recorded size as well as a good verdict.
  const Verdict v = WithFileBytes(r->file, r->size, [&](std::string_view b) { return Judge(b, r->signature_file, nullptr); });
  if (v != Verdict::kGood) return std::nullopt;
  return r->file;
}

void DownloadedUpdate::TrustTestKey(std::optional<PublicKey> key) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_test_key = key;
}

}  // namespace kv

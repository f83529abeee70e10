/*
 * Formats and parses the "$scrypt$" text of a password hash, recognises the old MD5 form, and
 * reads and writes the per-store file in the machine state folder. ParsePasswordHash bounds the
 * costs so that a stored form cannot demand more than 1 GiB. ReadSealedPassword returns and
 * WriteSealedPassword writes only text that IsSealablePassword accepts, so the file holds either
 * form or nothing.
 */
#include "common/SealedPassword.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "platform/Paths.h"

namespace kv {
namespace {

constexpr std::string_view kPrefix = "$scrypt$";
// What a stored form may ask for at most (a damaged one must not make a check run away).
constexpr unsigned kMaxLogN = 20;
constexpr unsigned kMaxR = 16;
constexpr unsigned kMaxP = 4;
constexpr uint64_t kMaxMemory = 1ull << 30;
// A longer text, stored or read from the file, is never a password form.
constexpr size_t kMaxFileBytes = 512;

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool FromHex(std::string_view text, unsigned char* out, size_t n) {
  // Exactly two lower-case digits per byte are required, matching what Hex writes.
  if (text.size() != 2 * n) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::optional<PasswordHashForm> ParsePasswordHash(std::string_view text) {
  // The prefix and the length are checked before anything is copied.
  if (text.substr(0, kPrefix.size()) != kPrefix || text.size() > kMaxFileBytes) return std::nullopt;
  const std::string rest(text.substr(kPrefix.size()));
  PasswordHashForm f;
  char salt[2 * PasswordHashForm::kSaltBytes + 1] = {}, key[2 * PasswordHashForm::kKeyBytes + 1] = {};
  int consumed = 0;
  // The field widths bound the numbers: two digits for ln and r, one for p. %n does not count
  // towards the 5 fields, and its count must equal the whole rest, so trailing text is refused.
  // FromHex then requires exactly 32 and 64 digits.
  if (std::sscanf(rest.c_str(), "ln=%2u,r=%2u,p=%1u$%32[0-9a-f]$%64[0-9a-f]%n", &f.log_n, &f.r, &f.p, salt, key,
                  &consumed) != 5 ||
      static_cast<size_t>(consumed) != rest.size())
    return std::nullopt;
  if (f.log_n < 1 || f.log_n > kMaxLogN || f.r < 1 || f.r > kMaxR || f.p < 1 || f.p > kMaxP) return std::nullopt;
  // For example, ln=15, r=8, p=1 needs 128·8·32768 = 32 MiB and passes. ln=20, r=16, p=4 would
  // need 8 GiB and is refused.
  if (128ull * f.r * (1ull << f.log_n) * f.p > kMaxMemory) return std::nullopt;
  if (!FromHex(salt, f.salt.data(), f.salt.size()) || !FromHex(key, f.key.data(), f.key.size())) return std::nullopt;
  return f;
}

std::string FormatPasswordHash(const PasswordHashForm& f) {
  return std::string(kPrefix) + "ln=" + std::to_string(f.log_n) + ",r=" + std::to_string(f.r) +
         ",p=" + std::to_string(f.p) + "$" + Hex(f.salt.data(), f.salt.size()) + "$" + Hex(f.key.data(), f.key.size());
}

bool IsOldPasswordDigest(std::string_view text) {
  // Only upper-case digits are accepted, so a new form's lower-case hex is never taken for an old
  // digest.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::filesystem::path SealedPasswordFile(const std::string& productKeyName) {
  return MachineStateFolder() / ("parental-password." + productKeyName);
}

std::optional<std::string> ReadSealedPassword(const std::string& productKeyName) {
  // The key name becomes part of a file name in the state folder, so a name that IsBareFileName
  // refuses reads nothing.
  if (!IsBareFileName(productKeyName)) return std::nullopt;
  std::ifstream in(SealedPasswordFile(productKeyName), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is read, so an oversized file keeps too much text and then fails
  // both form checks.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!IsSealablePassword(text)) return std::nullopt;
  return text;
}

std::error_code WriteSealedPassword(const std::string& productKeyName, const std::string& digest) {
  if (!IsBareFileName(productKeyName)) return std::make_error_code(std::errc::invalid_argument);
  const auto file = SealedPasswordFile(productKeyName);
  std::error_code ec;
  if (digest.empty()) {
    // Removing a file that is already gone is not an error, so clearing twice succeeds.
    std::filesystem::remove(file, ec);
    return ec;
  }
  if (!IsSealablePassword(digest)) return std::make_error_code(std::errc::invalid_argument);
  // The replacement keeps the mode of the file it replaces: only the writer reads it.
  struct stat st {};
  // Because the replacement keeps the old file's mode, a file that grants group or others any
  // access is removed first so that the new one is made afresh. The result of that removal is not
  // checked.
  if (::lstat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) std::filesystem::remove(file, ec);
  return WriteFileAtomically(file, digest + "\n");
}

}  // namespace kv

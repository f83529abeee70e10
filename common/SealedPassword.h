#pragma once
// Where the parental-control store keeps the new form of the parent's password (see
// common/ParentalPassword.h for the forms), and the form's text.
//
// The password's digest never stands in the store itself, which every user may read:
// the store's "Password" value holds kSealedPasswordMark, and the digest (the new form,
// or the old MD5 form of a store saved before) lies in a file of its own beside the
// machine hive that only the store's writer reads (root's, mode 0600, once the
// machine-wide places are installed). An older store that still holds an MD5 form in
// its "Password" value is read as it is, and sealed at its next save. The readers of the
// store (the proxy, the provider) never need the password; its integrity value covers
// the mark.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv {

inline constexpr std::string_view kSealedPasswordMark = "$sealed$";

// "$scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<key>", salt and key in lower-case hex.
struct PasswordHashForm {
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kKeyBytes = 32;
  unsigned log_n = 0, r = 0, p = 0;
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kKeyBytes> key{};
};
// Nothing for any other text, and for costs beyond what a check may spend.
std::optional<PasswordHashForm> ParsePasswordHash(std::string_view text);
std::string FormatPasswordHash(const PasswordHashForm& form);
inline bool IsPasswordHash(std::string_view text) { return ParsePasswordHash(text).has_value(); }
// 32 upper-case hex digits: the old form.
bool IsOldPasswordDigest(std::string_view text);
// Either form: what the file may hold.
inline bool IsSealablePassword(std::string_view text) { return IsPasswordHash(text) || IsOldPasswordDigest(text); }

// The file of a store's new-form password.
std::filesystem::path SealedPasswordFile(const std::string& productKeyName);
// The digest it holds; nothing when it is missing, unreadable for this user or damaged.
std::optional<std::string> ReadSealedPassword(const std::string& productKeyName);
// Writes a digest of either form (0600, replacing the old file whole), or removes the
// file for an empty `digest`.
std::error_code WriteSealedPassword(const std::string& productKeyName, const std::string& digest);

}  // namespace kv

#pragma once
// The parental password's hashes (scrypt on OpenSSL's libcrypto) come from the module
// "libKvUiPassword.so", loaded when a password is first made or checked: the tray alone
// does not map the crypto library. Without the module no password can be made and none
// matches; the log says why, once.
#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

struct PasswordHashes {
  std::string (*make)(std::string_view password);
  bool (*matches)(std::string_view password, std::string_view stored);
};

std::filesystem::path PasswordModuleFile();

// MakePasswordHash and PasswordMatches (common/ParentalPassword.h) through the module.
std::string MakeParentalPasswordHash(std::string_view password);
bool ParentalPasswordMatches(std::string_view password, std::string_view stored);

}  // namespace kv

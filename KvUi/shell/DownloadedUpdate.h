#pragma once
// The update program that this copy of the user interface downloaded and checked
// itself. An update counts only when it carries the product's own Ed25519 signature:
// the 64 signature bytes over the whole file, as `openssl pkeyutl -sign -rawin` makes
// them with the product's private key, which is kept outside the source tree. The
// matching public key is built in. The download worker records a signed download; the
// update start (code -1300) runs a file only when it is the recorded one and still
// carries a good signature: any other -1300 is ignored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class DownloadedUpdate {
 public:
  static constexpr size_t kSignatureBytes = 64;
  static constexpr size_t kPublicKeyBytes = 32;
  // With KV_ROOT set, this variable may name one more trusted public key (64 hex
  // digits), so that tests sign with a key of their own.
  static constexpr const char* kTestKeyVariable = "KV_UPDATE_TEST_KEY";

  // kUpdateProgramFile in the data folder.
  static std::filesystem::path DefaultPath();

  // True when `signature` is a good signature of the file's bytes by a trusted key.
  static bool IsSigned(const std::filesystem::path& file, std::string_view signature);

  // Records a complete download as it is on disk now: its path, size and signature.
  // False (and no record) when the file is not a regular file of `size` bytes or the
  // signature does not hold.
  static bool Record(const std::filesystem::path& file, uint64_t size, std::string_view signature);
  // Forgets any record (the file was replaced or removed).
  static void Forget();
  // True while a record exists (the file is not checked again here).
  static bool HasRecord();

  // The recorded file, when it still has the recorded size and its signature still
  // holds; the record is used up either way, so a second call gives nothing.
  static std::optional<std::filesystem::path> TakeChecked();
};

}  // namespace kv

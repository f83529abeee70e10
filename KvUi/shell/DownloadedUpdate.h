#pragma once
// The update program that this copy of the user interface downloaded and checked
// itself. An update counts only when it carries the product's own Ed25519 signature
// over its version and its bytes, and its version is newer than this program's: an
// older update, signed as it may be, is refused, so that nobody can offer an old one
// again. The service publishes the signature beside the update (UPDATE-SIGNING.md
// beside this file says how it is made and how the key is kept and replaced); the
// matching public key is built in. The download worker records a good download; the
// update start (code -1300) runs a file only when it is the recorded one and is still
// good: any other -1300 is ignored.
#include <array>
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
  // The longest signature file taken: the version and 128 hexadecimal digits on a line.
  static constexpr size_t kSignatureFileBytes = 256;
  using PublicKey = std::array<unsigned char, kPublicKeyBytes>;

  // The signature file ("<update address>.sig"): one line, the update's version
  // ("<major>.<minor>", minor 0 to 99, as the configuration's Version 322 is 3.22), one
  // blank and the 64 signature bytes as 128 hexadecimal digits, then an optional line
  // end. The signature covers SignedText(major, minor) followed by the file's bytes.
  struct Signature {
    int major = 0;
    int minor = 0;
    std::string bytes;
  };
  static std::optional<Signature> ParseSignatureFile(std::string_view text);
  // "<product id> update <major>.<minor>\n".
  static std::string SignedText(int major, int minor);

  enum class Verdict {
    kGood,
    kUnsigned,  // no good signature of the product's key over a version and the bytes
    kNotNewer,  // a good signature, of a version not newer than this program's
  };
  // The verdict on a file (a regular file, not a link) and its signature file.
  static Verdict Check(const std::filesystem::path& file, std::string_view signature_file);

  // kUpdateProgramFile in the data folder.
  static std::filesystem::path DefaultPath();

  // Records a complete download as it is on disk now: its path, size and signature
  // file, when the file is a regular file of `size` bytes and the verdict is good. A
  // refusal forgets any record and says why in the user interface's log.
  static Verdict Record(const std::filesystem::path& file, uint64_t size, std::string_view signature_file);
  // Forgets any record (the file was replaced or removed).
  static void Forget();
  // True while a record exists (the file is not checked again here).
  static bool HasRecord();

  // The recorded file, when it still has the recorded size and its verdict is still
  // good; the record is used up either way, so a second call gives nothing.
  static std::optional<std::filesystem::path> TakeChecked();

  // For tests, which sign with a key of their own: one more key trusted by this process
  // while set (nullopt forgets it). Nothing outside the process's own code chooses it.
  static void TrustTestKey(std::optional<PublicKey> key);
};

}  // namespace kv

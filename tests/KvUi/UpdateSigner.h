#pragma once
// An update-signing key of the test's own, made and used by openssl (an independent
// signer): its public half is trusted through DownloadedUpdate::kTestKeyVariable while
// the object lives (KV_ROOT must be set, as every test sets it).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "KvUi/shell/DownloadedUpdate.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class UpdateSigner {
 public:
  explicit UpdateSigner(bool trusted = true) : dir_("kvsign") {
    const std::string d = dir_.str();
    ok_ = Run("openssl genpkey -algorithm ed25519 -out " + d + "/key.pem") &&
          Run("openssl pkey -in " + d + "/key.pem -pubout -outform DER -out " + d + "/pub.der");
    const std::string der = Read(dir_.path() / "pub.der");
    ok_ = ok_ && der.size() >= kv::DownloadedUpdate::kPublicKeyBytes;
    if (!ok_) return;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : der.substr(der.size() - kv::DownloadedUpdate::kPublicKeyBytes)) {
      hex_ += digits[c >> 4];
      hex_ += digits[c & 15];
    }
    if (trusted) trust_.emplace(kv::DownloadedUpdate::kTestKeyVariable, hex_);
  }
  bool ok() const { return ok_; }
  const std::string& PublicKeyHex() const { return hex_; }

  // The 64 signature bytes of `bytes`; empty when openssl failed.
  std::string Sign(const std::string& bytes) const {
    const std::string d = dir_.str();
    { std::ofstream(dir_.path() / "message", std::ios::binary | std::ios::trunc) << bytes; }
    if (!Run("openssl pkeyutl -sign -rawin -inkey " + d + "/key.pem -in " + d + "/message -out " + d + "/signature"))
      return {};
    return Read(dir_.path() / "signature");
  }

 private:
  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir_;
  bool ok_ = false;
  std::string hex_;
  std::optional<ScopedEnv> trust_;
};

}  // namespace kvtest

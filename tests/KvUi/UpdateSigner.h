#pragma once
// An update-signing key of the test's own, made by openssl (an independent signer); the
// service's signing tool (tools/kv-sign-update) signs with it. Its public half is
// trusted by this process while the object lives (DownloadedUpdate::TrustTestKey).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "KvUi/shell/DownloadedUpdate.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class UpdateSigner {
 public:
  explicit UpdateSigner(bool trusted = true) : dir_("kvsign"), trusted_(trusted) {
    const std::string d = dir_.str();
    ok_ = Run("openssl genpkey -algorithm ed25519 -out " + d + "/key.pem") &&
          Run("openssl pkey -in " + d + "/key.pem -pubout -outform DER -out " + d + "/pub.der");
    const std::string der = Read(dir_.path() / "pub.der");
    ok_ = ok_ && der.size() >= kv::DownloadedUpdate::kPublicKeyBytes;
    if (!ok_) return;
    const std::string raw = der.substr(der.size() - kv::DownloadedUpdate::kPublicKeyBytes);
    std::copy(raw.begin(), raw.end(), key_.begin());
    if (trusted_) kv::DownloadedUpdate::TrustTestKey(key_);
  }
  ~UpdateSigner() {
    if (ok_ && trusted_) kv::DownloadedUpdate::TrustTestKey(std::nullopt);
  }
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  bool ok() const { return ok_; }
  const kv::DownloadedUpdate::PublicKey& PublicKey() const { return key_; }

  // The signature file of an update of that version, as the service's tool makes it;
  // empty when the tool failed.
  std::string Sign(const std::string& bytes, const std::string& version = "3.22") const {
    const std::string d = dir_.str();
    { std::ofstream(dir_.path() / "update", std::ios::binary | std::ios::trunc) << bytes; }
    if (!Run(std::string(KV_SOURCE_DIR) + "/tools/kv-sign-update " + d + "/key.pem " + version + " " + d +
             "/update >" + d + "/update.sig"))
      return {};
    return Read(dir_.path() / "update.sig");
  }
  // The 64 signature bytes over any message; empty when openssl failed.
  std::string SignRaw(const std::string& message) const {
    const std::string d = dir_.str();
    { std::ofstream(dir_.path() / "message", std::ios::binary | std::ios::trunc) << message; }
    if (!Run("openssl pkeyutl -sign -rawin -inkey " + d + "/key.pem -in " + d + "/message -out " + d + "/signature"))
      return {};
    return Read(dir_.path() / "signature");
  }

 private:
  static bool Run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir_;
  bool trusted_;
  bool ok_ = false;
  kv::DownloadedUpdate::PublicKey key_{};
};

}  // namespace kvtest

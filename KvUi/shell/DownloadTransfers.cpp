// The download module (DownloadTransfers.h): the transfers on the transfer library and
// the signature check on the crypto library.
#include "KvUi/shell/DownloadTransfers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <variant>
#include <vector>

#include "KvUi/shell/DownloadedUpdate.h"
#include "common/SwapNibbles.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

// A connection must be made within 30 seconds.
constexpr long kConnectTimeoutSeconds = 30;
// With LOW_SPEED_LIMIT 1, a transfer that moves less than one byte a second for 60 seconds is
// ended.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A nonzero return makes the transfer end with CURLE_ABORTED_BY_CALLBACK, which TransportFailure
// turns into kDownloadStopped.
int AbortOnStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

void ReadyCurlOnce() {
  // The static's initializer runs once, on the first handle, and C++ makes that first run
  // thread-safe.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

// A transfer with the options both downloads share: direct, verified TLS, ended by
// the stop flag (polled by the transfer library at least once a second).
CurlHandle NewHandle(const std::string& url, const char* protocols, const std::atomic<bool>& stop) {
  ReadyCurlOnce();
  CurlHandle h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy with NOPROXY "*" connects directly even when proxy environment variables are
  // set.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same protocols, so a transfer given only "https" cannot be
  // redirected to plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca = ProductSettings::Load().caFile;
  // Without a CA file in the settings the library's default trust store is used.
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Keeps the library from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // The bytes as the server has them.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  // The progress callback is called only when NOPROGRESS is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortOnStop);
  // The option takes a plain void pointer; AbortOnStop only reads the flag.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
  return h;
}

// A whole answer kept in memory, up to a cap; a longer one ends the transfer.
struct CappedBody {
  explicit CappedBody(size_t limit) : cap(limit) {}
  size_t cap;
  std::string bytes;
  bool too_large = false;
};
size_t AppendCapped(char* data, size_t size, size_t count, void* user) {
  auto* b = static_cast<CappedBody*>(user);
  const size_t n = size * count;
  // Returning less than n makes the transfer fail; too_large lets callers tell that apart.
  // Example: cap 100, 60 held, 50 arriving gives 110 > 100, so the chunk is refused.
  if (b->bytes.size() + n > b->cap) {
    b->too_large = true;
    return 0;
  }
  b->bytes.append(data, n);
  return n;
}

int64_t TransportFailure(CURLcode rc) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return kDownloadStopped;
  // Other failures keep the library's code as an offset from kDownloadTransportBase.
  return kDownloadTransportBase + static_cast<int64_t>(rc);
}

// Writes all bytes; false on a short write.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A fresh file that nothing else refers to: an old file or link of that name goes first.
int CreateFresh(const std::filesystem::path& path, mode_t mode) {
  ::unlink(path.c_str());
  // O_EXCL and O_NOFOLLOW make the open fail if the name reappears after the unlink or is a link,
  // rather than write through it.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::string MediaType(const char* content_type) {
  std::string t = content_type ? content_type : "";
  // "text/html; charset=utf-8" becomes "text/html"; only trailing blanks are trimmed.
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return s.size() >= n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

int64_t FetchConfig(const std::string& url, const std::filesystem::path& folder, const std::atomic<bool>& stop) {
  try {
    if (stop.load()) return kDownloadStopped;
    CurlHandle h = NewHandle(url, "http,https", stop);
    if (!h) return kDownloadUnexpected;
    CappedBody body{ConfigRefreshWorker::kMaxConfigBytes};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &AppendCapped);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h.get());
    // Checked before rc because both an overflow and a stop make the transfer fail; both report
    // kDownloadStopped.
    if (body.too_large || stop.load()) return kDownloadStopped;
    if (rc != CURLE_OK) return TransportFailure(rc);
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200 || body.bytes.empty()) return kDownloadStopped;
    // A length of -1, when the server announces none, skips this check.
    if (length >= 0 && static_cast<size_t>(length) != body.bytes.size()) return kDownloadStopped;

    SwapNibbles(body.bytes.data(), body.bytes.size());
    const auto temp = folder / ConfigRefreshWorker::kTempName;
    // The temp file is in the target's folder, so the rename below stays within one file system.
    int fd = CreateFresh(temp, 0600);
    if (fd < 0) return kDownloadShortWrite;
    // fsync before the rename, so the bytes are on disk before the new name replaces the old file.
    const bool written = WriteAll(fd, body.bytes.data(), body.bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // The new file takes the old one's place in one step: a reader sees one or the other.
    if (!written || ::rename(temp.c_str(), (folder / "Cfg.cfg").c_str()) != 0) {
      ::unlink(temp.c_str());
      return kDownloadShortWrite;
    }
    return kDownloadOk;
  } catch (const std::exception&) {
    ::unlink((folder / ConfigRefreshWorker::kTempName).c_str());
    return kDownloadUnexpected;
  }
}

// total stays -1 until the first chunk has checked the answer's headers; last_percent starts at -1
// so the first chunk posts progress.
struct UpdateBody {
  CURL* curl = nullptr;
  int fd = -1;
  const UpdateDownloadWorker::Post* post = nullptr;
  uint64_t received = 0;
  int64_t total = -1;
  int last_percent = -1;
  bool refused = false;
  bool short_write = false;
};

// The answer must be 200, of the update's content type and of announced length.
bool Acceptable(CURL* c, int64_t* total) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  *total = length;
  // The length must be announced, positive and at most kMaxUpdateBytes, so an answer without a
  // length, which reads -1, is refused.
  return status == 200 && ::strcasecmp(MediaType(type).c_str(), UpdateDownloadWorker::kContentType) == 0 &&
         length > 0 && static_cast<uint64_t>(length) <= UpdateDownloadWorker::kMaxUpdateBytes;
}

size_t WriteUpdate(char* data, size_t size, size_t count, void* user) {
  auto* b = static_cast<UpdateBody*>(user);
  const size_t n = size * count;
  // Headers are checked on the first body chunk, when they have all arrived.
  if (b->total < 0 && !Acceptable(b->curl, &b->total)) {
    b->refused = true;
    return 0;
  }
  // Bytes beyond the announced length are refused.
  if (b->received + n > static_cast<uint64_t>(b->total)) {
    b->refused = true;
    return 0;
  }
  if (!WriteAll(b->fd, data, n)) {
    b->short_write = true;
    return 0;
  }
  b->received += n;
  // Example: total 2000, received 500 gives 25; progress is posted only when the whole percent
  // changes, so at most 101 times.
  const int percent = static_cast<int>(b->received * 100 / static_cast<uint64_t>(b->total));
  if (percent != b->last_percent) {
    b->last_percent = percent;
    (*b->post)(UpdateDownloadWorker::kProgressCommand, percent);
  }
  return n;
}

// The signature's bytes, or the result code that ends the download.
std::variant<std::string, int64_t> FetchSignature(const std::string& url, const std::atomic<bool>& stop) {
  CurlHandle h = NewHandle(UpdateDownloadWorker::SignatureUrl(url), "https", stop);
  if (!h) return int64_t{kDownloadUnexpected};
  CappedBody body{DownloadedUpdate::kSignatureFileBytes};
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &AppendCapped);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h.get());
  if (stop.load()) return int64_t{kDownloadStopped};
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // A cap overflow also fails the transfer but is not a transport failure; it and a non-200 answer
  // both mean kDownloadUnsigned.
  if (rc != CURLE_OK && !body.too_large) return TransportFailure(rc);
  if (status != 200 || body.too_large) return int64_t{kDownloadUnsigned};
  return std::move(body.bytes);
}

int64_t FetchUpdate(const std::string& url, const std::filesystem::path& target, const std::atomic<bool>& stop,
                    const DownloadWorker::Post& post, FetchedUpdate& fetched) {
  const auto temp = std::filesystem::path(target.string() + ".part");
  try {
    // Program code is taken only from an authenticated server.
    if (stop.load() || !StartsWithNoCase(url, "https://")) return kDownloadStopped;
    std::error_code ec;
    // Errors here are ignored; if the folder is missing, CreateFresh fails and the call reports
    // kDownloadStopped.
    std::filesystem::create_directories(target.parent_path(), ec);
    ::chmod(target.parent_path().c_str(), 0700);
    int fd = CreateFresh(temp, 0700);
    if (fd < 0) return kDownloadStopped;
    CurlHandle h = NewHandle(url, "https", stop);
    UpdateBody body;
    body.curl = h.get();
    body.fd = fd;
    body.post = &post;
    // When no handle could be made, nothing is transferred, but the file is still synced and
    // closed.
    CURLcode rc = CURLE_FAILED_INIT;
    if (h) {
      curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &WriteUpdate);
      curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
      rc = curl_easy_perform(h.get());
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The first matching case wins: a refused chunk also fails the transfer, but it is reported as
    // kDownloadStopped before the transport code is looked at.
    int64_t result = kDownloadOk;
    if (!h) {
      result = kDownloadUnexpected;
    } else if (body.short_write || !synced) {
      result = kDownloadShortWrite;
    } else if (body.refused || stop.load()) {
      result = kDownloadStopped;
    } else if (rc != CURLE_OK) {
      result = TransportFailure(rc);
    } else if (body.total <= 0 || body.received != static_cast<uint64_t>(body.total)) {
      result = kDownloadStopped;  // nothing came, or less than announced
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
      result = kDownloadShortWrite;
    } else {
      // Program code is kept only with the product's signature.
      auto signature = FetchSignature(url, stop);
      if (const int64_t* failed = std::get_if<int64_t>(&signature)) {
        result = *failed;
      } else {
        fetched.size = body.received;
        fetched.signature = std::move(std::get<std::string>(signature));
      }
    }
    // Any failure removes both the partial and the final file.
    if (result != kDownloadOk) {
      ::unlink(temp.c_str());
      ::unlink(target.c_str());
    }
    return result;
  } catch (const std::exception&) {
    ::unlink(temp.c_str());
    ::unlink(target.c_str());
    return kDownloadUnexpected;
  }
}

bool VerifyEd25519(const unsigned char* key, const unsigned char* bytes, size_t size, std::string_view signature) {
  // The key is read as exactly kPublicKeyBytes raw bytes; Ed25519 takes no separate digest, so the
  // type and digest arguments are null and the message is verified in one call.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, DownloadedUpdate::kPublicKeyBytes);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   bytes, size) == 1;
  // Both free functions accept null, so cleanup runs whatever failed above.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace
}  // namespace kv

// Exported by name with C linkage and default visibility; the table is a static that lives as long
// as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const void* KvUiDownloadTransfers() {
  static const kv::DownloadTransfers transfers{&kv::FetchConfig, &kv::FetchUpdate, &kv::VerifyEd25519};
  return &transfers;
}

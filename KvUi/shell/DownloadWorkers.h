#pragma once
// The timed jobs' two downloads, each on a thread of its own: the configuration refresh
// and the update download. Both go direct (never through an environment proxy, which
// may be this product's own), verify TLS against the system's CA certificates or the
// ones the "CaFile" setting names, end at their stop flag, and report through the
// given post function with the timed jobs' command numbers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv {

// Result codes of a download (the lParam of the "finished" commands).
enum DownloadResult : int64_t {
  kDownloadOk = 0,
  kDownloadStopped = 1,        // stopped, or an answer that is not accepted
  kDownloadUnsigned = 2,       // an update without the product's good signature
  kDownloadNotNewer = 3,       // a signed update of a version not newer than this program
  kDownloadShortWrite = 255,   // the file could not be written whole
  kDownloadUnexpected = 0xFFFF,
  kDownloadTransportBase = 12000,  // + the transfer library's error number
};

class DownloadWorker {
 public:
  using Post = std::function<void(int command, int64_t lparam)>;

  virtual ~DownloadWorker();
  DownloadWorker(const DownloadWorker&) = delete;
  DownloadWorker& operator=(const DownloadWorker&) = delete;

  // Asks the transfer to end; it ends within about a second.
  void RequestStop() { stop_.store(true); }
  bool IsRunning() const;
  // Waits for the thread to end; true when it ended within `timeout`. The thread is
  // joined in any case before the object goes (the stop flag ends it).
  bool Wait(std::chrono::milliseconds timeout);

 protected:
  DownloadWorker() = default;
  void Launch(std::function<void()> body);
  std::atomic<bool> stop_{false};

 private:
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = true;
};

// Fetches the configuration and puts it in place of "Cfg.cfg".
class ConfigRefreshWorker : public DownloadWorker {
 public:
  static constexpr int kFinishedCommand = 32868;
  // Largest configuration accepted; a longer one fails the refresh.
  static constexpr size_t kMaxConfigBytes = 0xFFFF;
  static constexpr const char* kTempName = "cfgex.new";

  // `config_url` gets "?cver=3" appended; the file is written into `folder`.
  ConfigRefreshWorker(std::string config_url, std::filesystem::path folder, Post post);
  ~ConfigRefreshWorker() override;
  void Start();

  // The result code of a fetch, on the calling thread (what the worker runs).
  static int64_t Fetch(const std::string& url, const std::filesystem::path& folder, const std::atomic<bool>& stop);

 private:
  std::string url_;
  std::filesystem::path folder_;
  Post post_;
};

// Fetches the update program into kUpdateProgramFile of the data folder, with its
// signature from the same address followed by ".sig" (DownloadedUpdate).
class UpdateDownloadWorker : public DownloadWorker {
 public:
  static constexpr int kFinishedCommand = 32869;
  static constexpr int kProgressCommand = 32873;
  static constexpr const char* kContentType = "application/octet-stream";
  // Largest update accepted.
  static constexpr uint64_t kMaxUpdateBytes = uint64_t{1} << 30;
  static constexpr const char* kSignatureSuffix = ".sig";

  UpdateDownloadWorker(std::string url, std::filesystem::path target, Post post);
  ~UpdateDownloadWorker() override;
  void Start();

  // The result code; only an https address, the right content type, a body of the
  // announced length and a good signature give a file, which is then recorded as this
  // copy's update (DownloadedUpdate). Progress goes through `post`.
  static int64_t Fetch(const std::string& url, const std::filesystem::path& target, const std::atomic<bool>& stop,
                       const Post& post);
  // The address of the signature of the update at `url`.
  static std::string SignatureUrl(const std::string& url) {
    const size_t end = url.find_first_of("?#");
    if (end == std::string::npos) return url + kSignatureSuffix;
    return url.substr(0, end) + kSignatureSuffix + url.substr(end);
  }

 private:
  std::string url_;
  std::filesystem::path target_;
  Post post_;
};

}  // namespace kv

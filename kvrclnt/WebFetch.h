#pragma once
// The library's web fetches on libcurl: a page fetched whole into memory (plain or
// conditional on a time), and a file downloaded to a destination. Every fetch has its
// own curl handle, connects directly (never through a proxy named by the environment:
// the product's own proxy must not see its own fetches) and sends the agent
// "KelvarionClient".
//
// A fetch counts as done only with a 2xx status and the whole body the server
// announced; an error page, a cut body or a page longer than kMaxPageBytes is a
// failure, never a result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace kv {

class WebFetch {
 public:
  static constexpr size_t kMaxPageBytes = 65536;
  static constexpr std::chrono::milliseconds kPageWait{20000};
  static constexpr size_t kDownloadPieceBytes = 32000;
  static constexpr int kCopyAttempts = 5;
  static constexpr uint32_t kCopyPauseMs = 3000;
  // Limits of the transfer itself, so that a worker whose caller gave up ends too.
  static constexpr long kConnectTimeoutSeconds = 20;
  static constexpr long kStallSeconds = 60;
  static constexpr long kMaxRedirects = 5;
  static constexpr const char* kUserAgent = "KelvarionClient";

  enum class Outcome {
    kOk,
    kNotModified,  // 304 to a conditional fetch
    kHttpError,    // any other status outside what the call accepts
    kTooLarge,     // longer than kMaxPageBytes
    kTransport,    // no connection, cut body, bad address ...
    kTimedOut,     // the caller's wait ended first
  };

  struct Page {
    Outcome outcome = Outcome::kTransport;
    long status = 0;
    std::string body;
  };

  // How long the library's stop waits for the fetch workers.
  static constexpr std::chrono::milliseconds kStopWait{2000};

  // The library's start: fetches run. libcurl is loaded and set up by the first fetch,
  // on its caller's thread; without it every fetch fails as a transport failure.
  static void Start();
  // The library's stop: every transfer in progress ends at once (the fetch fails as a
  // transport failure, a download leaves its destination as it was), then waits at
  // most `wait` for the fetch workers. Once none is left libcurl's global state is
  // released (set up again by the next fetch or start) and fetches run again; until
  // then a new fetch fails at once. True when none is left.
  static bool Stop(std::chrono::milliseconds wait = kStopWait);
  // Fetch workers whose task has not ended.
  static int LiveWorkers();

  // Transfers run in a child process, "<program> --kv-web-transfer" (whose main is
  // RunTransferChild), so that libcurl is never loaded here; empty (the default): in this
  // process. For the whole process. A child that cannot start or fails without a report
  // is a transport failure; a stop kills the children of the transfers in progress.
  static void UseTransferProcess(const std::filesystem::path& program);
  // The child's side: one request from standard input, its transfer, the report on
  // standard output. The exit code.
  static int RunTransferChild();

  // Fetches a page on a worker thread of its own and waits for it at most `wait`.
  // With `since` (calendar milliseconds) the request carries If-Modified-Since and
  // only 200 counts; without it any 2xx counts. After a time-out the worker finishes
  // on its own data; nothing of the caller's is touched.
  static Page FetchPage(const std::string& url, std::optional<int64_t> since = std::nullopt,
                        std::chrono::milliseconds wait = kPageWait);

  // Size caps of downloaded files by kind: antivirus data files (the data folder's
  // "Av"), anything else. The configuration, the spyware database and the menu icon
  // come as pages, capped at kMaxPageBytes.
  static constexpr uint64_t kMaxAvFileBytes = 64ull << 20;
  static constexpr uint64_t kMaxDownloadBytes = 16ull << 20;
  // The cap for a destination.
  static uint64_t DownloadCapFor(const std::filesystem::path& destination);

  // Downloads on the calling thread into a fresh private temporary file beside the
  // destination (".<name>.XXXXXX", so on the same file system), then renames it over
  // the destination (kCopyAttempts tries, kCopyPauseMs apart), keeping the mode of
  // the file it replaces; the temporary file is always removed. The destination is
  // replaced only after a complete 2xx answer of at most max_bytes (file_too_large
  // past it).
  static std::error_code DownloadFile(const std::string& url, const std::filesystem::path& destination,
                                      uint64_t max_bytes = kMaxDownloadBytes);

  // DownloadFile on a worker thread of its own, then `done` on that thread. False when
  // no worker could start (or the library is stopping): `done` is never called then.
  static bool DownloadFileAsync(const std::string& url, const std::filesystem::path& destination,
                                std::function<void()> done, uint64_t max_bytes = kMaxDownloadBytes);

  // "If-Modified-Since: Sat, 12 Dec 2026 18:00:00 GMT" of calendar milliseconds.
  static std::string IfModifiedSinceLine(int64_t calendar_ms);

  static const char* OutcomeName(Outcome o);
};

}  // namespace kv

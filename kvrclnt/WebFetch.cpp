#include "kvrclnt/WebFetch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/WorkerGroup.h"
#include "kvrclnt/CurlLibrary.h"
#include "kvrclnt/TransferProcess.h"
#include "platform/Clock.h"
#include "platform/HelperProgram.h"
#include "platform/Paths.h"

namespace kv {
namespace {

// libcurl's global state and the fetch workers. Never destroyed: a worker that
// outlived a stop's wait still finds it while the process ends.
struct FetchState {
  std::mutex mu;
  bool curl_tried = false;          // libcurl looked for (once, by the first fetch)
  std::optional<CurlLibrary> curl;  // its functions, when it loaded
  bool curl_ready = false;          // its global set-up done and not undone since
  int handles = 0;                  // curl handles alive
  int children = 0;                 // transfer processes running
  WorkerGroup workers;
};

FetchState& State() {
  static FetchState* state = new FetchState;
  return *state;
}

// Set by a stop: every transfer in progress ends at its next progress report.
std::atomic<bool> g_stopping{false};

// libcurl, loaded at the first need, and its global set-up, when not done yet (or
// undone by a stop). Null when libcurl is missing.
const CurlLibrary* ReadyCurl(FetchState& s) {
  if (!s.curl_tried) {
    s.curl_tried = true;
    s.curl = CurlLibrary::Load();
  }
  if (!s.curl) return nullptr;
  if (!s.curl_ready) s.curl_ready = s.curl->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return &*s.curl;
}

// Done on the caller's thread before a worker starts, so that no worker does it
// (the first fetch loads libcurl here).
void ReadyCurl() {
  FetchState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  ReadyCurl(s);
}

// Readies libcurl for one more handle; null (and no handle counted) without it.
const CurlLibrary* TakeCurl() {
  FetchState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  const CurlLibrary* curl = ReadyCurl(s);
  if (curl) ++s.handles;
  return curl;
}

void ReleaseCurl() {
  FetchState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  --s.handles;
}

int AbortWhenStopping(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_stopping.load() ? 1 : 0;
}

struct CurlDeleter {
  const CurlLibrary* curl = nullptr;
  void operator()(CURL* c) const {
    curl->easy_cleanup(c);
    ReleaseCurl();
  }
};
struct SlistDeleter {
  const CurlLibrary* curl = nullptr;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The library a handle came from.
const CurlLibrary& Api(const CurlHandle& h) { return *h.get_deleter().curl; }

// The options every fetch shares. Empty without libcurl or a handle.
CurlHandle NewHandle(const std::string& url) {
  const CurlLibrary* curl = TakeCurl();
  if (!curl) return CurlHandle();
  CURL* raw = curl->easy_init();
  if (!raw) {
    ReleaseCurl();
    return CurlHandle();
  }
  CurlHandle h(raw, CurlDeleter{curl});
  CURL* c = h.get();
  curl->easy_setopt(c, CURLOPT_URL, url.c_str());
  curl->easy_setopt(c, CURLOPT_USERAGENT, WebFetch::kUserAgent);
  // Direct, whatever the environment says.
  curl->easy_setopt(c, CURLOPT_PROXY, "");
  curl->easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(c, CURLOPT_MAXREDIRS, WebFetch::kMaxRedirects);
  curl->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, WebFetch::kConnectTimeoutSeconds);
  curl->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, WebFetch::kStallSeconds);
  curl->easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  // A stop of the library ends the transfer (CURLE_ABORTED_BY_CALLBACK).
  curl->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopping);
  return h;
}

// What one page fetch shares between caller and worker; the worker holds its own
// reference, so a caller that gave up leaves nothing behind that the worker writes.
struct PageRequest {
  std::string url;
  std::optional<int64_t> since;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  WebFetch::Page page;
};

struct PageSink {
  std::string body;
  bool too_large = false;
};

size_t AppendCapped(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<PageSink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > WebFetch::kMaxPageBytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

// The download's temporary file and how much went into it.
struct DownloadSink {
  int fd = -1;
  uint64_t written = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;
};

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  size_t n = size * count;
  if (sink->written + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = RetryOnEintr([&] { return ::write(sink->fd, data + done, n - done); });
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  sink->written += n;
  return n;
}

// The transfer itself, in this process: a page into the report's body, or a download
// into `fd`.
TransferReport Transfer(const TransferRequest& r, int fd) {
  TransferReport report;
  CurlHandle h = NewHandle(r.url);
  if (!h) return report;
  report.handle = true;
  CURL* c = h.get();
  const CurlLibrary& curl = Api(h);
  CURLcode rc;
  if (r.download) {
    DownloadSink sink{fd, 0, r.max_bytes, false};
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteToFd);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_bytes));
    curl.easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(WebFetch::kDownloadPieceBytes));
    rc = curl.easy_perform(c);
    report.too_large = sink.too_large;
  } else {
    std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{&curl});
    if (r.since) {
      std::string line = WebFetch::IfModifiedSinceLine(*r.since);
      headers.reset(curl.slist_append(nullptr, line.c_str()));
      curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }
    PageSink sink;
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendCapped);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    rc = curl.easy_perform(c);
    report.too_large = sink.too_large;
    report.body = std::move(sink.body);
  }
  report.curl_code = rc;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &report.status);
  return report;
}

// The transfer in a child process when a helper program is set, else here. Nothing when
// the child failed (a transport failure).
std::optional<TransferReport> RunTransfer(const TransferRequest& r, int fd) {
  const std::filesystem::path program = HelperProgram();
  if (program.empty()) return Transfer(r, fd);
  FetchState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.children;
  }
  std::optional<TransferReport> report =
      TransferProcess::Run(program, r, fd, [] { return g_stopping.load(); });
  std::lock_guard<std::mutex> lock(s.mu);
  --s.children;
  return report;
}

void RunPage(PageRequest& r) {
  WebFetch::Page page;
  std::optional<TransferReport> report = RunTransfer(TransferRequest{r.url, r.since, false, 0}, -1);
  if (!report || !report->handle) {
    page.outcome = WebFetch::Outcome::kTransport;
  } else {
    page.status = report->status;
    page.body = std::move(report->body);
    if (report->too_large) {
      page.outcome = WebFetch::Outcome::kTooLarge;
    } else if (report->curl_code != CURLE_OK) {
      page.outcome = WebFetch::Outcome::kTransport;
    } else if (r.since && page.status == 304) {
      page.outcome = WebFetch::Outcome::kNotModified;
    } else if (r.since ? page.status == 200 : (page.status >= 200 && page.status < 300)) {
      page.outcome = WebFetch::Outcome::kOk;
    } else {
      page.outcome = WebFetch::Outcome::kHttpError;
    }
    if (page.outcome != WebFetch::Outcome::kOk) page.body.clear();
  }
  std::lock_guard<std::mutex> lock(r.mu);
  r.page = std::move(page);
  r.done = true;
  r.cv.notify_all();
}

// Where fetches run in this process: libcurl is loaded on the caller's thread before a
// worker starts, unless a child process does the transfers.
void ReadyForFetch() {
  if (HelperProgram().empty()) ReadyCurl();
}

}  // namespace

const char* WebFetch::OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kNotModified: return "not modified";
    case Outcome::kHttpError: return "http error";
    case Outcome::kTooLarge: return "too large";
    case Outcome::kTransport: return "transport";
    case Outcome::kTimedOut: return "timed out";
  }
  return "?";
}

std::string WebFetch::IfModifiedSinceLine(int64_t calendar_ms) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CalendarFields f = CalendarFieldsFromMs(calendar_ms, TimeZone::kUtc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "If-Modified-Since: %s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[f.day_of_week % 7], f.day, kMonths[(f.month + 11) % 12], f.year, f.hour, f.minute,
                f.second);
  return buf;
}

// libcurl is left for the first fetch: most runs never fetch.
void WebFetch::Start() { g_stopping = false; }

bool WebFetch::Stop(std::chrono::milliseconds wait) {
  FetchState& s = State();
  g_stopping = true;
  bool idle = s.workers.WaitIdle(wait);
  std::lock_guard<std::mutex> lock(s.mu);
  // A worker left over keeps the flag set: its transfer ends as soon as it reports.
  if (!idle || s.handles != 0 || s.children != 0) return false;
  if (s.curl_ready) {
    s.curl->global_cleanup();
    s.curl_ready = false;
  }
  g_stopping = false;
  return true;
}

int WebFetch::LiveWorkers() { return State().workers.Live(); }

void WebFetch::UseTransferProcess(const std::filesystem::path& program) { SetHelperProgram(program); }

int WebFetch::RunTransferChild() {
  // As in the proxy: a write to a closed connection is an error, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(STDIN_FILENO, buf, sizeof buf); });
    if (n < 0) return 2;
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > TransferProcess::kMaxRequestBytes) break;
  }
  std::optional<TransferRequest> request = TransferProcess::ParseRequest(in);
  if (!request) {
    std::fprintf(stderr, "web transfer: malformed request\n");
    return 2;
  }
  const std::string out =
      TransferProcess::EncodeReport(Transfer(*request, request->download ? TransferProcess::kFileNumber : -1));
  (void)Stop(std::chrono::milliseconds(0));  // libcurl's global state released
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = RetryOnEintr([&] { return ::write(STDOUT_FILENO, out.data() + done, out.size() - done); });
    if (w <= 0) return 1;
    done += static_cast<size_t>(w);
  }
  return 0;
}

WebFetch::Page WebFetch::FetchPage(const std::string& url, std::optional<int64_t> since,
                                   std::chrono::milliseconds wait) {
  if (g_stopping) return Page{};
  auto r = std::make_shared<PageRequest>();
  r->url = url;
  r->since = since;
  ReadyForFetch();
  if (!State().workers.Spawn([r] { RunPage(*r); })) return Page{};
  std::unique_lock<std::mutex> lock(r->mu);
  if (!r->cv.wait_for(lock, wait, [&] { return r->done; })) {
    Page p;
    p.outcome = Outcome::kTimedOut;
    return p;
  }
  return std::move(r->page);
}

uint64_t WebFetch::DownloadCapFor(const std::filesystem::path& destination) {
  const auto av = (DataFolder() / "Av").lexically_normal();
  const auto parent = destination.lexically_normal().parent_path();
  return parent == av ? kMaxAvFileBytes : kMaxDownloadBytes;
}

bool WebFetch::DownloadFileAsync(const std::string& url, const std::filesystem::path& destination,
                                 std::function<void()> done, uint64_t max_bytes) {
  if (g_stopping) return false;
  ReadyForFetch();
  return State().workers.Spawn([url, destination, done = std::move(done), max_bytes] {
    try {
      (void)DownloadFile(url, destination, max_bytes);
    } catch (...) {
    }
    if (done) done();
  });
}

std::error_code WebFetch::DownloadFile(const std::string& url, const std::filesystem::path& destination,
                                       uint64_t max_bytes) {
  if (g_stopping) return std::make_error_code(std::errc::operation_canceled);
  // Beside the destination, so that it is renamed into place, never copied.
  std::string tmpl = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return LastErrno();
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmpl, fd};

  std::optional<TransferReport> report = RunTransfer(TransferRequest{url, std::nullopt, true, max_bytes}, fd);
  if (!report) return std::make_error_code(std::errc::io_error);
  if (!report->handle) return std::make_error_code(std::errc::not_enough_memory);
  if (report->too_large || report->curl_code == CURLE_FILESIZE_EXCEEDED) {
    return std::make_error_code(std::errc::file_too_large);
  }
  if (report->curl_code != CURLE_OK) return std::make_error_code(std::errc::io_error);
  if (report->status < 200 || report->status >= 300) return std::make_error_code(std::errc::protocol_error);
  struct stat old {};
  if (::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(cleanup.fd, old.st_mode & 07777);
  if (::fsync(cleanup.fd) != 0 || ::close(cleanup.fd) != 0) {
    cleanup.fd = -1;
    return LastErrno();
  }
  cleanup.fd = -1;

  std::error_code ec;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    ec = ::rename(tmpl.c_str(), destination.c_str()) == 0 ? std::error_code() : LastErrno();
    if (!ec) cleanup.path.clear();
    // A stopping library does not wait for another attempt.
    if (!ec || g_stopping) return ec;
    kv::Sleep(kCopyPauseMs);
  }
  return ec;
}

}  // namespace kv

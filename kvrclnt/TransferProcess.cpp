/*
 * Carries a web transfer to a child process and back. The child's request and report are encoded
 * here and parsed strictly: exact field counts, plain decimal numbers and a length that must match
 * the bytes after the header line. Run encodes the request and starts the child with one end of a
 * socket pair as its standard input and output. It then sends the request and collects the report
 * in a single poll loop until the child closes its side, waits for the child to exit and parses
 * what came back. The caller's stop is checked every kStepMs, and ChildGuard terminates a
 * still-running child on any return.
 */
#include "kvrclnt/TransferProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "kvrclnt/WebFetch.h"
#include "platform/Process.h"

namespace kv {
namespace {

// The first field of every header in both directions. SplitHeader rejects any other value.
constexpr std::string_view kMagic = "kv-web-transfer";
// Longer than any header either side writes.
constexpr size_t kMaxHeaderBytes = 160;
// The largest report Run accepts: a header plus a page at its cap.
constexpr size_t kMaxReportBytes = kMaxHeaderBytes + WebFetch::kMaxPageBytes;

// The header's fields and what follows its line break; nothing without a line break
// within kMaxHeaderBytes, an empty field or an unknown magic.
std::optional<std::vector<std::string_view>> SplitHeader(std::string_view text, std::string_view* rest) {
  // The line break must fall within the first kMaxHeaderBytes bytes. For "kv-web-transfer 0 0 200
  // 0 5\nhello" the fields are the six words and the rest is "hello".
  const size_t end = text.substr(0, kMaxHeaderBytes).find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view line = text.substr(0, end);
  for (;;) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    // Rejects a doubled, leading or trailing space and an empty line.
    if (fields.back().empty()) return std::nullopt;
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (fields[0] != kMagic) return std::nullopt;
  *rest = text.substr(end + 1);
  return fields;
}

// A plain decimal number (a '-' only where allowed) filling the whole field.
template <typename T>
std::optional<T> Number(std::string_view field) {
  // from_chars accepts no '+' and no blanks, and it fails on overflow. The end check rejects
  // trailing text such as "5x".
  if (field.empty() || (field[0] == '-' && !std::is_signed_v<T>)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Accepts exactly "0" or "1".
std::optional<bool> Flag(std::string_view field) {
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

// The child, killed and reaped unless it ended by itself.
struct ChildGuard {
  Process& child;
  // Runs on every return from Run after the child started. A child that has already ended is left
  // alone.
  ~ChildGuard() {
    if (child.IsRunning()) (void)child.Terminate(1, std::chrono::milliseconds(0));
  }
};

}  // namespace

// The URL's length is sent, not a delimiter, so the URL may hold any bytes. A page request with no
// since, max 0 and URL "abc" gives "kv-web-transfer page - 0 3\nabc".
std::string TransferProcess::EncodeRequest(const TransferRequest& r) {
  std::string out(kMagic);
  out += r.download ? " download " : " page ";
  out += r.since ? std::to_string(*r.since) : "-";
  out += " " + std::to_string(r.max_bytes) + " " + std::to_string(r.url.size()) + "\n";
  out += r.url;
  return out;
}

std::optional<TransferRequest> TransferProcess::ParseRequest(std::string_view text) {
  std::string_view rest;
  auto f = SplitHeader(text, &rest);
  if (!f || f->size() != 5) return std::nullopt;
  const auto& fields = *f;
  TransferRequest r;
  if (fields[1] == "download") {
    r.download = true;
  } else if (fields[1] != "page") {
    return std::nullopt;
  }
  if (fields[2] != "-") {
    r.since = Number<int64_t>(fields[2]);
    if (!r.since) return std::nullopt;
  }
  auto max_bytes = Number<uint64_t>(fields[3]);
  auto length = Number<uint64_t>(fields[4]);
  // The length must equal the remaining bytes exactly, so extra or missing bytes reject the
  // request.
  if (!max_bytes || !length || *length != rest.size()) return std::nullopt;
  r.max_bytes = *max_bytes;
  r.url = std::string(rest);
  return r;
}

std::string TransferProcess::EncodeReport(const TransferReport& r) {
  std::string out(kMagic);
  // A page report with handle, code 0, status 200 and a 5-byte body encodes as "kv-web-transfer 1
  // 0 200 0 5\n" followed by the body.
  out += r.handle ? " 1 " : " 0 ";
  out += std::to_string(r.curl_code) + " " + std::to_string(r.status) + (r.too_large ? " 1 " : " 0 ") +
         std::to_string(r.body.size()) + "\n";
  out += r.body;
  return out;
}

std::optional<TransferReport> TransferProcess::ParseReport(std::string_view text, bool download) {
  std::string_view rest;
  auto f = SplitHeader(text, &rest);
  if (!f || f->size() != 6) return std::nullopt;
  const auto& fields = *f;
  auto handle = Flag(fields[1]);
  auto code = Number<int>(fields[2]);
  auto status = Number<long>(fields[3]);
  auto too_large = Flag(fields[4]);
  auto length = Number<size_t>(fields[5]);
  // Number allows a sign for int and long, but a negative code or status is still rejected here.
  if (!handle || !code || *code < 0 || !status || *status < 0 || !too_large || !length) return std::nullopt;
  // A download's body must be empty (cap 0). A page's body may be at most WebFetch::kMaxPageBytes.
  if (*length != rest.size() || *length > (download ? 0 : WebFetch::kMaxPageBytes)) return std::nullopt;
  TransferReport r;
  r.handle = *handle;
  r.curl_code = *code;
  r.status = *status;
  r.too_large = *too_large;
  r.body = std::string(rest);
  return r;
}

std::optional<TransferReport> TransferProcess::Run(const std::filesystem::path& program, const TransferRequest& request,
                                                   int file, const std::function<bool()>& stopping) {
  const std::string out = EncodeRequest(request);
  // Too long a request fails before any child is started.
  if (out.size() > kMaxRequestBytes) return std::nullopt;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  // Closes the parent's end on every return. theirs is set to -1 once closed, so it is not closed
  // twice.
  struct Fds {
    int mine, theirs;
    ~Fds() {
      ::close(mine);
      if (theirs >= 0) ::close(theirs);
    }
  } fds{pair[0], pair[1]};

  ProcessStart start;
  start.program = program;
  start.args = {kArgument};
  start.descriptors = {{0, fds.theirs}, {1, fds.theirs}};
  if (request.download) start.descriptors.push_back({kFileNumber, file});
  auto started = Process::Start(start);
  ::close(fds.theirs);
  fds.theirs = -1;
  if (!started) return std::nullopt;
  Process& child = *started;
  ChildGuard guard{child};
  // Non-blocking, so send and recv never hold up the loop's stop check.
  if (::fcntl(fds.mine, F_SETFL, O_NONBLOCK) != 0) return std::nullopt;

  // The request out, the report in, until the child closes its side.
  size_t sent = 0;
  bool sending = true;
  std::string in;
  char buf[16384];
  for (;;) {
    if (stopping()) return std::nullopt;
    // Once the whole request is sent, shutting down the write half lets the child see the end of
    // its input.
    if (sending && sent == out.size()) {
      ::shutdown(fds.mine, SHUT_WR);
      sending = false;
    }
    pollfd p{fds.mine, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, kStepMs);
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
      const ssize_t w = ::send(fds.mine, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (errno != EAGAIN && errno != EINTR) {
        sending = false;  // the child does not read: its report (if any) says the rest
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t r = ::recv(fds.mine, buf, sizeof buf, 0);
      // The child closed its side, so the report is complete.
      if (r == 0) break;
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::nullopt;
      }
      in.append(buf, static_cast<size_t>(r));
      // More than kMaxReportBytes abandons the transfer, and the guard ends the child.
      if (in.size() > kMaxReportBytes) return std::nullopt;
    }
  }
  // The wait is split into steps so a stop can still end the child through the guard.
  while (child.Wait(std::chrono::milliseconds(kStepMs)) == WaitResult::kTimedOut) {
    if (stopping()) return std::nullopt;
  }
  // A nonzero exit code rejects even a well-formed report.
  if (child.ExitCode() != 0) return std::nullopt;
  return ParseReport(in, request.download);
}

}  // namespace kv

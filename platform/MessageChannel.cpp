/*
 * Carries window-style messages between processes of one user through files in a per-user runtime
 * folder. Each window has a record file (class and title), a stream socket for Send and GetText,
 * which need an answer, and a datagram socket for Post. A MessageWindow owns a reader thread that
 * accepts and decodes requests into a mutex-guarded queue and raises an eventfd; the owner drains
 * that queue with Pump, which runs the handler and writes the answers back. The sending side lists
 * the folder, removes the files of ended windows, finds windows by their records, and keeps a
 * listing behind an inotify watch for PostOrBroadcast.
 */
#include "platform/MessageChannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Paths.h"

namespace kv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kListenBacklog = 64;
// Connections still delivering their request, and sent messages waiting for Pump.
constexpr size_t kMaxOpenRequests = 32;
// Each queued Send holds its connection's descriptor until Pump answers, so this also bounds
// descriptors held by waiting senders.
constexpr size_t kMaxWaitingSends = 64;
// Retry step while a window's connection backlog is full.
constexpr auto kConnectRetryStep = std::chrono::milliseconds(1);

// Each window id names three files: the record, the stream socket and the datagram socket. Every
// suffix has two characters, which ListWindows relies on when it cuts names.
constexpr std::string_view kRecordSuffix = ".w";
constexpr std::string_view kStreamSuffix = ".s";
constexpr std::string_view kDatagramSuffix = ".d";

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// Milliseconds for poll() until the deadline, rounded up.
int MillisLeft(Clock::time_point deadline) {
  // Rounding up makes a deadline 0.3 ms away give 1 ms rather than a 0 ms busy poll; the clamp
  // turns past deadlines into 0 and keeps far ones within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // Capping the timeout at a year keeps now() plus a huge value from overflowing the clock;
  // negative timeouts become zero.
  constexpr auto kLongest = std::chrono::hours(24 * 365);
  return Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), kLongest);
}

// Applied to both sides: senders check the window's process, and windows check each sender.
bool AllowedUser(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Window ids: the owner's pid, '-', 16 hex digits.
bool IsValidId(std::string_view id) {
  size_t dash = id.find('-');
  // For example "1234-" followed by 16 hex digits is 21 characters. Only digits before the dash
  // and lowercase hex after it pass, so an id can never hold '/' or '.' when it becomes part of a
  // path.
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || id.size() != dash + 17) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  for (size_t i = dash + 1; i < id.size(); ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

pid_t OwnerPid(std::string_view id) {
  pid_t pid = 0;
  // Every caller passes an id that IsValidId accepted, so the prefix holds only digits.
  for (char c : id.substr(0, id.find('-'))) pid = pid * 10 + (c - '0');
  return pid;
}

Result<fs::path> WindowsFolder() {
  auto runtime = CheckedRuntimeFolder(false);
  if (!runtime) return runtime.error();
  fs::path folder = *runtime / "windows";
  // EEXIST is accepted because the folder is shared by every window of the user.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return LastErrno();
  return folder;
}

// A socket address for a file in a folder; long paths go through /proc/self/fd.
class UnixAddress {
 public:
  static Result<UnixAddress> For(const fs::path& folder, const std::string& name) {
    UnixAddress a;
    a.addr_.sun_family = AF_UNIX;
    std::string path = (folder / name).string();
    // When folder/name does not fit sun_path, the folder is opened as an O_PATH descriptor and
    // named through /proc/self/fd/N/name instead. That descriptor lives as long as this object, so
    // the address must be used before the object is destroyed.
    if (path.size() >= sizeof a.addr_.sun_path) {
      a.dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (a.dir_fd_ < 0) return LastErrno();
      path = "/proc/self/fd/" + std::to_string(a.dir_fd_) + "/" + name;
      if (path.size() >= sizeof a.addr_.sun_path) return Errc(std::errc::filename_too_long);
    }
    std::memcpy(a.addr_.sun_path, path.c_str(), path.size() + 1);
    // The length counts the terminating NUL.
    a.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
  }
  // Moving hands over the directory descriptor, so only one object closes it.
  UnixAddress(UnixAddress&& o) noexcept : addr_(o.addr_), len_(o.len_), dir_fd_(o.dir_fd_) { o.dir_fd_ = -1; }
  UnixAddress& operator=(UnixAddress&&) = delete;
  ~UnixAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }

 private:
  UnixAddress() = default;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int dir_fd_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Releasing before resetting makes a self-move keep its descriptor.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Unlink errors are ignored, so files that another process already removed do no harm.
void RemoveWindowFiles(const fs::path& folder, const std::string& id) {
  for (auto suffix : {kRecordSuffix, kStreamSuffix, kDatagramSuffix}) {
    ::unlink((folder / (id + std::string(suffix))).c_str());
  }
}

// Connects to a window's stream socket. ENOENT when the window is gone.
Result<Fd> ConnectStream(const fs::path& folder, const WindowId& id, Clock::time_point deadline) {
  auto addr = UnixAddress::For(folder, id + std::string(kStreamSuffix));
  if (!addr) return addr.error();
  // On a nonblocking socket, a Unix stream connect fails with EAGAIN instead of waiting when the
  // listener's backlog is full. The loop retries every kConnectRetryStep until the deadline.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return LastErrno();
  for (;;) {
    if (RetryOnEintr([&] { return ::connect(fd.get(), addr->get(), addr->size()); }) == 0) return fd;
    // ENOENT is a missing socket file; ECONNREFUSED is a file with nobody listening. Both mean the
    // window has ended.
    if (errno == ECONNREFUSED || errno == ENOENT) return Errc(std::errc::no_such_file_or_directory);
    if (errno != EAGAIN) return LastErrno();
    if (Clock::now() >= deadline) return Errc(std::errc::timed_out);
    std::this_thread::sleep_for(kConnectRetryStep);
  }
}

// A window whose stream socket refuses connections has ended.
bool IsDead(const fs::path& folder, const WindowId& id) {
  // A deadline of now allows one attempt. A full backlog (timed_out) or any other error counts as
  // alive, so only a clear refusal or a missing file removes anything.
  auto fd = ConnectStream(folder, id, Clock::now());
  return !fd && fd.error() == std::errc::no_such_file_or_directory;
}

// Live windows' ids, sorted. Removes the files of ended windows on the way.
std::vector<WindowId> ListWindows(const fs::path& folder) {
  std::vector<WindowId> records;
  std::vector<std::string> sockets;
  DIR* dir = ::opendir(folder.c_str());
  // An unreadable folder gives an empty list.
  if (!dir) return records;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // Shorter names cannot hold an id plus a two-character suffix; "." and ".." are dropped here.
    if (name.size() < 3) continue;
    std::string_view id = name.substr(0, name.size() - 2);
    std::string_view suffix = name.substr(name.size() - 2);
    if (!IsValidId(id)) continue;
    if (suffix == kRecordSuffix) records.emplace_back(id);
    if (suffix == kStreamSuffix || suffix == kDatagramSuffix) sockets.emplace_back(id);
  }
  ::closedir(dir);
  // Sorted for the binary_search below and so that callers get ids in a stable order.
  std::sort(records.begin(), records.end());
  // Sockets without a record: a window still being made, or one whose process died
  // before it was finished.
  for (const auto& id : sockets) {
    // kill with signal 0 only probes: ESRCH means the owning pid is gone, so the half-made window
    // will never be finished. A live owner or EPERM leaves the files.
    if (!std::binary_search(records.begin(), records.end(), id) && ::kill(OwnerPid(id), 0) != 0 &&
        errno == ESRCH) {
      RemoveWindowFiles(folder, id);
    }
  }
  std::vector<WindowId> live;
  for (auto& id : records) {
    // The probe's socket closes at once, which the window's reader sees as end of stream and
    // drops.
    if (IsDead(folder, id)) {
      RemoveWindowFiles(folder, id);
    } else {
      live.push_back(std::move(id));
    }
  }
  return live;
}

// Sends with MSG_DONTWAIT and waits in poll for POLLOUT whenever the buffer is full, so the whole
// write shares one deadline. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
std::error_code WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EAGAIN) return LastErrno();
    pollfd p{fd, POLLOUT, 0};
    if (RetryOnEintr([&] { return ::poll(&p, 1, MillisLeft(deadline)); }) == 0) return Errc(std::errc::timed_out);
  }
  return {};
}

// One request over a window's stream socket and its answer.
Result<ChannelFrame> Exchange(const WindowId& id, const ChannelFrame& request,
                              std::chrono::milliseconds timeout, int* peer_pid = nullptr) {
  // The id is checked first because it becomes part of the socket path.
  if (!IsValidId(id)) return Errc(std::errc::invalid_argument);
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  const auto deadline = DeadlineAfter(timeout);
  auto fd = ConnectStream(*folder, id, deadline);
  if (!fd) {
    // A window found gone has its files removed, so later listings skip it.
    if (fd.error() == std::errc::no_such_file_or_directory) RemoveWindowFiles(*folder, id);
    return fd.error();
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  // The answering process must run as this user or root before anything is written to it.
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return LastErrno();
  if (!AllowedUser(peer.uid)) return Errc(std::errc::operation_not_permitted);
  if (peer_pid) *peer_pid = peer.pid;
  if (auto ec = WriteAll(fd->get(), EncodeChannelFrame(request), deadline)) return ec;

  ChannelFrameDecoder decoder;
  char buf[4096];
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    int r = RetryOnEintr([&] { return ::poll(&p, 1, MillisLeft(deadline)); });
    if (r < 0) return LastErrno();
    if (r == 0) return Errc(std::errc::timed_out);
    // Readiness can be spurious; EAGAIN goes back to poll.
    ssize_t n = RetryOnEintr([&] { return ::recv(fd->get(), buf, sizeof buf, MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return LastErrno();
    if (n == 0) return Errc(std::errc::connection_reset);  // the window ended or refused
    size_t used = 0;
    // used is not consulted: the first complete frame is the answer, and any bytes after it are
    // ignored.
    auto status = decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), &used);
    if (status == ChannelFrameDecoder::Status::kError) return Errc(std::errc::protocol_error);
    if (status == ChannelFrameDecoder::Status::kFrame) return decoder.frame();
  }
}

std::string NewWindowId() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) {
    // Without getrandom, the id falls back to the clock mixed with a stack address; the pid prefix
    // still separates processes.
    r = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ reinterpret_cast<uintptr_t>(&r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id = std::to_string(::getpid()) + "-";
  // Most significant nibble first, so r = 0x1f gives fifteen '0's followed by "1f".
  for (int i = 15; i >= 0; --i) id += kHex[(r >> (4 * i)) & 15];
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The receiving side.

struct MessageWindow::Impl {
  struct Queued {
    WindowMessage message;
    int reply_fd = -1;  // the waiting sender's connection, or -1
  };
  // An accepted connection whose request frame is still arriving; it is dropped at its deadline.
  struct OpenRequest {
    Fd fd;
    ChannelFrameDecoder decoder;
    Clock::time_point deadline;
  };

  fs::path folder;
  WindowId id;
  std::string title;
  Handler handler;
  // listen_fd and datagram_fd are the window's sockets, queue_fd is an eventfd that is readable
  // while the queue holds items, and stop_fd wakes the reader to end.
  Fd listen_fd, datagram_fd, queue_fd, stop_fd;
  std::thread reader;

  std::mutex mu;  // guards what follows
  std::deque<Queued> queue;
  // Counts queued Send items whose reply connection is still open.
  size_t waiting_sends = 0;
  // A one-time answer for the next GetText, used instead of the title.
  std::optional<std::string> next_text;

  ~Impl();
  void ReaderLoop();
  void ReadDatagrams();
  void AcceptConnections(std::vector<OpenRequest>& open);
  bool ReadRequest(OpenRequest& req);  // false when the connection is done with
  void Push(const WindowMessage& m, int reply_fd);
  void AnswerText(int fd);
};

void MessageWindow::Impl::Push(const WindowMessage& m, int reply_fd) {
  std::lock_guard<std::mutex> lock(mu);
  // The eventfd is raised only when the queue goes from empty to non-empty, and Pump lowers it
  // when it takes the last item. Both happen under mu, so WaitFd is readable while messages wait.
  if (queue.empty()) {
    uint64_t one = 1;
    (void)!::write(queue_fd.get(), &one, sizeof one);
  }
  queue.push_back({m, reply_fd});
  if (reply_fd >= 0) ++waiting_sends;
}

// Runs on the reader thread, so a sender that never reads the answer holds up the reader for as
// long as kRequestTimeout.
void MessageWindow::Impl::AnswerText(int fd) {
  ChannelFrame answer;
  answer.kind = ChannelFrame::Kind::kText;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Taken under the lock, so a concurrent SetNextTextAnswer applies to the following request
    // instead.
    answer.text = next_text ? std::move(*next_text) : title;
    next_text.reset();
  }
  (void)WriteAll(fd, EncodeChannelFrame(answer), Clock::now() + kRequestTimeout);
}

void MessageWindow::Impl::ReadDatagrams() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (queue.size() >= kMaxQueuedMessages) return;  // leave the rest in the socket
    }
    // One byte more than a header, so any longer datagram is cut, flagged MSG_TRUNC and dropped
    // below.
    char buf[kChannelHeaderBytes + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Any failure, EAGAIN included, ends this batch; the next poll resumes it.
    ssize_t n = RetryOnEintr([&] { return ::recvmsg(datagram_fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n < 0) return;
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      // SO_PASSCRED, set in Create, makes the kernel attach the sender's credentials to each
      // datagram; one without them, or from another user, is ignored.
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    if (!cred || !AllowedUser(cred->uid) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) continue;
    auto frame = DecodeChannelFrame(std::string_view(buf, static_cast<size_t>(n)));
    if (!frame || frame->kind != ChannelFrame::Kind::kPost) continue;
    Push({frame->message, frame->wparam, frame->lparam, false}, -1);
  }
}

void MessageWindow::Impl::AcceptConnections(std::vector<OpenRequest>& open) {
  // Stops at kMaxOpenRequests. Connections left in the backlog wait there, because ReaderLoop
  // stops polling listen_fd until slots free up.
  while (open.size() < kMaxOpenRequests) {
    Fd fd(RetryOnEintr([&] { return ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
    if (fd.get() < 0) return;
    ucred peer{};
    socklen_t len = sizeof peer;
    // A peer of another user is closed by fd's destructor as the loop continues.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || !AllowedUser(peer.uid)) continue;
    open.push_back({std::move(fd), ChannelFrameDecoder(), Clock::now() + kRequestTimeout});
  }
}

bool MessageWindow::Impl::ReadRequest(OpenRequest& req) {
  // At most one header's worth is read per wakeup; the decoder gathers bytes across calls until a
  // frame is complete.
  char buf[kChannelHeaderBytes];
  ssize_t n = RetryOnEintr([&] { return ::recv(req.fd.get(), buf, sizeof buf, MSG_DONTWAIT); });
  if (n < 0 && errno == EAGAIN) return true;
  // 0 is end of stream and below 0 a hard error; either way the request is dropped.
  if (n <= 0) return false;
  size_t used = 0;
  auto status = req.decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), &used);
  if (status == ChannelFrameDecoder::Status::kNeedMore) return true;
  if (status == ChannelFrameDecoder::Status::kFrame) {
    const ChannelFrame& f = req.decoder.frame();
    if (f.kind == ChannelFrame::Kind::kGetText) {
      AnswerText(req.fd.get());
    } else if (f.kind == ChannelFrame::Kind::kSend) {
      // The descriptor moves into the queue; Pump writes the result to it and closes it.
      Push({f.message, f.wparam, f.lparam, true}, req.fd.release());
    }
  }
  // After any frame or a decode error the connection is done with. A GetText connection was
  // already answered and closes with req, and a Send connection was released to the queue.
  return false;
}

void MessageWindow::Impl::ReaderLoop() {
  std::vector<OpenRequest> open;
  for (;;) {
    bool queue_full, sends_full;
    {
      std::lock_guard<std::mutex> lock(mu);
      queue_full = queue.size() >= kMaxQueuedMessages;
      sends_full = waiting_sends >= kMaxWaitingSends;
    }
    std::vector<pollfd> fds;
    // The slot order is fixed as 0 stop, 1 datagrams, 2 listener and 3 onward open requests, which
    // the revents checks below index.
    fds.push_back({stop_fd.get(), POLLIN, 0});
    // poll ignores a negative fd, so a full queue stops reading datagrams and leaves senders'
    // posts in the kernel buffer instead of dropping them.
    fds.push_back({queue_full ? -1 : datagram_fd.get(), POLLIN, 0});
    fds.push_back({sends_full || open.size() >= kMaxOpenRequests ? -1 : listen_fd.get(), POLLIN, 0});
    // Only an open request has a deadline; with none the reader sleeps until a sender
    // or the stop speaks.
    std::optional<Clock::time_point> deadline;
    for (const auto& r : open) {
      fds.push_back({r.fd.get(), POLLIN, 0});
      deadline = deadline ? std::min(*deadline, r.deadline) : r.deadline;
    }
    int wait_ms = deadline ? MillisLeft(*deadline) : -1;
    // A full queue is checked again now and then, as Pump makes room.
    if (queue_full || sends_full) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    if (RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), wait_ms); }) < 0) return;
    // Any event on stop_fd ends the thread; open requests close with the vector.
    if (fds[0].revents) return;
    if (fds[1].revents) ReadDatagrams();
    std::vector<OpenRequest> still;
    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      bool keep = true;
      if (fds[3 + i].revents) keep = ReadRequest(open[i]);
      // now is taken once after poll, so a request past its deadline is dropped even if it just
      // sent bytes.
      if (keep && now >= open[i].deadline) keep = false;
      if (keep) still.push_back(std::move(open[i]));
    }
    open = std::move(still);
    // Accepted only after the open list is rebuilt, so new connections never get matched against
    // this round's fds slots.
    if (fds[2].revents) AcceptConnections(open);
  }
}

MessageWindow::Impl::~Impl() {
  // The record goes first, so that nobody finds a window that no longer answers.
  ::unlink((folder / (id + std::string(kRecordSuffix))).c_str());
  // reader is joinable only if Create got as far as starting it; after an earlier failure this
  // only removes files.
  if (reader.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd.get(), &one, sizeof one);
    reader.join();
  }
  ::unlink((folder / (id + std::string(kStreamSuffix))).c_str());
  ::unlink((folder / (id + std::string(kDatagramSuffix))).c_str());
  // Sends that were never pumped have their connections closed, which their senders see as
  // connection_reset.
  for (const auto& q : queue) {
    if (q.reply_fd >= 0) ::close(q.reply_fd);
  }
}

MessageWindow::MessageWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageWindow::~MessageWindow() = default;

Result<std::unique_ptr<MessageWindow>> MessageWindow::Create(std::string_view window_class,
                                                             std::string_view title, Handler handler) {
  if (window_class.size() > kMaxWindowNameBytes || title.size() > kMaxWindowNameBytes) {
    return Errc(std::errc::invalid_argument);
  }
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  auto impl = std::make_unique<Impl>();
  impl->folder = *folder;
  // A fresh random id per window; bind below fails if a file of that name already exists.
  impl->id = NewWindowId();
  impl->title = std::string(title);
  impl->handler = std::move(handler);

  auto bind = [&](Fd& fd, int type, std::string_view suffix) -> std::error_code {
    fd.reset(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return LastErrno();
    auto addr = UnixAddress::For(impl->folder, impl->id + std::string(suffix));
    if (!addr) return addr.error();
    if (::bind(fd.get(), addr->get(), addr->size()) != 0) return LastErrno();
    return {};
  };
  std::error_code ec = bind(impl->listen_fd, SOCK_STREAM, kStreamSuffix);
  if (!ec && ::listen(impl->listen_fd.get(), kListenBacklog) != 0) ec = LastErrno();
  if (!ec) ec = bind(impl->datagram_fd, SOCK_DGRAM, kDatagramSuffix);
  int on = 1;
  // Required: ReadDatagrams drops every datagram that carries no credentials.
  if (!ec && ::setsockopt(impl->datagram_fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) ec = LastErrno();
  if (!ec) {
    impl->queue_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->queue_fd.get() < 0 || impl->stop_fd.get() < 0) ec = LastErrno();
  }
  if (!ec) {
    // The record is written last and atomically, so listings only see the window once both sockets
    // are bound and listening.
    ec = WriteFileAtomically(impl->folder / (impl->id + std::string(kRecordSuffix)),
                             EncodeWindowRecord({std::string(window_class), std::string(title)}));
  }
  if (ec) return ec;  // ~Impl removes what was made
  // The thread holds a raw pointer; Impl keeps its address inside the unique_ptr, and ~Impl joins
  // the thread before Impl goes.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->ReaderLoop(); });
  return std::unique_ptr<MessageWindow>(new MessageWindow(std::move(impl)));
}

const WindowId& MessageWindow::id() const { return impl_->id; }

// Lets an owner poll it together with other descriptors and call Pump when it is readable.
int MessageWindow::WaitFd() const { return impl_->queue_fd.get(); }

void MessageWindow::SetNextTextAnswer(std::string text) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->next_text = std::move(text);
}

// Waits up to timeout for queue_fd, then handles the items that were queued at the first look. The
// handler runs outside the lock, so the reader's Push never waits on it.
size_t MessageWindow::Pump(std::chrono::milliseconds timeout) {
  pollfd p{impl_->queue_fd.get(), POLLIN, 0};
  if (RetryOnEintr([&] { return ::poll(&p, 1, MillisLeft(DeadlineAfter(timeout))); }) <= 0) return 0;
  size_t handled = 0;
  size_t limit = 0;  // only what waits now, so that a busy sender cannot keep us here
  for (;;) {
    Impl::Queued item;
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (handled == 0) limit = impl_->queue.size();
      if (impl_->queue.empty() || handled == limit) break;
      item = impl_->queue.front();
      impl_->queue.pop_front();
      if (item.reply_fd >= 0) --impl_->waiting_sends;
      if (impl_->queue.empty()) {
        uint64_t count;
        (void)!::read(impl_->queue_fd.get(), &count, sizeof count);
      }
    }
    Fd reply(item.reply_fd);  // closed however the handler returns
    // A window without a handler answers 0 to every Send.
    int64_t answer = impl_->handler ? impl_->handler(item.message) : 0;
    ++handled;
    if (reply.get() >= 0) {
      ChannelFrame f;
      f.kind = ChannelFrame::Kind::kResult;
      // The answer travels in wparam of a kResult frame, which Send unpacks.
      f.message = item.message.message;
      f.wparam = answer;
      (void)WriteAll(reply.get(), EncodeChannelFrame(f), Clock::now() + kRequestTimeout);
    }
  }
  return handled;
}

// ---------------------------------------------------------------------------------
// The sending side.

uint32_t MessageChannel::RegisterMessage(std::string_view name) {
  // Maps a name to a number from 0xC000 to 0xFFFF with a case-insensitive 32-bit FNV-1a hash, so
  // every process derives the same number without coordinating; different names can collide. The
  // empty name gives 0.
  if (name.empty()) return 0;
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h ^= c;
    h *= 16777619u;
  }
  return 0xC000u + (h % 0x4000u);
}

namespace {

// The class and title of a window's record; nothing for a record that cannot be read.
std::optional<WindowRecord> ReadWindowRecord(const fs::path& folder, const std::string& id) {
  // Never blocks on a planted FIFO or device: only a regular file is read.
  Fd fd(::open((folder / (id + std::string(kRecordSuffix))).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(kMaxWindowRecordBytes + 1, '\0');
  ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), bytes.data(), bytes.size()); });
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  auto record = DecodeWindowRecord(bytes);
  if (!record) return std::nullopt;
  return *record;
}

// The first of `windows` whose record has exactly this class and title.
std::optional<WindowId> FindListed(const fs::path& folder, const std::vector<WindowId>& windows,
                                   std::string_view window_class, std::string_view title) {
  // Ids come in ListWindows' sorted order, so the lowest-sorting match wins when several windows
  // share a class and title.
  for (const auto& id : windows) {
    auto record = ReadWindowRecord(folder, id);
    if (record && record->window_class == window_class && record->title == title) return id;
  }
  return std::nullopt;
}

// Posts to a window of `folder` (a valid id). ENOENT, with the window's files removed,
// when it has ended.
std::error_code PostTo(const fs::path& folder, const WindowId& window, uint32_t message, int64_t wparam,
                       int64_t lparam) {
  auto addr = UnixAddress::For(folder, window + std::string(kDatagramSuffix));
  if (!addr) return addr.error();
  // Datagrams need no connection. With MSG_DONTWAIT, a full receive buffer at the window returns
  // EAGAIN as an error instead of blocking.
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return LastErrno();
  ChannelFrame f;
  f.kind = ChannelFrame::Kind::kPost;
  f.message = message;
  f.wparam = wparam;
  f.lparam = lparam;
  std::string bytes = EncodeChannelFrame(f);
  ssize_t n = RetryOnEintr([&] {
    return ::sendto(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, addr->get(), addr->size());
  });
  if (n >= 0) return {};
  if (errno == ECONNREFUSED || errno == ENOENT) {
    // The stream socket decides whether the window is dead, so a window whose datagram side alone
    // fails keeps its files.
    if (IsDead(folder, window)) RemoveWindowFiles(folder, window);
    return Errc(std::errc::no_such_file_or_directory);
  }
  return LastErrno();
}

// Posts to each of `windows`; returns how many it reached.
size_t PostToEach(const fs::path& folder, const std::vector<WindowId>& windows, uint32_t message,
                  int64_t wparam, int64_t lparam) {
  size_t reached = 0;
  for (const auto& id : windows) {
    // PostTo returns an empty error_code on success, which tests false.
    if (!PostTo(folder, id, message, wparam, lparam)) ++reached;
  }
  return reached;
}

// What PostOrBroadcast last found in the windows folder, kept while an inotify watch on
// the folder reports nothing: a process that posts often (the proxy's notices of its
// activity) then neither lists the folder nor reads the records for every post. A
// window that ended without removing its files is found by the failed post, which
// drops what was kept.
class KeptListing {
 public:
  struct Listing {
    fs::path folder;
    std::vector<WindowId> windows;
    std::optional<WindowId> target;  // the window of the class and title below
    std::string window_class;
    std::string title;
  };

  // One per process, shared by all threads through mu_.
  static KeptListing& Get() {
    static KeptListing kept;
    return kept;
  }

  // The kept listing for this folder, class and title while nothing changed in it.
  std::optional<Listing> Find(const fs::path& folder, std::string_view window_class, std::string_view title) {
    std::lock_guard<std::mutex> lock(mu_);
    // wd_ is tested after Changed(), which clears it when the folder went away.
    if (!listing_ || listing_->folder != folder || listing_->window_class != window_class ||
        listing_->title != title || Changed() || wd_ < 0) {
      return std::nullopt;
    }
    return listing_;
  }

  // Keeps a listing made after Watch(folder) succeeded; anything seen since drops it.
  void Keep(Listing listing) {
    std::lock_guard<std::mutex> lock(mu_);
    // The watch must still be on the listed folder, and no notice may have come since Watch;
    // otherwise the listing is already stale.
    if (fd_ < 0 || wd_ < 0 || watched_ != listing.folder || Changed()) return;
    listing_ = std::move(listing);
  }

  // Starts watching the folder (before it is listed, so that no change goes unseen).
  void Watch(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    listing_.reset();
    // The inotify descriptor is made once and kept; if it cannot be made, nothing is ever kept and
    // every call lists the folder.
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    (void)Changed();  // what happened before counts no more
    if (wd_ >= 0 && watched_ == folder) return;
    if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
    // New, removed, renamed and rewritten entries cover windows that start or end; IN_ONLYDIR
    // refuses to watch a non-directory.
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    wd_ = ::inotify_add_watch(fd_, folder.c_str(), kChanges);
    watched_ = wd_ >= 0 ? folder : fs::path();
  }

  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    listing_.reset();
  }

 private:
  // Reads the watch's notices; true (and nothing kept) when there was one.
  bool Changed() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = RetryOnEintr([&] { return ::read(fd_, buffer, sizeof buffer); });
      // On the nonblocking descriptor, EAGAIN (n < 0) means all pending notices are read.
      if (n <= 0) break;
      changed = true;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->wd == wd_ && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
          wd_ = -1;  // the folder is gone or elsewhere: watch it again when listed
          watched_.clear();
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (changed) listing_.reset();
    return changed;
  }

  std::mutex mu_;
  // fd_ is the inotify instance, wd_ the watch or -1, and watched_ the watched folder.
  int fd_ = -1;
  int wd_ = -1;
  fs::path watched_;
  std::optional<Listing> listing_;
};

}  // namespace

Result<WindowId> MessageChannel::FindWindow(std::string_view window_class, std::string_view title) {
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  // ListWindows has already dropped ended windows, so a found id was live when it was listed.
  if (auto id = FindListed(*folder, ListWindows(*folder), window_class, title)) return std::move(*id);
  return Errc(std::errc::no_such_file_or_directory);
}

std::vector<WindowInfo> MessageChannel::EnumWindows() {
  std::vector<WindowInfo> out;
  auto folder = WindowsFolder();
  if (!folder) return out;
  for (const auto& id : ListWindows(*folder)) {
    // Windows whose record cannot be read as a regular file are left out; the pid comes from the
    // id's prefix.
    if (auto record = ReadWindowRecord(*folder, id))
      out.push_back({id, record->window_class, record->title, static_cast<int>(OwnerPid(id))});
  }
  return out;
}

bool MessageChannel::IsWindow(const WindowId& window) {
  if (!IsValidId(window)) return false;
  // A window is alive when its record exists and a connect to its stream socket is not refused.
  auto folder = WindowsFolder();
  return folder && ::access((*folder / (window + std::string(kRecordSuffix))).c_str(), F_OK) == 0 &&
         !IsDead(*folder, window);
}

std::error_code MessageChannel::Post(const WindowId& window, uint32_t message, int64_t wparam, int64_t lparam) {
  // Returns once the kernel takes the datagram, without waiting for the window's Pump.
  if (!IsValidId(window)) return Errc(std::errc::invalid_argument);
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  return PostTo(*folder, window, message, wparam, lparam);
}

Result<int64_t> MessageChannel::Send(const WindowId& window, uint32_t message, int64_t wparam,
                                     int64_t lparam, std::chrono::milliseconds timeout) {
  ChannelFrame request;
  request.kind = ChannelFrame::Kind::kSend;
  request.message = message;
  request.wparam = wparam;
  request.lparam = lparam;
  // Returns only once the window's Pump runs the handler and answers, or the timeout passes; a
  // window that never pumps makes this wait the full timeout.
  auto answer = Exchange(window, request, timeout);
  if (!answer) return answer.error();
  // Any other kind of answer is a protocol error.
  if (answer->kind != ChannelFrame::Kind::kResult) return Errc(std::errc::protocol_error);
  return answer->wparam;
}

Result<std::string> MessageChannel::GetText(const WindowId& window, std::chrono::milliseconds timeout) {
  return GetText(window, timeout, nullptr);
}

Result<std::string> MessageChannel::GetText(const WindowId& window, std::chrono::milliseconds timeout,
                                            int* owner_pid) {
  ChannelFrame request;
  request.kind = ChannelFrame::Kind::kGetText;
  // owner_pid receives the answering process's pid before the request is written.
  auto answer = Exchange(window, request, timeout, owner_pid);
  if (!answer) return answer.error();
  if (answer->kind != ChannelFrame::Kind::kText) return Errc(std::errc::protocol_error);
  return std::move(answer->text);
}

Result<size_t> MessageChannel::Broadcast(uint32_t message, int64_t wparam, int64_t lparam) {
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  // Returns how many windows took the post; PostTo prunes windows found ended along the way.
  return PostToEach(*folder, ListWindows(*folder), message, wparam, lparam);
}

// One listing serves the lookup and the broadcast. The listing has just found the
// window's stream socket accepting, and its record was read as a regular file: the
// checks IsWindow makes.
Result<bool> MessageChannel::PostOrBroadcast(std::string_view window_class, std::string_view title,
                                             uint32_t message, int64_t wparam, int64_t lparam) {
  KeptListing& kept = KeptListing::Get();
  // The place alone, without making or checking the folders: a kept listing was made
  // after they were checked, and its watch sees the folder go.
  const fs::path place = RuntimeFolderPlace(false) / "windows";
  if (auto listing = kept.Find(place, window_class, title)) {
    // A kept target means the last listing found the window, so only it is posted to; otherwise
    // the post goes to every kept window.
    if (listing->target) {
      // true: posted to the found window.
      if (!PostTo(listing->folder, *listing->target, message, wparam, lparam)) return true;
    } else if (PostToEach(listing->folder, listing->windows, message, wparam, lparam) == listing->windows.size()) {
      // false: no window of that class and title, and every kept window was reached.
      return false;
    }
    kept.Forget();  // a window ended: list again
  }
  auto folder = WindowsFolder();
  if (!folder) return folder.error();
  // The watch starts before ListWindows, so a change made during the listing makes Keep refuse the
  // result.
  kept.Watch(*folder);
  KeptListing::Listing listing;
  listing.folder = *folder;
  listing.windows = ListWindows(*folder);
  listing.target = FindListed(*folder, listing.windows, window_class, title);
  listing.window_class = std::string(window_class);
  listing.title = std::string(title);
  if (listing.target) {
    // A failed post to the found window is returned as an error, and nothing is kept.
    if (auto ec = PostTo(*folder, *listing.target, message, wparam, lparam)) return ec;
  } else if (PostToEach(*folder, listing.windows, message, wparam, lparam) != listing.windows.size()) {
    return false;  // one ended meanwhile: not kept
  }
  const bool found = listing.target.has_value();
  // Keep refuses the listing if any notice came since Watch; ListWindows' own removals of ended
  // windows count as such notices.
  kept.Keep(std::move(listing));
  return found;
}

}  // namespace kv

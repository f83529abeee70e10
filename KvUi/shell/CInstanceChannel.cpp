#include "KvUi/shell/CInstanceChannel.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Paths.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

fs::path ListFile() {
  const fs::path folder = RuntimeFolder(true);
  return folder.empty() ? fs::path() : folder / CInstanceChannel::kListFileName;
}

// The first bytes of a small file (a /proc entry), empty when it cannot be read.
std::string ReadSmallFile(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Rewrites the list file where it is: a regular file that this user may write.
bool WriteListInPlace(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

// The list file's bytes; nothing for a file that is missing, no regular file or too big.
std::string ReadListBytes(const fs::path& file) {
  if (file.empty()) return {};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(InstanceList::kMaxBytes)) {
    out.resize(InstanceList::kMaxBytes + 1);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == out.size()) break;
    }
    out.resize(got > InstanceList::kMaxBytes ? 0 : got);
  }
  ::close(fd);
  return out;
}

// Whether the copy of another user still runs: its process is there, belongs to that
// user and runs the same program as this copy. Its objects cannot be joined, but its
// process can be looked at.
bool OtherUsersCopyRuns(const std::string& user, uint32_t pid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  struct stat st {};
  if (pid == 0 || ::stat(proc.c_str(), &st) != 0 || st.st_uid != found->pw_uid) return false;
  auto comm = [](const fs::path& file) {
    std::string text = ReadSmallFile(file);
    return text.empty() ? std::string("\n?") : text;  // unreadable: never equal
  };
  return comm(proc / "comm") == comm("/proc/self/comm");
}

}  // namespace

bool MultiLogonSwitch() {
  static const bool on = [] {
    const char* v = std::getenv("KV_MULTI_LOGON");
    return !RootOverride().empty() && v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// Holds the list mutex for one access. An abandoned mutex (its holder died) is taken
// all the same: the list file itself is always whole, it is replaced by a rename.
class CInstanceChannel::ListGuard {
 public:
  explicit ListGuard(CInstanceChannel& c) : c_(c) {
    if (c_.list_mutex_) {
      const auto r = c_.list_mutex_->Wait(kInfiniteWait);
      held_ = r == ObjectWaitResult::kSignaled || r == ObjectWaitResult::kAbandoned;
    }
  }
  ~ListGuard() {
    if (held_) (void)c_.list_mutex_->Release();
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  CInstanceChannel& c_;
  bool held_ = false;
};

std::string CInstanceChannel::LivenessName(const std::string& user, uint32_t pid) {
  return std::string(kListMutexName) + user + std::to_string(pid);
}

std::string CInstanceChannel::EventName(const std::string& user, uint32_t pid) {
  return std::string(kEventPrefix) + user + std::to_string(pid);
}

CInstanceChannel::CInstanceChannel(std::string user, uint32_t process_id, Post post) : post_(std::move(post)) {
  self_.user = std::move(user);
  self_.processId = process_id;
}

CInstanceChannel::~CInstanceChannel() { StopListener(); }

bool CInstanceChannel::Open(bool active, uint32_t proxy_state) {
  self_.flags = active ? UiXpData::kActive : 0;
  self_.state = proxy_state;
  if (self_.user.size() > InstanceList::kMaxUserBytes || ListFile().empty()) return false;
  auto list_mutex = NamedMutex::Create(kListMutexName, false, ObjectAccess::kEveryone);
  auto liveness = NamedMutex::Create(LivenessName(self_.user, self_.processId), true, ObjectAccess::kEveryone);
  auto own = NamedEvent::Create(EventName(self_.user, self_.processId), NamedEvent::ResetMode::kManual, false,
                                ObjectAccess::kEveryone);
  if (!list_mutex.ok() || !liveness.ok() || !own.ok()) return false;
  list_mutex_.emplace(std::move(*list_mutex));
  liveness_.emplace(std::move(*liveness));
  own_event_.emplace(std::move(*own));
  open_ = true;
  {
    ListGuard guard(*this);
    Load();
    Store();
  }
  NotifyOthers();
  return true;
}

InstanceList CInstanceChannel::ReadList() {
  const std::string bytes = ReadListBytes(ListFile());
  return InstanceList::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void CInstanceChannel::Load() {
  if (!open_) return;
  InstanceList list;
  {
    ListGuard guard(*this);
    list = ReadList();
  }
  // The shared fields against this copy's view.
  if (list.busy != busy) {
    busy = list.busy;
    post_(busy ? kBusyCode : kIdleCode, 0);
  }
  if (list.speed != speed) {
    speed = list.speed;
    post_(kSpeedCode, speed);
  }
  stamp = list.stamp;
  if (list.stamp > last_stamp) {
    last_stamp = list.stamp;
    post_(kStampCode, list.stamp);
  }
  state = list.state;
  synced_ = list;
  dead_.clear();
  // This copy stays in the list once, as it knows itself.
  entries_.clear();
  bool self_seen = false;
  for (auto& e : list.entries) {
    if (e.IsSameCopy(self_)) {
      if (!self_seen && !closed_) entries_.push_back(self_);
      self_seen = true;
      continue;
    }
    entries_.push_back(std::move(e));
  }
  if (!self_seen && !closed_) entries_.push_back(self_);
  Prune();
}

// Writes this copy's changes into the list as it is in the file now: other copies may
// have written since this copy last read it, and what they wrote stays.
void CInstanceChannel::WriteList() {
  const InstanceList file = ReadList();
  InstanceList list;
  // A shared field takes this copy's value only when this copy changed it.
  list.busy = busy != synced_.busy ? busy : file.busy;
  list.speed = speed != synced_.speed ? speed : file.speed;
  list.stamp = stamp != synced_.stamp ? stamp : file.stamp;
  list.state = state != synced_.state ? state : file.state;
  bool self_written = false;
  for (const auto& e : file.entries) {
    if (e.IsSameCopy(self_)) {
      if (!self_written && !closed_) list.entries.push_back(self_);
      self_written = true;
      continue;
    }
    const bool pruned = std::any_of(dead_.begin(), dead_.end(), [&e](const UiXpData& d) { return d.IsSameCopy(e); });
    if (!pruned) list.entries.push_back(e);
  }
  if (!self_written && !closed_) list.entries.push_back(self_);
  auto bytes = list.Encode();
  if (!bytes) return;
  const fs::path file_path = ListFile();
  if (file_path.empty()) return;
  if (auto ec = WriteFileAtomically(file_path, *bytes)) {
    // The machine-wide folder lets only a file's owner replace it: the copies of other
    // users write the shared list in place (every writer holds the list mutex).
    if (ec != std::errc::operation_not_permitted && ec != std::errc::permission_denied) return;
    if (!WriteListInPlace(file_path, *bytes)) return;
  } else if (MachineWideInstalled()) {
    ::chmod(file_path.c_str(), 0660);
  }
  busy = list.busy;
  speed = list.speed;
  stamp = list.stamp;
  state = list.state;
  synced_ = list;
  entries_ = std::move(list.entries);
  dead_.clear();
}

void CInstanceChannel::Store() {
  if (!open_) return;
  ListGuard guard(*this);
  WriteList();
}

void CInstanceChannel::Prune() {
  if (!open_) return;
  bool removed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->IsSameCopy(self_) || IsAlive(*it)) {
      ++it;
    } else {
      dead_.push_back(*it);
      it = entries_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    Store();
    NotifyOthers();
  }
}

int CInstanceChannel::CountActive() {
  Prune();
  int n = 0;
  for (const auto& e : entries_) n += !e.IsSameCopy(self_) && e.IsActive() ? 1 : 0;
  return n;
}

bool CInstanceChannel::IsAlive(const UiXpData& entry) {
  if (entry.IsSameCopy(self_)) return true;
  if (entry.user.size() > InstanceList::kMaxUserBytes) return false;
  auto m = NamedMutex::Open(LivenessName(entry.user, entry.processId));
  if (!m.ok()) {
    // Nobody holds it: the copy is gone. Another user's object is never joined: that
    // copy's process tells instead.
    if (m.error() == std::errc::no_such_file_or_directory) return false;
    return OtherUsersCopyRuns(entry.user, entry.processId);
  }
  const auto r = m->Wait(std::chrono::milliseconds(0));
  if (r == ObjectWaitResult::kSignaled || r == ObjectWaitResult::kAbandoned) {
    (void)m->Release();
    return false;
  }
  return true;
}

void CInstanceChannel::NotifyOthers() {
  if (!open_ || notify_depth_ > 0) return;
  ++notify_depth_;
  bool dead = false;
  for (const auto& e : entries_) {
    if (e.IsSameCopy(self_)) continue;
    if (!IsAlive(e)) {
      dead = true;
      continue;
    }
    if (auto ev = NamedEvent::Open(EventName(e.user, e.processId)); ev.ok()) (void)ev->Set();
  }
  --notify_depth_;
  if (dead) Prune();
}

void CInstanceChannel::SetActiveRole(bool on) {
  if (on) {
    if (parameters_changed_) return;
    auto ev = NamedEvent::Create(kParametersChangedName, NamedEvent::ResetMode::kManual, true);
    if (ev.ok()) parameters_changed_.emplace(std::move(*ev));
  } else if (parameters_changed_) {
    (void)parameters_changed_->Reset();
    parameters_changed_.reset();
  }
}

void CInstanceChannel::Close() {
  if (!open_) return;
  SetActiveRole(false);
  closed_ = true;
  {
    ListGuard guard(*this);
    Load();
    Store();
  }
  NotifyOthers();
}

void CInstanceChannel::Destroy() {
  Close();
  entries_.clear();
  if (own_event_) (void)own_event_->Set();
  own_event_.reset();
  if (liveness_) (void)liveness_->Release();
  liveness_.reset();
  list_mutex_.reset();
  open_ = false;
}

bool CInstanceChannel::StartListener() {
  if (listener_.joinable()) return true;
  // The listener's own end: the application event's name is the same for every copy of
  // one user, and one copy's end must not end another's listener.
  auto end = NamedEvent::Create("", NamedEvent::ResetMode::kManual, false);
  auto own = NamedEvent::Create(EventName(self_.user, self_.processId), NamedEvent::ResetMode::kManual, false,
                                ObjectAccess::kEveryone);
  auto stop = NamedEvent::Create(kStopEventName, NamedEvent::ResetMode::kManual, false, ObjectAccess::kEveryone);
  if (!end.ok() || !own.ok() || !stop.ok()) return false;
  listener_end_ = std::make_shared<NamedEvent>(std::move(*end));
  listener_ = std::thread([this, e = listener_end_, o = std::move(*own), s = std::move(*stop)]() mutable {
    Listen(*e, std::move(o), std::move(s));
  });
  return true;
}

void CInstanceChannel::Listen(NamedEvent& end, NamedEvent own, NamedEvent stop) {
  NamedEvent* events[] = {&end, &own, &stop};
  for (;;) {
    const auto r = NamedEvent::WaitAny(events, kInfiniteWait);
    if (r.result != ObjectWaitResult::kSignaled) {
      if (r.result == ObjectWaitResult::kFailed) return;
      continue;
    }
    if (r.index == 0) return;
    if (r.index == 1) {
      (void)own.Reset();
      post_(kNotificationCode, kNotificationCode);
      continue;
    }
    post_(kStopCode, 0);
    return;
  }
}

void CInstanceChannel::StopListener() {
  if (!listener_.joinable()) return;
  (void)listener_end_->Set();
  listener_.join();
}

void CInstanceChannel::StopAllCopies() {
  auto stop = NamedEvent::Create(kStopEventName, NamedEvent::ResetMode::kManual, false, ObjectAccess::kEveryone);
  if (stop.ok()) (void)stop->Set();
}

}  // namespace kv

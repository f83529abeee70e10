#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kv {
namespace {

// The mutex is a write lock on a byte of its file, which the kernel drops when the
// owning process ends. Which thread of the process owns it, and how often, this
// process keeps in a table of its own. The file's state says whether an owner holds
// it, so that the next owner learns that the last one ended without releasing it.
struct MutexState {
  uint32_t owned;
};
static_assert(sizeof(MutexState) <= NamedObjectFile::kStateBytes);

constexpr auto kLongestTimedWait = std::chrono::hours(24 * 365);

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool ThreadAlive(pid_t tid) {
  return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0 || errno != ESRCH;
}

int LockOwnerByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = NamedObjectFile::kOwnerByte;
  fl.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
}

// This process's hold of one mutex object, shared by all its handles to that object.
struct Ownership {
  std::mutex mu;
  std::condition_variable released;
  pid_t owner = 0;  // thread id; 0 when no thread of this process owns it
  int count = 0;
  int lock_fd = -1;  // the open file whose lock this process holds while it owns the mutex
  // The object that the name led to when the mutex was taken, where that was no longer
  // the file of the handles; kept until the release.
  std::unique_ptr<NamedObjectFile> followed;
  int handles = 0;
};

class OwnershipTable {
 public:
  Ownership* Join(std::pair<dev_t, ino_t> id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = table_[id];
    if (!slot) slot = std::make_unique<Ownership>();
    ++slot->handles;
    return slot.get();
  }
  // A handle goes: true when a thread of this process still owns the mutex.
  bool Leave(std::pair<dev_t, ino_t> id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    Ownership& o = *it->second;
    bool owned, last;
    {
      std::lock_guard<std::mutex> own(o.mu);
      owned = o.owner != 0;
      last = --o.handles == 0;
    }
    if (last && !owned) table_.erase(it);
    return owned;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Ownership>> table_;
};

OwnershipTable& Table() {
  static OwnershipTable* table = new OwnershipTable();  // outlives every handle, also at exit
  return *table;
}

}  // namespace

struct NamedMutex::Impl {
  std::unique_ptr<NamedObjectFile> file;
  Ownership* ownership = nullptr;
  std::string name;
  ObjectAccess access = ObjectAccess::kCreator;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    NamedMutex dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  // A mutex owned by a thread of this process keeps its object until the process ends.
  if (impl_ && Table().Leave(impl_->file->id())) impl_->file->KeepForProcessLife();
}

Result<NamedMutex> NamedMutex::Create(std::string_view name, bool initially_owned, ObjectAccess access) {
  int taken_fd = -1;
  auto init = [&](void* where, int fd) {
    MutexState st{};
    // Taken before any other process can open it.
    if (initially_owned) {
      taken_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (taken_fd >= 0 && LockOwnerByte(taken_fd, F_WRLCK) != 0) {
        ::close(taken_fd);
        taken_fd = -1;
      }
      st.owned = taken_fd >= 0 ? 1 : 0;
    }
    std::memcpy(where, &st, sizeof st);
  };
  auto file = NamedObjectFile::CreateOrOpen(name, NamedObjectFile::Kind::kMutex, access, init);
  if (!file) {
    if (taken_fd >= 0) ::close(taken_fd);
    return file.error();
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  impl->ownership = Table().Join(impl->file->id());
  impl->name = std::string(name);
  impl->access = access;
  if (taken_fd >= 0) {
    std::lock_guard<std::mutex> lock(impl->ownership->mu);
    impl->ownership->owner = ThisThread();
    impl->ownership->count = 1;
    impl->ownership->lock_fd = taken_fd;
  }
  return NamedMutex(std::move(impl));
}

Result<NamedMutex> NamedMutex::Open(std::string_view name) {
  if (name.empty()) return std::make_error_code(std::errc::invalid_argument);
  auto file = NamedObjectFile::Open(name, NamedObjectFile::Kind::kMutex);
  if (!file) return file.error();
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  impl->ownership = Table().Join(impl->file->id());
  impl->name = std::string(name);
  return NamedMutex(std::move(impl));
}

bool NamedMutex::existed() const { return impl_ && impl_->file->existed(); }

ObjectWaitResult NamedMutex::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return ObjectWaitResult::kFailed;
  Ownership& o = *impl_->ownership;
  const pid_t me = ThisThread();
  const bool infinite = timeout >= kLongestTimedWait;
  const auto deadline = std::chrono::steady_clock::now() + (infinite ? kLongestTimedWait : timeout);
  // The file whose lock is taken: the handles' own, or the one that the name leads to now.
  const NamedObjectFile* target = impl_->file.get();
  std::unique_ptr<NamedObjectFile> followed;
  std::optional<ObjectChangeWatch> watch;

  std::unique_lock<std::mutex> lock(o.mu);
  for (;;) {
    if (o.owner == me) {
      ++o.count;
      return ObjectWaitResult::kSignaled;
    }
    if (o.owner != 0 && !ThreadAlive(o.owner)) {
      // Its owning thread ended without releasing it: the mutex passes on, abandoned.
      o.owner = me;
      o.count = 1;
      return ObjectWaitResult::kAbandoned;
    }
    if (o.owner == 0) {
      int fd = ::fcntl(target->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return ObjectWaitResult::kFailed;
      if (LockOwnerByte(fd, F_WRLCK) == 0) {
        if (!target->StillNamed()) {
          // The file was removed while we waited, and the name may lead to a new object
          // that another process holds: the lock of this one keeps nobody out. Take the
          // object that the name leads to now.
          (void)LockOwnerByte(fd, F_UNLCK);
          ::close(fd);
          lock.unlock();
          auto current = NamedObjectFile::CreateOrOpen(impl_->name, NamedObjectFile::Kind::kMutex, impl_->access,
                                                       [](void* where, int) {
                                                         MutexState st{};
                                                         std::memcpy(where, &st, sizeof st);
                                                       });
          lock.lock();
          if (!current) return ObjectWaitResult::kFailed;
          followed = std::move(current).value();
          target = followed.get();
          watch.reset();
          continue;
        }
        MutexState st{};
        bool abandoned = false;
        if (!target->ReadState(&st, sizeof st)) {
          abandoned = st.owned != 0;
          st.owned = 1;
          (void)target->WriteState(&st, sizeof st);
        }
        o.owner = me;
        o.count = 1;
        o.lock_fd = fd;
        o.followed = std::move(followed);
        ObserveObjectChange();
        return abandoned ? ObjectWaitResult::kAbandoned : ObjectWaitResult::kSignaled;
      }
      const int err = errno;
      ::close(fd);
      if (err != EAGAIN && err != EACCES) return ObjectWaitResult::kFailed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (timeout.count() <= 0 || (!infinite && now >= deadline)) return ObjectWaitResult::kTimedOut;
    if (o.owner != 0) {
      // Another thread of this process owns it: its release wakes us; its end is seen
      // at the next look.
      o.released.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
      continue;
    }
    // Another process owns it: its release writes the file, its end closes it.
    lock.unlock();
    if (!watch) {
      const NamedObjectFile* files[] = {target};
      watch.emplace(files);
    }
    watch->WaitUntil(deadline);
    lock.lock();
  }
}

std::error_code NamedMutex::Release() {
  if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
  Ownership& o = *impl_->ownership;
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.owner != ThisThread()) return std::make_error_code(std::errc::operation_not_permitted);
  if (--o.count > 0) return {};
  MutexState st{};
  PublishObjectChange();
  std::error_code ec = (o.followed ? *o.followed : *impl_->file).WriteState(&st, sizeof st);
  (void)LockOwnerByte(o.lock_fd, F_UNLCK);
  ::close(o.lock_fd);
  o.lock_fd = -1;
  o.followed.reset();
  o.owner = 0;
  o.released.notify_one();
  return ec;
}

}  // namespace kv

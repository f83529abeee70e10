#include "platform/NamedObjectFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/Paths.h"

namespace kv {
namespace {

// File layout: a header naming the object, then its state.
constexpr char kMagic[8] = {'K', 'V', 'N', 'O', 'B', 'J', '2', '\0'};
constexpr off_t kStateOffset = 512;
constexpr size_t kFileBytes = kStateOffset + NamedObjectFile::kStateBytes;

struct Header {
  char magic[8];
  uint32_t kind;
  uint32_t name_length;
  char name[kMaxObjectNameBytes];
};
static_assert(sizeof(Header) <= kStateOffset);

// Lock bytes of the file: every holder keeps a read lock on kHoldByte; the short
// set-up and tear-down steps run under a write lock on kSetupByte; state changes under
// one on kStateByte; a mutex's owner holds NamedObjectFile::kOwnerByte. OFD locks
// belong to the open file, so two handles in one process count as two holders.
constexpr off_t kHoldByte = 0;
constexpr off_t kSetupByte = 1;
constexpr off_t kStateByte = 2;
static_assert(NamedObjectFile::kOwnerByte > kStateByte);
constexpr auto kSetupLockTimeout = std::chrono::seconds(5);
constexpr int kMaxOpenAttempts = 64;
// Encoded names longer than this are shortened and completed by a hash of the name.
constexpr size_t kMaxPlainFileName = 180;
// Longest pause of a wait between two looks at its objects without change notices.
constexpr auto kPolledPause = std::chrono::milliseconds(2);

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

int TryLock(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &fl); });
}

bool IsBusy(int err) { return err == EAGAIN || err == EACCES; }

// Takes a write lock on a byte, waiting a bounded time for another holder.
std::error_code LockByte(int fd, off_t byte, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (TryLock(fd, F_WRLCK, byte) == 0) return {};
    if (!IsBusy(errno)) return LastErrno();
    if (std::chrono::steady_clock::now() >= deadline) return Errc(std::errc::timed_out);
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

std::error_code LockSetup(int fd) { return LockByte(fd, kSetupByte, kSetupLockTimeout); }
void UnlockSetup(int fd) { TryLock(fd, F_UNLCK, kSetupByte); }

// True while the open file is still the one that the name links to.
bool StillLinked(int dir_fd, const std::string& name, int fd) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || a.st_nlink == 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::error_code CheckName(std::string_view bare) {
  if (bare.empty() || bare.find('\0') != std::string_view::npos) return Errc(std::errc::invalid_argument);
  if (bare.size() > kMaxObjectNameBytes) return Errc(std::errc::filename_too_long);
  return {};
}

struct Place {
  bool machine_wide;
  std::string_view bare;
};

Place Resolve(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (name.substr(0, kGlobal.size()) == kGlobal) return {true, name.substr(kGlobal.size())};
  return {false, name};
}

std::error_code WriteAll(int fd, const void* data, size_t n, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = RetryOnEintr([&] { return ::pwrite(fd, p, n, at); });
    if (w < 0) return LastErrno();
    if (w == 0) return Errc(std::errc::io_error);
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return {};
}

// Reads up to n bytes; what the file does not hold reads as zeros.
std::error_code ReadAll(int fd, void* data, size_t n, off_t at) {
  char* p = static_cast<char*>(data);
  std::memset(p, 0, n);
  while (n > 0) {
    ssize_t r = RetryOnEintr([&] { return ::pread(fd, p, n, at); });
    if (r < 0) return LastErrno();
    if (r == 0) break;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return {};
}

// Writes a new object's header and state.
std::error_code WriteNewObject(int fd, NamedObjectFile::Kind kind, std::string_view bare,
                               const NamedObjectFile::InitFn& init) {
  char bytes[kFileBytes] = {};
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.kind = static_cast<uint32_t>(kind);
  header.name_length = static_cast<uint32_t>(bare.size());
  std::memcpy(header.name, bare.data(), bare.size());
  std::memcpy(bytes, &header, sizeof header);
  init(bytes + kStateOffset, fd);
  return WriteAll(fd, bytes, sizeof bytes, 0);
}

// What the header of an existing object says against the name and kind asked for.
std::error_code CheckHeader(int fd, NamedObjectFile::Kind kind, std::string_view bare) {
  Header header{};
  if (auto ec = ReadAll(fd, &header, sizeof header, 0)) return ec;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.kind != static_cast<uint32_t>(kind))
    return Errc(std::errc::invalid_argument);
  if (header.name_length != bare.size() || std::memcmp(header.name, bare.data(), bare.size()) != 0)
    return Errc(std::errc::file_exists);  // another name with the same shortened file name
  return {};
}

std::atomic<uint64_t> g_object_changes{0};

}  // namespace

void PublishObjectChange() { g_object_changes.fetch_add(1, std::memory_order_release); }
void ObserveObjectChange() { (void)g_object_changes.load(std::memory_order_acquire); }

std::string NamedObjectFile::FileNameFor(std::string_view bare) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "o.";
  for (unsigned char c : bare) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > kMaxPlainFileName) {
    uint64_t h = Fnv1a64(bare);
    out.resize(kMaxPlainFileName - 17);
    out += '~';
    for (int i = 15; i >= 0; --i) out += kHex[(h >> (i * 4)) & 15];
  }
  return out;
}

// The object of `bare` in a folder. In the folder of root's objects a process that is
// not root never creates and never removes: it only joins root's live object, and
// anything else there counts as missing.
Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::Acquire(const Folder& folder, std::string_view bare,
                                                                  Kind kind, bool create, ObjectAccess access,
                                                                  const InitFn& init) {
  std::unique_ptr<NamedObjectFile> obj(new NamedObjectFile());
  obj->dir_fd_ = ::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (obj->dir_fd_ < 0) return LastErrno();
  obj->file_name_ = FileNameFor(bare);
  const bool as_root = ::geteuid() == 0;
  const bool root_place = folder.roots && !as_root;  // root's objects, seen by another user
  if (root_place) create = false;
  // Every user of the product means the machine-wide folder's group; never others.
  // Root's objects are root's alone: one that others could open, they could hold to
  // stop root.
  const mode_t mode = folder.machine_wide && access == ObjectAccess::kEveryone && !as_root ? 0660 : 0600;

  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = RetryOnEintr([&] { return ::openat(obj->dir_fd_, obj->file_name_.c_str(), flags, mode); });
    // An object of root's that this user may not open is none of this user's.
    if (fd < 0 && root_place && errno == EACCES) return Errc(std::errc::no_such_file_or_directory);
    if (fd < 0) return LastErrno();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Errc(std::errc::invalid_argument);
    }
    // Only root's own files count where root's objects live; a file that another
    // user left there (an older, group-writable folder) is removed by root and passed
    // over by everyone else. Elsewhere an object file of another user is never joined.
    const bool foreign = st.st_uid != 0 && st.st_uid != ::geteuid();
    if (st.st_nlink == 0) {
      // Its last holder removed it after we opened it: the name may hold a new one.
      ::close(fd);
      continue;
    }
    if (folder.roots && (st.st_uid != 0 || st.st_nlink != 1)) {
      // Only this very file goes: the name may already hold root's live object again.
      const bool still_named = StillLinked(obj->dir_fd_, obj->file_name_, fd);
      ::close(fd);
      if (!as_root) return Errc(std::errc::no_such_file_or_directory);
      if (still_named) ::unlinkat(obj->dir_fd_, obj->file_name_.c_str(), 0);
      continue;
    }
    if (foreign) {
      ::close(fd);
      return Errc(std::errc::permission_denied);
    }
    if (auto ec = LockSetup(fd)) {
      ::close(fd);
      return ec;
    }
    if (!StillLinked(obj->dir_fd_, obj->file_name_, fd)) {
      // Removed or replaced while we waited: start over with what the name holds now.
      ::close(fd);
      continue;
    }
    obj->fd_ = fd;
    obj->id_ = {st.st_dev, st.st_ino};
    const bool unused = TryLock(fd, F_WRLCK, kHoldByte) == 0;
    if (unused && !create) {
      // Left behind by holders that all died.
      if (!root_place) ::unlinkat(obj->dir_fd_, obj->file_name_.c_str(), 0);
      UnlockSetup(fd);
      return Errc(std::errc::no_such_file_or_directory);
    }
    if (!unused && !IsBusy(errno)) {
      auto ec = LastErrno();
      UnlockSetup(fd);
      return ec;
    }
    std::error_code bad;
    if (unused) {
      // New, or stale: this handle sets the object up from scratch.
      if (::ftruncate(fd, 0) != 0) {
        bad = LastErrno();
      } else {
        bad = WriteNewObject(fd, kind, bare, init);
      }
      if (!bad && st.st_uid == ::geteuid()) ::fchmod(fd, mode);  // not narrowed by the umask
      if (!bad) TryLock(fd, F_RDLCK, kHoldByte);  // downgrade; cannot conflict, we hold the write lock
    } else {
      bad = CheckHeader(fd, kind, bare);
      if (!bad && TryLock(fd, F_RDLCK, kHoldByte) != 0) bad = LastErrno();
      // An older version made root's objects for every user open to the group.
      if (!bad && as_root && folder.roots && (st.st_mode & 077)) ::fchmod(fd, 0600);
    }
    UnlockSetup(fd);
    if (bad) return bad;
    obj->existed_ = !unused;
    return obj;
  }
  return Errc(std::errc::resource_unavailable_try_again);
}

// A file of no name in the private runtime folder, so that waits get change notices;
// where there is none, one in memory (waits then look again every few milliseconds).
Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::CreateUnnamed(const InitFn& init) {
  int fd = -1;
  if (auto folder = CheckedRuntimeFolder(false); folder.ok()) {
    fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  if (fd < 0) fd = ::memfd_create("kv-object", MFD_CLOEXEC);
  if (fd < 0) return LastErrno();
  std::unique_ptr<NamedObjectFile> obj(new NamedObjectFile());
  obj->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LastErrno();
  obj->id_ = {st.st_dev, st.st_ino};
  char state[kStateBytes] = {};
  init(state, fd);
  if (auto ec = WriteAll(fd, state, sizeof state, kStateOffset)) return ec;
  return obj;
}

// Where an object of the name is looked for, in order; it is created in the last.
Result<std::vector<NamedObjectFile::Folder>> NamedObjectFile::FoldersFor(bool machine_wide) {
  std::vector<Folder> out;
  if (!machine_wide) {
    auto folder = CheckedRuntimeFolder(false);
    if (!folder) return folder.error();
    out.push_back({*folder, false, false, {}});
    return out;
  }
  auto folders = FindGlobalObjectFolders();
  if (!folders) return folders.error();
  if (folders->root_objects) out.push_back({*folders->root_objects, true, true, {}});
  if (folders->own_error) {
    if (out.empty()) return folders->own_error;
    out.push_back({{}, true, false, folders->own_error});  // the own folder cannot be used
    return out;
  }
  out.push_back({folders->own, true, ::geteuid() == 0, {}});
  return out;
}

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::Find(std::string_view name, Kind kind, bool create,
                                                               ObjectAccess access, const InitFn& init) {
  Place place = Resolve(name);
  if (auto ec = CheckName(place.bare)) return ec;
  auto folders = FoldersFor(place.machine_wide);
  if (!folders) return folders.error();
  Result<std::unique_ptr<NamedObjectFile>> obj = Errc(std::errc::no_such_file_or_directory);
  for (const Folder& folder : *folders) {
    if (folder.error) return folder.error;
    obj = Acquire(folder, place.bare, kind, create, access, init);
    if (obj || obj.error() != std::errc::no_such_file_or_directory) return obj;
  }
  return obj;
}

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::CreateOrOpen(std::string_view name, Kind kind,
                                                                       ObjectAccess access,
                                                                       const InitFn& init) {
  if (name.empty()) return CreateUnnamed(init);
  return Find(name, kind, true, access, init);
}

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::Open(std::string_view name, Kind kind) {
  return Find(name, kind, false, ObjectAccess::kCreator, [](void*, int) {});
}

NamedObjectFile::~NamedObjectFile() {
  if (keep_) return;
  if (fd_ >= 0 && dir_fd_ >= 0 && !LockSetup(fd_)) {
    // The last holder removes the name. Holds of other open files make the upgrade fail.
    if (TryLock(fd_, F_WRLCK, kHoldByte) == 0 && StillLinked(dir_fd_, file_name_, fd_)) {
      ::unlinkat(dir_fd_, file_name_.c_str(), 0);
    }
    UnlockSetup(fd_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool NamedObjectFile::StillNamed() const {
  return dir_fd_ < 0 || StillLinked(dir_fd_, file_name_, fd_);
}

std::error_code NamedObjectFile::LockState() const {
  state_mu_.lock();
  auto ec = LockByte(fd_, kStateByte, kStateLockTimeout);
  if (ec) state_mu_.unlock();
  return ec;
}

void NamedObjectFile::UnlockState() const {
  TryLock(fd_, F_UNLCK, kStateByte);
  state_mu_.unlock();
}

std::error_code NamedObjectFile::ReadState(void* out, size_t bytes) const {
  if (bytes > kStateBytes) return Errc(std::errc::invalid_argument);
  return ReadAll(fd_, out, bytes, kStateOffset);
}

std::error_code NamedObjectFile::WriteState(const void* in, size_t bytes) const {
  if (bytes > kStateBytes) return Errc(std::errc::invalid_argument);
  return WriteAll(fd_, in, bytes, kStateOffset);
}

// --- ObjectChangeWatch ---

ObjectChangeWatch::ObjectChangeWatch(std::span<const NamedObjectFile* const> files) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) {
    complete_ = false;
    return;
  }
  for (const NamedObjectFile* f : files) {
    // Through the open file itself, so that the notices are those of this very file.
    const std::string link = "/proc/self/fd/" + std::to_string(f->fd());
    struct stat st {};
    // A file in memory gives no notices: it is looked at again after short pauses.
    if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0 ||
        ::inotify_add_watch(fd_, link.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
      complete_ = false;
    }
  }
}

ObjectChangeWatch::~ObjectChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ObjectChangeWatch::WaitUntil(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds noticed_pause) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return;
  auto pause = std::min<std::chrono::steady_clock::duration>(deadline - now, complete_ ? noticed_pause : kPolledPause);
  if (fd_ < 0) {
    std::this_thread::sleep_for(pause);
    return;
  }
  const int ms = static_cast<int>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
  struct pollfd p {
    fd_, POLLIN, 0
  };
  if (RetryOnEintr([&] { return ::poll(&p, 1, ms); }) > 0) (void)TakeChanges();
}

bool ObjectChangeWatch::TakeChanges() {
  if (fd_ < 0 || !complete_) return true;
  bool changed = false;
  alignas(struct inotify_event) char buf[4096];
  while (RetryOnEintr([&] { return ::read(fd_, buf, sizeof buf); }) > 0) changed = true;
  return changed;
}

}  // namespace kv

#include "platform/NamedObjectFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Paths.h"

namespace kv {
namespace {

// File layout: a header naming the object, then its state.
constexpr char kMagic[8] = {'K', 'V', 'N', 'O', 'B', 'J', '1', '\0'};
constexpr size_t kStateOffset = 512;
constexpr size_t kFileBytes = kStateOffset + NamedObjectFile::kStateBytes;

struct Header {
  char magic[8];
  uint32_t kind;
  uint32_t name_length;
  char name[kMaxObjectNameBytes];
};
static_assert(sizeof(Header) <= kStateOffset);

// Lock bytes of the file: every holder keeps a read lock on kHoldByte; the short
// set-up and tear-down steps run under a write lock on kSetupByte. OFD locks belong
// to the open file, so two handles in one process count as two holders.
constexpr off_t kHoldByte = 0;
constexpr off_t kSetupByte = 1;
constexpr auto kSetupLockTimeout = std::chrono::seconds(5);
constexpr int kMaxOpenAttempts = 64;
// Encoded names longer than this are shortened and completed by a hash of the name.
constexpr size_t kMaxPlainFileName = 180;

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

// Takes the set-up lock; waits a bounded time for another process's set-up step.
std::error_code LockSetup(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kSetupLockTimeout;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (TryLock(fd, F_WRLCK, kSetupByte) == 0) return {};
    if (!IsBusy(errno)) return LastErrno();
    if (std::chrono::steady_clock::now() >= deadline) return Errc(std::errc::timed_out);
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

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

// One mapping per object file and process, so that every handle of a process sees the
// object at one address (a robust mutex is linked into its owner thread's list by address).
class MappingTable {
 public:
  Result<void*> Map(int fd, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = maps_.find({st.st_dev, st.st_ino});
    if (it != maps_.end()) {
      ++it->second.refs;
      return it->second.address;
    }
    void* map = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return LastErrno();
    maps_[{st.st_dev, st.st_ino}] = {map, 1};
    return map;
  }
  std::mutex& setup_mutex() { return setup_mu_; }
  void Unmap(void* address) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = maps_.begin(); it != maps_.end(); ++it) {
      if (it->second.address != address) continue;
      if (--it->second.refs == 0) {
        ::munmap(address, kFileBytes);
        maps_.erase(it);
      }
      return;
    }
  }

 private:
  struct Entry {
    void* address;
    int refs;
  };
  std::mutex mu_;
  std::mutex setup_mu_;
  std::map<std::pair<dev_t, ino_t>, Entry> maps_;
};

MappingTable& Mappings() {
  static MappingTable* table = new MappingTable();  // outlives every handle, also at exit
  return *table;
}

Result<int> OpenFolder(bool machine_wide) {
  auto folder = CheckedRuntimeFolder(machine_wide);
  if (!folder) return folder.error();
  int fd = ::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return LastErrno();
  return fd;
}

}  // namespace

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

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::Acquire(bool machine_wide,
                                                                  std::string_view bare, Kind kind,
                                                                  bool create, ObjectAccess access,
                                                                  const InitFn& init) {
  auto dir = OpenFolder(machine_wide);
  if (!dir) return dir.error();
  std::unique_ptr<NamedObjectFile> obj(new NamedObjectFile());
  obj->dir_fd_ = *dir;
  obj->file_name_ = FileNameFor(bare);
  // Every user of the product means the machine-wide folder's group; never others.
  const mode_t mode = machine_wide && access == ObjectAccess::kEveryone ? 0660 : 0600;

  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    int fd = RetryOnEintr([&] { return ::openat(obj->dir_fd_, obj->file_name_.c_str(), flags, mode); });
    if (fd < 0) return LastErrno();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Errc(std::errc::invalid_argument);
    }
    // An object file of another user is never joined (it could be made to hold any state).
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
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
    if (::fstat(fd, &st) != 0) {  // again: it may have been set up while we waited
      auto ec = LastErrno();
      UnlockSetup(fd);
      return ec;
    }
    const bool unused = TryLock(fd, F_WRLCK, kHoldByte) == 0;
    if (unused && !create) {
      // Left behind by holders that all died.
      ::unlinkat(obj->dir_fd_, obj->file_name_.c_str(), 0);
      UnlockSetup(fd);
      return Errc(std::errc::no_such_file_or_directory);
    }
    if (!unused && !IsBusy(errno)) {
      auto ec = LastErrno();
      UnlockSetup(fd);
      return ec;
    }
    if (unused) {
      // New, or stale: this handle sets the object up from scratch.
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kFileBytes) != 0) {
        auto ec = LastErrno();
        UnlockSetup(fd);
        return ec;
      }
      // The blocks are reserved now, so that a full file system fails here (ENOSPC)
      // rather than with a bus error at the first write through the mapping.
      if (int r = ::posix_fallocate(fd, 0, kFileBytes); r != 0) {
        UnlockSetup(fd);
        return std::error_code(r, std::generic_category());
      }
      if (st.st_uid == ::geteuid()) ::fchmod(fd, mode);  // not narrowed by the umask
    } else if (st.st_size < static_cast<off_t>(kFileBytes)) {
      UnlockSetup(fd);
      return Errc(std::errc::invalid_argument);
    }
    auto map = Mappings().Map(fd, st);
    if (!map) {
      UnlockSetup(fd);
      return map.error();
    }
    obj->map_ = *map;
    obj->shared_map_ = true;
    void* const base = *map;
    obj->state_ = static_cast<char*>(base) + kStateOffset;
    auto* header = static_cast<Header*>(base);
    // The file lock orders set-up between processes; this orders it between the
    // threads of this one in a way that thread checkers see as well.
    std::lock_guard<std::mutex> setup_lock(Mappings().setup_mutex());
    if (unused) {
      init(obj->state_);
      std::memcpy(header->magic, kMagic, sizeof kMagic);
      header->kind = static_cast<uint32_t>(kind);
      header->name_length = static_cast<uint32_t>(bare.size());
      std::memcpy(header->name, bare.data(), bare.size());
      TryLock(fd, F_RDLCK, kHoldByte);  // downgrade; cannot conflict, we hold the write lock
    } else {
      std::error_code bad;
      if (std::memcmp(header->magic, kMagic, sizeof kMagic) != 0 ||
          header->kind != static_cast<uint32_t>(kind)) {
        bad = Errc(std::errc::invalid_argument);
      } else if (header->name_length != bare.size() ||
                 std::memcmp(header->name, bare.data(), bare.size()) != 0) {
        bad = Errc(std::errc::file_exists);  // another name with the same shortened file name
      } else if (TryLock(fd, F_RDLCK, kHoldByte) != 0) {
        bad = LastErrno();
      }
      if (bad) {
        UnlockSetup(fd);
        return bad;
      }
    }
    obj->existed_ = !unused;
    UnlockSetup(fd);
    return obj;
  }
  return Errc(std::errc::resource_unavailable_try_again);
}

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::CreateOrOpen(std::string_view name,
                                                                       Kind kind,
                                                                       ObjectAccess access,
                                                                       const InitFn& init) {
  if (name.empty()) {
    std::unique_ptr<NamedObjectFile> obj(new NamedObjectFile());
    void* map = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return LastErrno();
    obj->map_ = map;
    obj->state_ = static_cast<char*>(map) + kStateOffset;
    init(obj->state_);
    return obj;
  }
  Place place = Resolve(name);
  if (auto ec = CheckName(place.bare)) return ec;
  return Acquire(place.machine_wide, place.bare, kind, true, access, init);
}

Result<std::unique_ptr<NamedObjectFile>> NamedObjectFile::Open(std::string_view name, Kind kind) {
  Place place = Resolve(name);
  if (auto ec = CheckName(place.bare)) return ec;
  const InitFn none = [](void*) {};
  return Acquire(place.machine_wide, place.bare, kind, false, ObjectAccess::kCreator, none);
}

NamedObjectFile::~NamedObjectFile() {
  if (keep_) return;
  if (fd_ >= 0 && !LockSetup(fd_)) {
    // The last holder removes the name. Holds of other open files make the upgrade fail.
    if (TryLock(fd_, F_WRLCK, kHoldByte) == 0 && StillLinked(dir_fd_, file_name_, fd_)) {
      ::unlinkat(dir_fd_, file_name_.c_str(), 0);
    }
    UnlockSetup(fd_);
  }
  if (map_ && shared_map_) {
    Mappings().Unmap(map_);
  } else if (map_) {
    ::munmap(map_, kFileBytes);
  }
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace kv

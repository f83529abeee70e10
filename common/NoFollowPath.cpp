/*
 * Finds the parent folder of an absolute path one component at a time from "/" using O_PATH and
 * O_NOFOLLOW descriptors, then renames or removes entries relative to that open descriptor.
 * ParentFolder::Open keeps a queue of pending components and places a root-owned link's target at
 * the front of it. It returns the final descriptor, the folder path as reached and the last
 * component. RenameNoFollow, RemoveNoFollow and RemoveTreeNoFollow each call Open first and then
 * act only through *at calls on the leaf. EmptyFolder descends by descriptor, and IsSameOrBelow
 * only compares strings.
 */
#include "common/NoFollowPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Caps the links Open may follow for one path and how deep EmptyFolder may recurse; going past
// either gives ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kMaxDepth = 256;

std::error_code Errno(int e) { return {e, std::generic_category()}; }

// Owns one descriptor and closes it on Reset or destruction; Release hands it over without
// closing, which is how a descriptor moves between Fd objects and into ParentFolder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The components of a link's target, in order.
std::vector<std::string> Components(const std::string& text) {
  std::vector<std::string> out;
  // Iterating fs::path yields "/" for a leading root and "" for a trailing slash, so "/srv//home/"
  // gives {"srv", "home"}.
  for (const auto& part : fs::path(text)) {
    const std::string s = part.string();
    if (s.empty() || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

std::error_code EmptyFolder(int dir_fd, int depth) {
  if (depth > kMaxDepth) return Errno(ELOOP);
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // is listed and dir_fd stays open for the fstatat, openat and unlinkat calls below.
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return LastErrno();
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return LastErrno();
  }
  // All names are collected and the stream is closed before anything is removed, so removal never
  // happens while the directory is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // The first error is kept, but the walk goes on so that as much as possible is removed; entries
  // that vanish meanwhile (ENOENT) are not errors.
  std::error_code first;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first) first = LastErrno();
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      // O_NOFOLLOW makes this open fail if the entry was replaced by a link after the fstatat, so
      // the recursion never leaves the tree.
      Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        if (!first) first = LastErrno();
        continue;
      }
      if (auto ec = EmptyFolder(sub.get(), depth + 1); ec && !first) first = ec;
    }
    // A subfolder is removed after it has been emptied; if emptying failed, rmdir fails with a
    // non-empty error that first does not overwrite.
    if (::unlinkat(dir_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !first)
      first = LastErrno();
  }
  return first;
}

}  // namespace

ParentFolder::ParentFolder(int fd, fs::path folder, std::string leaf)
    : fd_(fd), folder_(std::move(folder)), leaf_(std::move(leaf)) {}

ParentFolder::ParentFolder(ParentFolder&& other) noexcept
    : fd_(other.fd_), folder_(std::move(other.folder_)), leaf_(std::move(other.leaf_)) {
  // Marks the source as empty so that its destructor does not close the descriptor this object now
  // owns.
  other.fd_ = -1;
}

ParentFolder& ParentFolder::operator=(ParentFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    folder_ = std::move(other.folder_);
    leaf_ = std::move(other.leaf_);
  }
  return *this;
}

ParentFolder::~ParentFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ParentFolder> ParentFolder::Open(const fs::path& path) {
  if (!path.is_absolute()) return Errno(EINVAL);
  std::deque<std::string> pending;
  // lexically_normal removes "." and folds "x/.." in the given text, but the ".." that comes from
  // a link target is handled below on the real folders.
  for (const auto& part : path.lexically_normal()) {
    const std::string s = part.string();
    if (!s.empty() && s != "/") pending.push_back(s);
  }
  // A path that is only "/" or ends in "." or ".." has no leaf that could be renamed or removed.
  if (pending.empty() || pending.back() == "." || pending.back() == "..") return Errno(EINVAL);
  const std::string leaf = pending.back();
  pending.pop_back();

  Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return LastErrno();
  std::vector<std::string> reached;
  int links = 0;
  while (!pending.empty()) {
    const std::string c = pending.front();
    pending.pop_front();
    if (c == ".") continue;
    // ".." is opened on the folder actually reached, so after a link to /srv/home a following ".."
    // leads to /srv and reached drops "home".
    if (c == "..") {
      Fd up(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (up.get() < 0) return LastErrno();
      fd.Reset(up.Release());
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    // Each component is opened with O_PATH|O_NOFOLLOW, so a link is opened as itself; fstat on
    // that descriptor tells a link from a folder.
    Fd next(::openat(fd.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return LastErrno();
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return LastErrno();
    if (S_ISLNK(st.st_mode)) {
      // A link must be owned by uid 0 and be at most the 40th one on this path; anything else
      // refuses the path.
      if (st.st_uid != 0 || ++links > kMaxLinks) return Errno(ELOOP);
      char target[PATH_MAX];
      // The empty name with a link's O_PATH descriptor reads that link itself; one byte is held
      // back so n can never fill the buffer.
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target - 1);
      if (n <= 0) return n < 0 ? LastErrno() : Errno(ENOENT);
      const std::string text(target, static_cast<size_t>(n));
      const auto parts = Components(text);
      // The target's parts go in front of what was still pending. Example: "/home/a/b" with root's
      // /home -> /srv/home gives pending {srv, home, a}, and reached ends as {srv, home, a}, leaf
      // "b".
      pending.insert(pending.begin(), parts.begin(), parts.end());
      // An absolute target restarts from "/"; a relative one goes on from the folder holding the
      // link, since fd was not advanced to it.
      if (text[0] == '/') {
        fd.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) return LastErrno();
        reached.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Errno(ENOTDIR);
    fd.Reset(next.Release());
    reached.push_back(c);
  }
  // folder is built from the names actually walked, so it shows where root's links led rather than
  // the text that was passed in.
  fs::path folder = "/";
  for (const auto& c : reached) folder /= c;
  return ParentFolder(fd.Release(), std::move(folder), leaf);
}

std::error_code RenameNoFollow(const fs::path& from, const fs::path& to, bool replace) {
  auto source = ParentFolder::Open(from);
  if (!source) return source.error();
  auto target = ParentFolder::Open(to);
  if (!target) return target.error();
  // RENAME_NOREPLACE checks and renames in one step; EINVAL or ENOSYS means the file system or
  // kernel lacks the flag, and only then is the separate check used.
  if (!replace) {
    if (::renameat2(source->fd(), source->leaf().c_str(), target->fd(), target->leaf().c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EINVAL && errno != ENOSYS) return LastErrno();
    // A file system without the flag: checked, then renamed.
    struct stat st {};
    if (::fstatat(target->fd(), target->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Errno(EEXIST);
  }
  if (::renameat(source->fd(), source->leaf().c_str(), target->fd(), target->leaf().c_str()) != 0) return LastErrno();
  return {};
}

std::error_code RemoveNoFollow(const fs::path& path) {
  auto parent = ParentFolder::Open(path);
  if (!parent) return parent.error();
  if (::unlinkat(parent->fd(), parent->leaf().c_str(), 0) == 0) return {};
  // unlinkat without AT_REMOVEDIR fails on a folder with EISDIR on Linux or EPERM elsewhere; the
  // retry removes it only when it is empty.
  if (errno != EISDIR && errno != EPERM) return LastErrno();
  if (::unlinkat(parent->fd(), parent->leaf().c_str(), AT_REMOVEDIR) != 0) return LastErrno();
  return {};
}

std::error_code RemoveTreeNoFollow(const fs::path& path) {
  auto parent = ParentFolder::Open(path);
  if (!parent) return parent.error();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link leaf count as a non-folder, so the link is unlinked and its
  // target is left untouched.
  if (::fstatat(parent->fd(), parent->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return LastErrno();
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::openat(parent->fd(), parent->leaf().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return LastErrno();
    if (auto ec = EmptyFolder(dir.get(), 0)) return ec;
  }
  if (::unlinkat(parent->fd(), parent->leaf().c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return LastErrno();
  return {};
}

// Example: folder "/a/b" contains "/a/b" and "/a/b/c/", but not "/a/bc", because the character
// after the prefix must be '/'.
bool IsSameOrBelow(const fs::path& path, const fs::path& folder) {
  std::string p = path.string(), f = folder.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (f.empty() || p.empty()) return false;
  // Trimming leaves "/" as it is, so a folder of "/" takes in every absolute path.
  if (f == "/") return p.front() == '/';
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace kv

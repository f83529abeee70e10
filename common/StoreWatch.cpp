/*
 * Watches the folders of a set of store files with inotify and tells whether anything touching
 * those files happened since the last look. The constructor watches each distinct parent folder
 * once. Changed drains the pending events without blocking and matches their names against the
 * files' names by prefix. When any watch could not be set up, Changed always answers true, so
 * callers treat every look as a change.
 */
#include "common/StoreWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

namespace kv {
namespace {

constexpr uint32_t kStoreEvents = IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                  IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

StoreWatch::StoreWatch(const std::vector<std::filesystem::path>& files) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) {
    names_.push_back(file.filename().string());
    folders.insert(file.parent_path());
  }
  // One folder that cannot be watched gives up the whole watch, as does an empty list.
  bool watching = !folders.empty();
  for (const auto& folder : folders) {
    if (::inotify_add_watch(fd_, folder.c_str(), kStoreEvents) < 0) watching = false;
  }
  if (!watching) {
    ::close(fd_);
    fd_ = -1;
  }
}

StoreWatch::~StoreWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool StoreWatch::Changed() {
  if (fd_ < 0) return true;
  // A folder no longer watched: every look may find a change.
  bool changed = lost_;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so a read with no events pending ends the drain.
    if (n <= 0) return changed || lost_;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->mask & IN_Q_OVERFLOW) changed = true;
      // The folder itself: gone or moved, its watch no longer says anything.
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) lost_ = true;
      // An event without a name concerns the watched folder itself.
      if (e->len == 0) changed = true;
      const std::string name = e->len ? std::string(e->name) : std::string();
      for (const std::string& watched : names_) {
        // Any name that starts with a watched file's name counts, so a file written beside it
        // under a longer name is seen as well.
        if (name.compare(0, watched.size(), watched) == 0) changed = true;  // the file, its log
      }
      // Events vary in length: each one's name of e->len bytes follows its header.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace kv

#pragma once
// Acting on a path without being led elsewhere by a link in its middle. The folder
// that holds the path's last component is opened one component at a time from "/"
// (openat with O_NOFOLLOW); the operation then works on that open folder, so a folder
// of the path that is swapped for a link after the check cannot move it. A link on
// the way is followed only when root owns it (only root can have made it, as
// /home -> /srv/home); any other link refuses the path (ELOOP). The last component
// itself is never followed.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Result.h"

namespace kv {

class ParentFolder {
 public:
  // `path` must be absolute and name something below "/" (EINVAL otherwise).
  static Result<ParentFolder> Open(const std::filesystem::path& path);

  ParentFolder(ParentFolder&& other) noexcept;
  ParentFolder& operator=(ParentFolder&& other) noexcept;
  ParentFolder(const ParentFolder&) = delete;
  ParentFolder& operator=(const ParentFolder&) = delete;
  ~ParentFolder();

  int fd() const { return fd_; }
  // The folder as it was reached (root's links resolved), and the last component.
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& leaf() const { return leaf_; }
  std::filesystem::path RealPath() const { return folder_ / leaf_; }

 private:
  ParentFolder(int fd, std::filesystem::path folder, std::string leaf);
  int fd_ = -1;
  std::filesystem::path folder_;
  std::string leaf_;
};

// Renames `from` to `to` through their opened folders. Without `replace` an existing
// `to` is never overwritten (EEXIST).
std::error_code RenameNoFollow(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);
// Removes a file, a link or an empty folder.
std::error_code RemoveNoFollow(const std::filesystem::path& path);
// Removes a folder with everything in it; links inside are removed, never followed.
std::error_code RemoveTreeNoFollow(const std::filesystem::path& path);

// True when `path` is `folder` or lies below it (both absolute and normal).
bool IsSameOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kv

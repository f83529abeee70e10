#include "CFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Result.h"

CFile::~CFile() { Close(); }

bool CFile::Open(const CFilePath& path) {
  Close();
  path_ = path;
  // The folder and the file are taken as they are, never through a link, and only when
  // the running user owns both: a program run by root with another user's folder named
  // in its environment writes nothing there.
  const std::string folder = path.folder.empty() ? "." : path.folder;
  const int dir = kv::RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (dir < 0) return false;
  struct stat st{};
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir);
    return false;
  }
  const std::string name = path.GetFileName();
  // A file that another writer set aside and removed between its opening here and the
  // check (a log rotated several times meanwhile) is opened again: the name holds a newer one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = kv::RetryOnEintr([&] {
      return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                      0600);
    });
    if (fd < 0) break;
    const bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (file && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    // A hard link to a file of another place counts as a link too.
    if (!file || st.st_uid != ::geteuid() || st.st_nlink != 1) {
      ::close(fd);
      break;
    }
    ::close(dir);
    fd_ = fd;
    return true;
  }
  ::close(dir);
  return false;
}

bool CFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  // O_APPEND makes one write land whole at the end, also beside other processes.
  ssize_t n = kv::RetryOnEintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
  return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

int64_t CFile::Size() const {
  struct stat st{};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool CFile::StillAtPath() const {
  struct stat open{}, named{};
  return fd_ >= 0 && ::fstat(fd_, &open) == 0 && ::stat(path_.GetPath().c_str(), &named) == 0 &&
         open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

bool CFile::Lock() { return fd_ >= 0 && kv::RetryOnEintr([&] { return ::flock(fd_, LOCK_EX); }) == 0; }

void CFile::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (deleteOnClose) ::unlink(path_.GetPath().c_str());
}

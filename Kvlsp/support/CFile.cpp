#include "CFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/Result.h"

CFile::~CFile() { Close(); }

bool CFile::Open(const CFilePath& path) {
  Close();
  path_ = path;
  std::string p = path.GetPath();
  fd_ = kv::RetryOnEintr([&] { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600); });
  return fd_ >= 0;
}

bool CFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  // O_APPEND makes one write land whole at the end, also beside other processes.
  ssize_t n = kv::RetryOnEintr([&] { return ::write(fd_, bytes.data(), bytes.size()); });
  return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

void CFile::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (deleteOnClose) ::unlink(path_.GetPath().c_str());
}

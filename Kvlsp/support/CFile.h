#pragma once
// A file opened for appending, closed (and deleted when asked) at destruction.
#include <cstdint>
#include <string_view>

#include "CFilePath.h"

class CFile {
 public:
  CFile() = default;
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens or creates the file (mode 0600) for appending; true when open. Refused (false)
  // when the folder or the file is a link, the file is not a regular file of one name,
  // or either belongs to another user than the running one.
  bool Open(const CFilePath& path);
  // One write of all the bytes at the file's end; true when all were written.
  bool Write(std::string_view bytes);
  // The open file's size; -1 when not open.
  int64_t Size() const;
  // Whether the open file is still the one its path names (not renamed away).
  bool StillAtPath() const;
  // An exclusive lock on the open file (released when it is closed).
  bool Lock();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  bool deleteOnClose = false;

 private:
  int fd_ = -1;
  CFilePath path_;
};

#pragma once
// A file opened for appending, closed (and deleted when asked) at destruction.
#include <string_view>

#include "CFilePath.h"

class CFile {
 public:
  CFile() = default;
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens or creates the file (mode 0600) for appending; true when open.
  bool Open(const CFilePath& path);
  // One write of all the bytes at the file's end; true when all were written.
  bool Write(std::string_view bytes);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  bool deleteOnClose = false;

 private:
  int fd_ = -1;
  CFilePath path_;
};

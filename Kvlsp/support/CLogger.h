#pragma once
// An append-only log file, opened anew for every record. Each record is one write at
// the file's end, so records of several threads and processes never interleave.
#include <string_view>

#include "CFilePath.h"

class CLogger {
 public:
  CLogger() = default;
  explicit CLogger(std::string_view name);
  virtual ~CLogger() = default;

  // The log becomes `name` (or, with none, the host program's file) with the
  // extension "log".
  void SetFile(std::string_view name);
  // True when the whole text was written.
  bool Write(std::string_view text);

  const CFilePath& Path() const { return path_; }
  bool flag = false;

 private:
  CFilePath path_;
};

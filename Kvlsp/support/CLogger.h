#pragma once
// An append-only log file, opened anew for every record. Each record is one write at
// the file's end, so records of several threads and processes never interleave. A
// record that would take the file past maxBytes first sets it aside, as the proxy keeps
// its log: "name.log" becomes "name1.log", "name1.log" "name2.log" and so on up to
// kGenerations; the oldest goes.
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
  static constexpr uint64_t kMaxBytes = 1u << 20;
  static constexpr int kGenerations = 3;

  // True when the whole text was written.
  bool Write(std::string_view text);
  // The file of an older generation (1 .. kGenerations).
  CFilePath Generation(int n) const;

  const CFilePath& Path() const { return path_; }
  bool flag = false;
  uint64_t maxBytes = kMaxBytes;

 private:
  CFilePath path_;
};

/*
 * Writes each record by opening the log anew and, when the record would pass maxBytes, shifts the
 * older generations and sets the current file aside first.
 */
#include "CLogger.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "CFile.h"
#include "Exceptions.h"

CLogger::CLogger(std::string_view name) {
  if (!name.empty()) path_.Split(name);
}

// A given name has its own extension replaced by "log"; if the host program's path cannot be
// found, the path stays empty and Write refuses every record.
void CLogger::SetFile(std::string_view name) {
  if (!name.empty()) {
    path_.Split(name);
  } else {
    try {
      path_ = CFilePath::FromModule(nullptr);
    } catch (const CGenExptn&) {
      path_ = CFilePath();
      return;
    }
  }
  path_.extension = "log";
}

// The number goes onto the name: "app.log" with n = 2 gives "app2.log".
CFilePath CLogger::Generation(int n) const {
  CFilePath p = path_;
  p.name += std::to_string(n);
  return p;
}

bool CLogger::Write(std::string_view text) {
  if (path_.IsEmpty()) return false;
  CFile file;
  if (!file.Open(path_)) return false;
  const int64_t size = file.Size();
  // With maxBytes 1048576, a file of 1048000 bytes and a 1000-byte record: 1049000 exceeds it, so
  // the file rotates. An empty file takes any record, however long.
  if (maxBytes > 0 && size > 0 && static_cast<uint64_t>(size) + text.size() > maxBytes) {
    // One writer sets the file aside; the others find it gone and open the new one.
    if (file.Lock() && file.StillAtPath()) {
      ::unlink(Generation(kGenerations).GetPath().c_str());
      // Oldest first so no rename overwrites a newer file: 2 to 3, then 1 to 2, then the current
      // file to 1.
      for (int n = kGenerations - 1; n >= 1; --n) {
        ::rename(Generation(n).GetPath().c_str(), Generation(n + 1).GetPath().c_str());
      }
      ::rename(path_.GetPath().c_str(), Generation(1).GetPath().c_str());
    }
    // Opens, and thereby creates, the file now at the path, whether this writer or another one
    // moved the old file away.
    if (!file.Open(path_)) return false;
  }
  return file.Write(text);
}

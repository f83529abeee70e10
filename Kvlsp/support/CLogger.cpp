#include "CLogger.h"

#include "CFile.h"
#include "Exceptions.h"

CLogger::CLogger(std::string_view name) {
  if (!name.empty()) path_.Split(name);
}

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

bool CLogger::Write(std::string_view text) {
  if (path_.IsEmpty()) return false;
  CFile file;
  return file.Open(path_) && file.Write(text);
}

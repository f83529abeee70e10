#include "ProviderNotice.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "CFilePath.h"
#include "CLogger.h"
#include "SystemInfo.h"
#include "platform/Paths.h"

bool WriteProviderNotice(std::string_view line, std::string_view name) {
  auto data = kv::FindDataFolder();
  if (!data) return false;
  const auto logs = *data / "logs";
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) return false;
  CFilePath file;
  if (name.empty() ? !MakeLogFilePath(file, true, false) : !MakeNamedLogFilePath(file, std::string(name))) return false;
  const std::string path = file.GetPath();
  CLogger log;
  log.SetFile(path);
  std::string text = LocalTimeStamp();
  text.append(" ").append(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text.append("\r\n");
  return log.Write(text);
}

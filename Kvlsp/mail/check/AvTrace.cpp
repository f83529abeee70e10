/*
 * Appends one time-stamped line to the "AvCheck" log, and writes nothing when no log file path can
 * be made.
 */
#include "AvTrace.h"

#include <string>

#include "CFilePath.h"
#include "CLogger.h"
#include "SystemInfo.h"

void AvTrace(std::string_view text) {
  CFilePath path;
  if (!MakeLogFilePath(path, true, false)) return;
  path.name = "AvCheck";
  CLogger log(path.GetPath());
  log.Write(LocalTimeStamp() + " " + std::string(text) + "\r\n");
}

/*
 * Turns a notice into one escaped, time-stamped line and appends it to a log file below the
 * product's data folder. Writing is refused unless that folder belongs to the effective user. The
 * logs folder is created when missing.
 */
#include "ProviderNotice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "CFilePath.h"
#include "CLogger.h"
#include "SystemInfo.h"
#include "platform/Paths.h"

std::string EscapeNoticeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    char code[8];
    if (c1) {
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      std::snprintf(code, sizeof code, "\\x%02x", c);
    }
    out += code;
  }
  return out;
}

bool WriteProviderNotice(std::string_view line, std::string_view name) {
  auto data = kv::FindDataFolder();
  if (!data) return false;
  // Only in a data folder of the running user's own (a program root runs may be handed
  // another user's folder).
  struct stat st{};
  if (::stat(data->c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto logs = *data / "logs";
  // EEXIST is accepted, so an existing logs folder is used; a new one is made accessible to its
  // owner only.
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) return false;
  CFilePath file;
  if (name.empty() ? !MakeLogFilePath(file, true, false) : !MakeNamedLogFilePath(file, std::string(name))) return false;
  const std::string path = file.GetPath();
  CLogger log;
  log.SetFile(path);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::string text = LocalTimeStamp();
  text.append(" ").append(EscapeNoticeText(line)).append("\r\n");
  return log.Write(text);
}

/*
 * Answers the provider's questions about the host system. It gives error texts, with a fixed table
 * for the Winsock codes and strerror_r for the rest. It also gives the effective user's name from
 * the password database and a local time stamp from the product clock. Finally it checks for named
 * events and lists running program names, using a separate path for the older NT versions.
 */
#include "SystemInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "CPsApiDll.h"

#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"
#include "platform/WinsockErrors.h"

namespace {

struct WinsockText {
  int code;
  const char* text;
};

// The codes the provider reports, with a description each.
constexpr WinsockText kWinsockTexts[] = {
    {996, "overlapped operation not yet complete"},
    {997, "overlapped operation will complete later"},
    {10004, "call interrupted"},
    {10009, "bad file handle"},
    {10013, "permission denied"},
    {10014, "bad address or option length"},
    {10022, "invalid argument"},
    {10024, "too many open sockets"},
    {10035, "operation would block"},
    {10036, "operation in progress"},
    {10037, "operation already in progress"},
    {10038, "not a socket"},
    {10040, "message too long"},
    {10042, "bad protocol option"},
    {10045, "operation not supported"},
    {10047, "address family not supported"},
    {10048, "address already in use"},
    {10049, "address not available"},
    {10050, "network is down"},
    {10051, "network unreachable"},
    {10053, "connection aborted"},
    {10054, "connection reset by peer"},
    {10055, "no buffer space available"},
    {10056, "socket already connected"},
    {10057, "socket not connected"},
    {10058, "socket shut down"},
    {10060, "connection timed out"},
    {10061, "connection refused"},
    {10064, "host is down"},
    {10065, "no route to host"},
    {10091, "network subsystem unavailable"},
    {10092, "version not supported"},
    {10093, "not started"},
    {10101, "graceful shutdown in progress"},
    {10104, "bad procedure table from a provider"},
    {10105, "bad provider version"},
    {10106, "provider failed to start"},
    {10107, "system call failed"},
};

}  // namespace

std::string ErrorText(int code) {
  // A code in the table gets the platform's name for it plus the table's description. Any code
  // missing from the table goes to strerror_r, even one in the Winsock range.
  for (const auto& t : kWinsockTexts) {
    if (t.code == code) return std::string(kv::WinsockErrorName(code)) + ": " + t.text;
  }
  char buf[256];
  // GNU strerror_r: gives "Unknown error N" for a number it has no text for.
  const char* s = strerror_r(code, buf, sizeof buf);
  // The GNU form may return a static string instead of filling buf, so its returned pointer is
  // used rather than buf.
  return s ? std::string(s) : std::string();
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the limit is unknown, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw{};
  struct passwd* found = nullptr;
  // found stays null when the user has no passwd entry, which gives an empty name just as an error
  // does.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

std::string LocalTimeStamp() {
  auto f = kv::CalendarFieldsFromMs(kv::CurrentClock().CalendarMs(), kv::TimeZone::kLocal);
  // Fields are printed as plain numbers, so 7 seconds shows as ":7", not ":07".
  return std::to_string(f.day) + "." + std::to_string(f.month) + "." + std::to_string(f.year) + " " +
         std::to_string(f.hour) + ":" + std::to_string(f.minute) + ":" + std::to_string(f.second);
}

bool NamedEventExists(std::string_view name) { return kv::NamedEvent::Open(name).ok(); }

bool IsOldSystem() {
  const kv::WindowsVersion v = kv::ProductSettings::Load().windowsVersion;
  // Both version checks require the NT line, so a non-NT version with the same numbers does not
  // count as old.
  return v.IsNt() && ((v.major == 4 && v.minor == 0) || (v.major == 3 && v.minor == 51));
}

std::vector<std::string> RunningPrograms() {
  std::vector<std::string> names;
  // On the old systems the names come from CPsApiDll's full paths with the folder stripped.
  if (IsOldSystem()) {
    for (const auto& path : CPsApiDll().ProcessPaths()) names.push_back(std::filesystem::path(path).filename().string());
    return names;
  }
  for (const auto& p : kv::ListProcesses()) {
    if (p.pid == 0) continue;
    names.push_back(p.program.filename().string());
  }
  return names;
}

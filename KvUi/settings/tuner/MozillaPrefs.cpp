/*
 * Appends three proxy lines to a profile's prefs.js after copying the file to a backup. A restore
 * rebuilds prefs.js from its current lines minus any proxy lines, plus the proxy lines the backup
 * holds. The backup also marks a folder as applied: apply skips a folder that already has one, and
 * restore removes it only after the new file is written. IsProfileInUse is checked before any
 * change is made.
 */
#include "KvUi/settings/tuner/MozillaPrefs.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace kv {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kProxyPrefs = {"network.proxy.http", "network.proxy.http_port",
                                                         "network.proxy.type"};

// Returns nullopt when the file cannot be opened or the read fails; an empty file gives an empty
// string.
std::optional<std::string> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Each piece keeps its '\n', and a last line without one is kept as it is, so joining the pieces
// gives back the exact text.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace

fs::path ProfileFolder(std::string_view name) {
  // Only one trailing blank is dropped: "a  " becomes "a ".
  if (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return fs::path(std::string(name));
}

std::string ProxyPrefLines(uint16_t port) {
  return "user_pref(\"network.proxy.http\", \"127.0.0.1\");\r\n"
         "user_pref(\"network.proxy.http_port\", " + std::to_string(port) + ");\r\n"
         "user_pref(\"network.proxy.type\", 1);\r\n";
}

bool IsProxyPrefLine(std::string_view line) {
  // Leading blanks and tabs are skipped. The name inside the first quotes must equal one of the
  // three prefs exactly, so "network.proxy.ftp" or "network.proxy.http_portx" do not count.
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos) return false;
  line.remove_prefix(b);
  for (std::string_view fn : {"user_pref(", "pref("}) {
    if (!line.starts_with(fn)) continue;
    std::string_view rest = line.substr(fn.size());
    size_t q = rest.find_first_not_of(" \t");
    if (q == std::string_view::npos || rest[q] != '"') return false;
    rest.remove_prefix(q + 1);
    size_t end = rest.find('"');
    if (end == std::string_view::npos) return false;
    std::string_view name = rest.substr(0, end);
    for (auto p : kProxyPrefs) {
      if (name == p) return true;
    }
    return false;
  }
  return false;
}

PrefsEdit ApplyProxyPrefs(const fs::path& folder, uint16_t port) {
  const fs::path prefs = folder / kPrefsFile, backup = folder / kPrefsBackup;
  std::error_code ec;
  // An existing backup means the folder was applied already, so a second apply neither appends
  // again nor replaces the saved original.
  if (!fs::is_regular_file(prefs, ec) || fs::exists(backup, ec)) return PrefsEdit::kSkipped;
  // A running browser writes prefs.js when it ends, which would undo the edit.
  if (IsProfileInUse(folder)) return PrefsEdit::kInUse;
  // copy_options::none makes the copy fail if a backup has appeared in the meantime.
  if (!fs::copy_file(prefs, backup, fs::copy_options::none, ec)) return PrefsEdit::kOpenFailed;
  int fd = ::open(prefs.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return PrefsEdit::kOpenFailed;
  // The range at the end, as the browsers' own writers do.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  // l_start and l_len are zero, so the lock covers everything from the end of the file onward.
  // F_SETLKW waits for it, its result is ignored, and closing the descriptor releases it.
  lk.l_whence = SEEK_END;
  (void)::fcntl(fd, F_SETLKW, &lk);
  const std::string lines = ProxyPrefLines(port);
  bool ok = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  // Success needs the whole text written and close to succeed.
  ok = ::close(fd) == 0 && ok;
  return ok ? PrefsEdit::kApplied : PrefsEdit::kOpenFailed;
}

bool RestoreProxyPrefs(const fs::path& folder) {
  const fs::path prefs = folder / kPrefsFile, backup = folder / kPrefsBackup;
  std::error_code ec;
  if (!fs::is_regular_file(prefs, ec) || !fs::is_regular_file(backup, ec)) return false;
  auto current = ReadAll(prefs);
  auto saved = ReadAll(backup);
  if (!current || !saved) return false;
  std::string out;
  // Lines that are not proxy lines are kept in order. A last line without a newline gets CR LF, so
  // the restored proxy lines start on a line of their own.
  for (auto line : Lines(*current)) {
    if (!IsProxyPrefLine(line)) out += line;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  // When the backup holds no proxy lines, the proxy prefs are simply removed.
  for (auto line : Lines(*saved)) {
    if (IsProxyPrefLine(line)) out += line;
  }
  // A true result from WriteFileAtomically counts as failure and keeps the backup, so the restore
  // can be tried again.
  if (WriteFileAtomically(prefs, out)) return false;
  // Once the backup is gone, a later apply can run again.
  fs::remove(backup, ec);
  return true;
}

bool IsProfileInUse(const fs::path& folder) {
  // "lock" is a symbolic link to "<address>:+<pid>" while a browser runs.
  std::error_code ec;
  const fs::path link = folder / "lock";
  if (fs::is_symlink(link, ec)) {
    std::string target = fs::read_symlink(link, ec).string();
    size_t plus = target.rfind('+');
    if (plus != std::string::npos) {
      // The number after the last '+' is the pid. Signal 0 only checks that the process exists,
      // and EPERM means it exists but belongs to another user.
      long pid = std::strtol(target.c_str() + plus + 1, nullptr, 10);
      if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
    }
  }
  int fd = ::open((folder / ".parentlock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  // F_GETLK reports a conflicting lock over the whole file. Locks held by this process do not
  // conflict, so only another process counts; a missing .parentlock means the profile is not in
  // use.
  bool held = ::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace kv

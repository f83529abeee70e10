/*
 * Serves a root process acting for a desktop user. DesktopUserOfRoot finds that user through sudo
 * or pkexec variables, and DesktopUserEnvironment builds the environment changes for a program
 * started as that user, where nullopt marks a variable to remove. Session variables are read from
 * another process's /proc environ, renamed with kSessionHandOverPrefix for a job, and renamed back
 * in that job by HandedOverSession. RunAsUser forks a child that drops to the user, runs the work
 * and sends its text back through a pipe, while the parent waits no longer than the limit.
 */
#include "common/DesktopUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Paths.h"

namespace kv {
namespace {

// "1000" gives 1000. "1000x", "", "0" (root) and anything above 0x7fffffff give nothing.
std::optional<uid_t> UidFrom(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || v == 0 || v > 0x7fffffffUL) return std::nullopt;
  return static_cast<uid_t>(v);
}

// A folder of the user's session: a real folder owned by the user.
bool IsSessionFolderOf(const std::string& path, uid_t uid) {
  // lstat does not follow a symbolic link, so a link to someone else's folder fails the test.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool IsSocketOf(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

// What a child needs to become `uid`: looked up before the fork, so that the child
// makes only system calls to drop (no name service, which may load modules and take
// locks that another thread held at the fork).
struct UserIds {
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<UserIds> IdsOf(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  UserIds ids;
  ids.gid = pw.pw_gid;
  int n = 64;
  for (int tries = 0; tries < 4; ++tries) {
    ids.groups.resize(static_cast<size_t>(n));
    const int wanted = n;
    // When the array is too small, getgrouplist returns -1 and writes the count it needs into n.
    // If n did not grow, the size is doubled instead; after four tries this gives up.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) >= 0) {
      ids.groups.resize(static_cast<size_t>(n));
      return ids;
    }
    if (n <= wanted) n = wanted * 2;
  }
  return std::nullopt;
}

bool DropTo(uid_t uid, const UserIds& ids) {
  // Groups and the group id must change before the user id: once setresuid leaves root, the other
  // two calls would be refused.
  return ::setgroups(ids.groups.size(), ids.groups.data()) == 0 && ::setresgid(ids.gid, ids.gid, ids.gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace

std::optional<uid_t> DesktopUserOfRoot() {
  if (::geteuid() != 0) return std::nullopt;
  // A SUDO_UID that does not parse falls back to PKEXEC_UID.
  if (auto uid = UidFrom(std::getenv("SUDO_UID"))) return uid;
  return UidFrom(std::getenv("PKEXEC_UID"));
}

std::map<std::string, std::optional<std::string>> DesktopUserEnvironment(uid_t uid) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID", "XAUTHORITY",
                           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "MAIL"})
    env[name] = std::nullopt;
  const std::string session = "/run/user/" + std::to_string(uid);
  if (IsSessionFolderOf(session, uid)) {
    env["XDG_RUNTIME_DIR"] = session;
    // The bus is set only when the socket exists: for uid 1000 it is unix:path=/run/user/1000/bus.
    env["DBUS_SESSION_BUS_ADDRESS"] =
        IsSocketOf(session + "/bus", uid) ? std::optional<std::string>("unix:path=" + session + "/bus") : std::nullopt;
  } else {
    env["XDG_RUNTIME_DIR"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  }
  return env;
}

std::map<std::string, std::string> SessionVariablesOfProcess(int pid) {
  constexpr size_t kMaxEnvironBytes = 1 << 20;
  constexpr size_t kMaxValueBytes = 4096;
  std::map<std::string, std::string> out;
  if (pid <= 0) return out;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string environ;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read that would pass 1 MiB stops the loop, and the entries read so far are still parsed.
    if (n <= 0 || environ.size() + static_cast<size_t>(n) > kMaxEnvironBytes) break;
    environ.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    const std::string entry = environ.substr(at, end - at);
    at = end + 1;
    const size_t eq = entry.find('=');
    // Entries with no '=' or with a value over 4096 bytes are skipped. The last entry is parsed
    // even without a trailing NUL.
    if (eq == std::string::npos || entry.size() - eq - 1 > kMaxValueBytes) continue;
    for (const char* name : kSessionVariables)
      if (entry.compare(0, eq, name) == 0 && eq + 1 < entry.size()) out[name] = entry.substr(eq + 1);
  }
  return out;
}

std::map<std::string, std::optional<std::string>> SessionHandOver(const std::map<std::string, std::string>& session) {
  std::map<std::string, std::optional<std::string>> env;
  // DISPLAY=":0" becomes KV_SESSION_DISPLAY=":0".
  for (const auto& [name, value] : session) env[kSessionHandOverPrefix + name] = value;
  return env;
}

std::map<std::string, std::optional<std::string>> HandedOverSession() {
  std::map<std::string, std::optional<std::string>> env;
  bool any = false;
  for (const char* name : kSessionVariables) {
    const std::string handed = kSessionHandOverPrefix + std::string(name);
    if (const char* value = std::getenv(handed.c_str()); value && *value) {
      env[name] = value;
      any = true;
    }
    // The prefixed name is removed so that it does not pass on to the program started from these
    // changes.
    env[handed] = std::nullopt;
  }
  // The session as a whole: a variable it did not have goes too.
  if (!any) return {};
  for (const char* name : kSessionVariables)
    if (!env.count(name)) env[name] = std::nullopt;
  return env;
}

std::optional<std::string> RunAsUser(uid_t uid, const std::function<std::string()>& work,
                                     std::chrono::milliseconds limit) {
  // A process that is not root can run work only as itself.
  if (::geteuid() != 0 && uid != ::geteuid()) return std::nullopt;
  std::optional<UserIds> ids;
  // User and groups are looked up only when the user changes; a process already running as uid
  // forks without dropping.
  if (::geteuid() != uid && !(ids = IdsOf(uid))) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A true result from UseRuntimeFolderOfUser, or a failed drop, ends the child with status 1,
    // which the parent turns into nothing. _exit skips the exit handlers and stdio buffers copied
    // from the parent.
    if (UseRuntimeFolderOfUser(uid) || (ids && !DropTo(uid, *ids))) ::_exit(1);
    const std::string answer = work();
    size_t done = 0;
    while (done < answer.size()) {
      ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // ended turns true only at end of file, which comes after the child closes its write end; the
  // parent closed its own copy above.
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The child is killed only when end of file was not seen, that is on timeout or a read error.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An answer is returned only after end of file and exit status 0. For example, a child that
  // writes "x" and returns within the limit gives "x".
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace kv

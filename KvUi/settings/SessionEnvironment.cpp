#include "KvUi/settings/SessionEnvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Brand.h"
#include "common/DesktopUser.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxOutputBytes = 1 << 20;

// The managers' own programs, from the system's folders only.
std::optional<fs::path> SystemProgram(const char* name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    const fs::path program = fs::path(folder) / name;
    if (::access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

// Runs a program within kCommandLimit; its exit code and standard output (nothing
// when it could not run or did not end in time).
std::optional<std::pair<int, std::string>> RunCommand(const fs::path& program, const std::vector<std::string>& args,
                                                      const std::map<std::string, std::optional<std::string>>& env = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ProcessStart start;
  start.program = program;
  start.args = args;
  start.env = env;
  start.descriptors = {{1, out[1]}};
  if (devnull >= 0) start.descriptors.push_back({2, devnull});
  auto process = Process::Start(start);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (!process) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + SessionEnvironment::kCommandLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) <= kMaxOutputBytes) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (process->Wait(std::max(left, std::chrono::milliseconds(0))) != WaitResult::kExited) {
    (void)process->Terminate();
    return std::nullopt;
  }
  return std::make_pair(process->ExitCode().value_or(-1), text);
}

// "NAME=value" lines (systemctl show-environment prints values that need it quoted as
// $'...': those are not the product's and are passed over).
std::map<std::string, std::string> ParseLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// NUL-separated "NAME=value" entries (an environ file, `env -0`).
std::map<std::string, std::string> ParseEnviron(std::string text) {
  for (char& c : text)
    if (c == '\0') c = '\n';
  return ParseLines(text);
}

std::optional<std::string> ReadBoundedFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxOutputBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The unix socket that one D-Bus address names: "unix:path=..." or "unix:abstract=..."
// (values %-escaped), the first such of a ';' list.
std::optional<sockaddr_un> SocketOfAddress(const std::string& address, socklen_t* length) {
  std::string_view rest = address;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view one = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (!one.starts_with("unix:")) continue;
    one.remove_prefix(5);
    while (!one.empty()) {
      const size_t comma = one.find(',');
      const std::string_view pair = one.substr(0, comma);
      one = comma == std::string_view::npos ? std::string_view() : one.substr(comma + 1);
      const bool path = pair.starts_with("path="), abstract = pair.starts_with("abstract=");
      if (!path && !abstract) continue;
      std::string value;
      const std::string_view escaped = pair.substr(pair.find('=') + 1);
      for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size() && std::isxdigit(static_cast<unsigned char>(escaped[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(escaped[i + 2]))) {
          value += static_cast<char>(std::stoi(std::string(escaped.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          value += escaped[i];
        }
      }
      sockaddr_un sun{};
      sun.sun_family = AF_UNIX;
      const size_t offset = abstract ? 1 : 0;
      if (value.empty() || value.size() + offset >= sizeof sun.sun_path) return std::nullopt;
      std::memcpy(sun.sun_path + offset, value.data(), value.size());
      *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() + (abstract ? 0 : 1));
      return sun;
    }
  }
  return std::nullopt;
}

// The process of the daemon that listens at a session bus address, when it runs as
// this user (only a bus of this user's is changed): the one that made the socket (a
// daemon that forked itself away afterwards, as dbus-launch's does, keeps its first
// process id there, which still tells the buses apart).
std::optional<int> BusDaemonOf(const std::string& address) {
  socklen_t length = 0;
  auto sun = SocketOfAddress(address, &length);
  if (!sun) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&*sun), length) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
  ::close(fd);
  if (!ok || peer.pid <= 0) return std::nullopt;
  return peer.pid;
}

// The addresses of this user's session buses: this process's own, the bus of the
// runtime folder, and those in the environment of every process of this user (a bus
// that dbus-launch started lies anywhere); each bus once.
std::vector<std::pair<std::string, int>> SessionBuses() {
  constexpr size_t kMaxCandidates = 64;
  std::vector<std::string> candidates;
  auto add = [&](const std::string& address) {
    if (!address.empty() && candidates.size() < kMaxCandidates &&
        std::find(candidates.begin(), candidates.end(), address) == candidates.end())
      candidates.push_back(address);
  };
  if (const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS")) add(own);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    add(std::string("unix:path=") + runtime + "/bus");
  add("unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus");
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + entry->d_name;
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      auto environ = ReadBoundedFile(dir + "/environ");
      if (!environ) continue;
      const auto vars = ParseEnviron(std::move(*environ));
      if (auto it = vars.find("DBUS_SESSION_BUS_ADDRESS"); it != vars.end()) add(it->second);
    }
    ::closedir(proc);
  }
  std::vector<std::pair<std::string, int>> buses;
  for (const auto& address : candidates) {
    auto pid = BusDaemonOf(address);
    if (!pid) continue;
    if (std::none_of(buses.begin(), buses.end(), [&](const auto& b) { return b.second == *pid; }))
      buses.emplace_back(address, *pid);
  }
  return buses;
}

// A path that goes into a service file's Exec line without quoting questions.
bool IsPlainPath(const std::string& path) {
  return !path.empty() && path[0] == '/' && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
  });
}

// Probes of this user's buses, in this program and in other copies, make and remove the
// same folders: they run one at a time, under a lock on the user's home folder, so that
// none removes a folder another still uses or finds one made that it then leaves. A
// file system without such locks (a network home) is probed without it, as before.
class ProbeLock {
 public:
  ProbeLock(const fs::path& home, std::chrono::steady_clock::time_point deadline) {
    fd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks there: go on without
      if (std::chrono::steady_clock::now() >= deadline) {
        busy_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ProbeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeLock(const ProbeLock&) = delete;
  ProbeLock& operator=(const ProbeLock&) = delete;
  // Another probe held the lock past the deadline.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// What a session bus hands to the programs it starts now (its environment at start
// with every later update): a program that it starts for the purpose, from a service
// file of this user's folder of the bus's services, writes its environment down. The
// file goes again, and every folder made for it. Nothing when that did not work out.
std::optional<std::map<std::string, std::string>> BusActivationEnvironment(const std::string& address, int daemon) {
  auto send = SystemProgram("dbus-send");
  if (!send) return std::nullopt;
  struct passwd pw {};
  struct passwd* found_user = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found_user) != 0 || !found_user) return std::nullopt;
  const fs::path home = found_user->pw_dir;
  // The daemon looks for services below its XDG_DATA_HOME, else below the home folder
  // that the user database gives.
  const auto daemon_env = ParseEnviron(ReadBoundedFile("/proc/" + std::to_string(daemon) + "/environ").value_or(""));
  fs::path data;
  if (auto it = daemon_env.find("XDG_DATA_HOME"); it != daemon_env.end()) data = it->second;
  if (data.empty()) data = home / ".local" / "share";
  if (!data.is_absolute()) return std::nullopt;
  const fs::path services = data / "dbus-1" / "services";
  // Each probe waits for those before it, which end within their own limit.
  const ProbeLock lock(home, std::chrono::steady_clock::now() + 3 * SessionEnvironment::kCommandLimit);
  if (lock.busy()) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string temp = std::string(runtime && *runtime == '/' ? runtime : "/tmp") + "/kvbusprobe.XXXXXX";
  if (!::mkdtemp(temp.data())) return std::nullopt;
  if (!IsPlainPath(temp)) {
    ::rmdir(temp.c_str());
    return std::nullopt;
  }
  std::vector<fs::path> missing;
  for (fs::path level = services; !level.empty() && level != level.root_path(); level = level.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(level, ec))) break;
    missing.insert(missing.begin(), level);
  }
  // Only the folders this probe made go again: one that another program made meanwhile
  // is that program's.
  std::vector<fs::path> made;
  bool ready = true;
  for (const auto& level : missing) {
    if (::mkdir(level.c_str(), 0700) == 0) {
      made.push_back(level);
      continue;
    }
    std::error_code ec;
    if (errno != EEXIST || !fs::is_directory(fs::symlink_status(level, ec))) {
      ready = false;
      break;
    }
  }
  static std::atomic<int> probes{0};
  std::string id;
  for (char c : std::string(GetBrand().GetProductId()))
    id += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  const std::string name =
      id + ".EnvironmentProbe.p" + std::to_string(::getpid()) + "n" + std::to_string(++probes);
  const fs::path service = services / (name + ".service");
  const std::string out = temp + "/env";
  ready = ready && !WriteFileAtomically(service, "[D-BUS Service]\nName=" + name + "\nExec=/bin/sh -c \"/usr/bin/env -0 > " +
                                                      out + ".part && exec /bin/mv " + out + ".part " + out + "\"\n");
  std::optional<std::map<std::string, std::string>> found;
  if (ready) {
    ProcessStart start;
    start.program = *send;
    start.args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus.StartServiceByName", "string:" + name, "uint32:0"};
    start.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) start.descriptors = {{1, devnull}, {2, devnull}};
    auto asked = Process::Start(start);
    if (devnull >= 0) ::close(devnull);
    // The program never takes its name: what it writes is waited for, not the answer.
    // The answer comes only after it ended, so a request that has its answer already
    // (a bus that ended, a start refused) finds the file there or never will.
    const auto deadline = std::chrono::steady_clock::now() + SessionEnvironment::kCommandLimit;
    std::error_code ec;
    while (asked && !fs::exists(out, ec) && std::chrono::steady_clock::now() < deadline &&
           asked->IsRunning())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (asked) (void)asked->Terminate(0, std::chrono::milliseconds(0));
    if (auto text = ReadBoundedFile(out)) found = ParseEnviron(std::move(*text));
  }
  std::error_code ec;
  fs::remove(service, ec);
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  fs::remove_all(temp, ec);
  return found;
}

std::vector<std::string> SplitPreload(const std::string& list) {
  std::vector<std::string> out;
  std::string item;
  for (char c : list) {
    if (c == ' ' || c == ':') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

std::map<std::string, std::string> SessionEnvironment::ReadEntry(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseLines(text);
}

std::map<std::string, std::optional<std::string>> SessionEnvironment::Withdrawal(
    const std::optional<std::map<std::string, std::string>>& current, const std::map<std::string, std::string>& product,
    bool absent_is_ours) {
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& [name, ours] : product) {
    if (!current || !current->count(name)) {
      if (!current || absent_is_ours) changes[name] = std::nullopt;
      continue;
    }
    const std::string& now = current->at(name);
    if (name == kPreloadVariable) {
      const auto theirs = SplitPreload(now);
      const auto mine = SplitPreload(ours);
      std::string kept;
      bool dropped = false;
      for (const auto& item : theirs) {
        if (std::find(mine.begin(), mine.end(), item) != mine.end()) {
          dropped = true;
          continue;
        }
        kept += (kept.empty() ? "" : " ") + item;
      }
      if (dropped) changes[name] = kept.empty() ? std::nullopt : std::optional<std::string>(kept);
    } else if (now == ours) {
      changes[name] = std::nullopt;
    }
  }
  return changes;
}

std::vector<std::string> SessionEnvironment::Withdraw(const std::map<std::string, std::string>& product) {
  std::vector<std::string> reached;
  if (product.empty()) return reached;
  // The systemd user manager: what it holds now, then the changes.
  if (auto systemctl = SystemProgram("systemctl")) {
    auto shown = RunCommand(*systemctl, {"--user", "show-environment"});
    if (shown && shown->first == 0) {
      std::vector<std::string> unset{"--user", "unset-environment"}, set{"--user", "set-environment"};
      for (const auto& [name, value] : Withdrawal(ParseLines(shown->second), product))
        (value ? set : unset).push_back(value ? name + "=" + *value : name);
      bool ok = true;
      for (const auto* args : {&unset, &set}) {
        if (args->size() <= 2) continue;
        auto done = RunCommand(*systemctl, *args);
        ok = ok && done && done->first == 0;
      }
      if (ok) reached.emplace_back("systemd");
      if (!ok) Notice("uninstall: the systemd user manager kept the product's environment");
    }
  }
  // Each session bus: it cannot unset, so the product's variables become empty there.
  // What it hands out is asked of the bus itself; where that cannot be found out, its
  // daemon's environment at start stands for it (later updates unknown).
  if (auto update = SystemProgram("dbus-update-activation-environment")) {
    bool all = true, any = false;
    for (const auto& [address, daemon] : SessionBuses()) {
      any = true;
      auto current = BusActivationEnvironment(address, daemon);
      const bool asked = current.has_value();
      if (!asked) {
        Notice(("uninstall: what the session bus at " + address +
                " hands out could not be asked; its start environment stands for it")
                   .c_str());
        if (auto text = ReadBoundedFile("/proc/" + std::to_string(daemon) + "/environ"))
          current = ParseEnviron(std::move(*text));
      }
      std::vector<std::string> args;
      for (const auto& [name, value] : Withdrawal(current, product, !asked)) args.push_back(name + "=" + value.value_or(""));
      if (args.empty()) continue;
      auto done = RunCommand(*update, args, {{"DBUS_SESSION_BUS_ADDRESS", address}});
      // A bus that ended meanwhile holds nothing any more.
      if ((!done || done->first != 0) && BusDaemonOf(address) == daemon) {
        all = false;
        Notice(("uninstall: the session bus at " + address + " kept the product's environment").c_str());
      }
    }
    if (any && all) reached.emplace_back("dbus");
  }
  return reached;
}

}  // namespace kv

#include "KvUi/settings/SessionEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/DesktopUser.h"
#include "platform/Notice.h"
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
std::optional<std::pair<int, std::string>> RunCommand(const fs::path& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ProcessStart start;
  start.program = program;
  start.args = args;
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

// The session bus daemon's own environment, which it hands to what it starts: its
// process is the peer of the bus's socket (only a bus at a path, of this user).
std::optional<std::map<std::string, std::string>> BusDaemonEnvironment() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return std::nullopt;
  std::string_view a = address;
  constexpr std::string_view kPath = "unix:path=";
  if (!a.starts_with(kPath)) return std::nullopt;
  std::string path(a.substr(kPath.size()));
  if (const size_t comma = path.find(','); comma != std::string::npos) path.resize(comma);
  sockaddr_un sun{};
  if (path.empty() || path.size() >= sizeof sun.sun_path) return std::nullopt;
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
  ::close(fd);
  if (!ok || peer.pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(peer.pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string environ(kMaxOutputBytes, '\0');
  in.read(environ.data(), static_cast<std::streamsize>(environ.size()));
  environ.resize(static_cast<size_t>(in.gcount()));
  for (char& c : environ)
    if (c == '\0') c = '\n';
  return ParseLines(environ);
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
  // The bus daemon: it cannot unset, so the product's variables become empty there.
  if (auto update = SystemProgram("dbus-update-activation-environment"); update && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::vector<std::string> args;
    for (const auto& [name, value] : Withdrawal(BusDaemonEnvironment(), product, true)) args.push_back(name + "=" + value.value_or(""));
    if (args.empty()) {
      reached.emplace_back("dbus");
    } else if (auto done = RunCommand(*update, args); done && done->first == 0) {
      reached.emplace_back("dbus");
    } else {
      Notice("uninstall: the session bus kept the product's environment");
    }
  }
  return reached;
}

}  // namespace kv

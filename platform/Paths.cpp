#include "platform/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path Home() {
  std::string h = Env("HOME");
  return h.empty() ? fs::path("/tmp") : fs::path(h);
}

fs::path Ensure(const fs::path& p, mode_t mode = 0755) {
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    fs::create_directories(p, ec);
    ::chmod(p.c_str(), mode);
  }
  return p;
}

bool WritableDir(const fs::path& p) {
  return ::access(p.c_str(), W_OK | X_OK) == 0;
}

fs::path XdgFolder(const char* var, const char* fallback) {
  std::string v = Env(var);
  fs::path base = !v.empty() && v[0] == '/' ? fs::path(v) : Home() / fallback;
  return base / ProductId();
}

}  // namespace

const char* ProductId() { return "tolvenmarkgate_accel"; }

std::string RootOverride() { return Env("KV_ROOT"); }

fs::path DataFolder() {
  std::string root = RootOverride();
  if (!root.empty()) return Ensure(fs::path(root) / "data");
  return Ensure(XdgFolder("XDG_DATA_HOME", ".local/share"));
}

std::optional<fs::path> FindDataFolder() {
  std::string root = RootOverride();
  fs::path p = !root.empty() ? fs::path(root) / "data" : XdgFolder("XDG_DATA_HOME", ".local/share");
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

fs::path MachineStateFolder() {
  std::string root = RootOverride();
  if (!root.empty()) return Ensure(fs::path(root) / "machine");
  fs::path shared = fs::path("/var/lib") / ProductId();
  if (WritableDir(shared)) return shared;
  return Ensure(XdgFolder("XDG_STATE_HOME", ".local/state") / "machine");
}

fs::path UserStateFolder() {
  std::string root = RootOverride();
  if (!root.empty()) return Ensure(fs::path(root) / "user");
  return Ensure(XdgFolder("XDG_STATE_HOME", ".local/state") / "user");
}

fs::path RuntimeFolder(bool machine_wide) {
  std::string root = RootOverride();
  if (!root.empty()) {
    return Ensure(fs::path(root) / "run" / (machine_wide ? "global" : "user"),
                  machine_wide ? 01777 : 0700);
  }
  if (machine_wide) {
    fs::path shared = fs::path("/run") / ProductId();
    if (WritableDir(shared)) return shared;
  }
  std::string xdg = Env("XDG_RUNTIME_DIR");
  fs::path base = !xdg.empty() && WritableDir(xdg)
                      ? fs::path(xdg) / ProductId()
                      : fs::path("/tmp") / (std::string(ProductId()) + "-" + std::to_string(::getuid()));
  Ensure(base, 0700);
  return machine_wide ? Ensure(base / "global", 0700) : base;
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path ProgramFolder() { return ProgramPath().parent_path(); }

fs::path InstallFolder() {
  fs::path f = ProgramFolder();
  return f.filename() == "bin" ? f.parent_path() : f;
}

fs::path ResolveProductPath(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (!s.empty() && s[0] == '/') return fs::path(s);
  return DataFolder() / s;
}

Result<fs::path> SafeJoin(const fs::path& folder, std::string_view name) {
  const auto refuse = std::make_error_code(std::errc::invalid_argument);
  if (name.empty() || name.find('\0') != std::string_view::npos) return refuse;
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s[0] == '/') return refuse;
  if (s.size() >= 2 && s[1] == ':') return refuse;  // drive form
  fs::path rel(s);
  fs::path out = folder;
  for (const auto& part : rel) {
    std::string p = part.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") return refuse;
    out /= part;
  }
  if (out == folder) return refuse;
  return out;
}

bool IsBareFileName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  return SafeJoin("/", name).ok();
}

std::error_code WriteFileAtomically(const fs::path& file, std::string_view bytes) {
  std::string templ = file.string() + ".tmpXXXXXX";
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return LastErrno();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) {
      auto ec = LastErrno();
      ::close(fd);
      ::unlink(templ.c_str());
      return ec;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto ec = LastErrno();
    ::unlink(templ.c_str());
    return ec;
  }
  if (::rename(templ.c_str(), file.c_str()) != 0) {
    auto ec = LastErrno();
    ::unlink(templ.c_str());
    return ec;
  }
  return {};
}

}  // namespace kv

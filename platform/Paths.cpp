/*
 * Works out where the product keeps data, state and runtime folders: below $KV_ROOT when it is
 * set, else by XDG variables and fixed system places. Per-user places go through EnsurePrivate or
 * CheckPrivateFolder, so an existing folder with group or other rights is narrowed or refused.
 * Machine-wide places count only when RootFolder finds them root-owned; else private folders of
 * the caller are used instead. UseRuntimeFolderOfUser sets g_runtime_user, which points the
 * caller's per-user runtime lookups at another account's folder, which is then only checked, never
 * made.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kv {
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to the empty string both give an empty string, so callers treat
// them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path Home() {
  std::string h = Env("HOME");
  return h.empty() ? fs::path("/tmp") : fs::path(h);
}

// Creates a folder (and its parents) when missing. A per-user folder is made 0700; one
// of ours found looser (made by an older version) is narrowed.
fs::path EnsurePrivate(const fs::path& p) {
  // Errors of create_directories and mkdir are ignored here: the lstat check below only narrows a
  // folder the effective user owns, and the path is returned whatever happened.
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  ::mkdir(p.c_str(), 0700);
  struct stat st {};
  // lstat keeps a link from being followed; the chmod keeps owner and special bits, so 0755
  // becomes 0700 and 02775 becomes 02700.
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
    ::chmod(p.c_str(), st.st_mode & 07700);
  return p;
}

bool WritableDir(const fs::path& p) {
  return ::access(p.c_str(), W_OK | X_OK) == 0;
}

fs::path XdgFolder(const char* var, const char* fallback) {
  std::string v = Env(var);
  // A relative or empty value is ignored: with XDG_DATA_HOME unset the data folder is
  // $HOME/.local/share/<product id>.
  fs::path base = !v.empty() && v[0] == '/' ? fs::path(v) : Home() / fallback;
  return base / ProductId();
}

std::error_code Denied() { return std::make_error_code(std::errc::permission_denied); }

// A real folder owned by root and not writable by others (group-writable only when
// the group may write, sticky when everyone may).
bool RootFolder(const fs::path& p, bool group_writable_ok) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  if ((st.st_mode & S_IWGRP) && !group_writable_ok) return false;
  // World-writable passes only with the sticky bit: mode 01777 passes, 0777 fails.
  return !(st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX);
}

fs::path MachinePlace() {
  std::string root = RootOverride();
  return !root.empty() ? fs::path(root) / "machine" : fs::path("/var/lib") / ProductId();
}

// The user whose runtime folder this process uses in place of its own (-1: none).
std::atomic<long long> g_runtime_user{-1};

// A folder that belongs to the user and nobody else may write.
bool OwnFolder(const fs::path& p, uid_t uid, bool private_only) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  // A session folder must have no group or other rights at all (077); a home may be readable by
  // others but not writable (022), so 0755 passes as a home but not as a session folder.
  return (st.st_mode & (private_only ? 077 : 022)) == 0;
}

// The home folder of an account: $HOME for the caller itself, else the account database
// (also for a process acting for that user, whose $HOME is still its own).
fs::path HomeOf(uid_t uid) {
  // $HOME is used only for the effective user with no redirection in place, and only when
  // absolute.
  if (uid == ::geteuid() && g_runtime_user.load() < 0) {
    std::string h = Env("HOME");
    if (!h.empty() && h[0] == '/') return h;
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // Any lookup failure gives an empty path, which RuntimeFolderPathOf treats as having no home.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return {};
  return fs::path(pw.pw_dir);
}

// The per-user runtime folder of a user, without $XDG_RUNTIME_DIR (see Paths.h).
fs::path RuntimeFolderPathOf(uid_t uid) {
  std::string root = RootOverride();
  if (!root.empty()) return fs::path(root) / "run" / "user";
  // Tried in order, for uid 1000: /run/user/1000/<id>, then <home>/.cache/<id>/run, then
  // ${TMPDIR:-/tmp}/<id>-1000; a non-absolute TMPDIR counts as unset. With $KV_ROOT every uid
  // shares $KV_ROOT/run/user.
  fs::path session = fs::path("/run/user") / std::to_string(uid);
  if (OwnFolder(session, uid, true)) return session / ProductId();
  const fs::path home = HomeOf(uid);
  if (!home.empty() && OwnFolder(home, uid, false)) return home / ".cache" / ProductId() / "run";
  std::string tmp = Env("TMPDIR");
  fs::path base = !tmp.empty() && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  return base / (std::string(ProductId()) + "-" + std::to_string(uid));
}

// The caller's per-user runtime folder, whether or not it can be used.
fs::path UserRuntimePlace() {
  const long long other = g_runtime_user.load();
  if (other >= 0) return RuntimeFolderPathOf(static_cast<uid_t>(other));
  std::string xdg = Env("XDG_RUNTIME_DIR");
  // $XDG_RUNTIME_DIR wins only without $KV_ROOT, when absolute and when access finds it writable
  // and searchable; else the per-uid search decides.
  if (RootOverride().empty() && !xdg.empty() && xdg[0] == '/' && WritableDir(xdg)) return fs::path(xdg) / ProductId();
  return RuntimeFolderPathOf(::geteuid());
}

// The private per-user runtime folder, made when missing and checked.
Result<fs::path> UserRuntimeFolder() {
  const long long other = g_runtime_user.load();
  if (other >= 0) return RuntimeFolderOfUser(static_cast<uid_t>(other));
  std::string root = RootOverride();
  if (!root.empty()) {
    fs::path run = fs::path(root) / "run";
    std::error_code ec;
    fs::create_directories(fs::path(root), ec);
    // mkdir's mode is cut by the umask, so the chmod sets 0755 again; it runs only when this call
    // made the folder.
    if (::mkdir(run.c_str(), 0755) == 0) ::chmod(run.c_str(), 0755);  // others reach run/global
  }
  const fs::path folder = UserRuntimePlace();
  // Below a home, the folders on the way are the user's own, made private.
  if (folder.parent_path().filename() == ProductId() && folder.parent_path().parent_path().filename() == ".cache") {
    ::mkdir(folder.parent_path().parent_path().c_str(), 0700);
    ::mkdir(folder.parent_path().c_str(), 0700);
  }
  // An existing folder is accepted here and judged by CheckPrivateFolder, which refuses links,
  // other owners and any group or other bits.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return LastErrno();
  if (auto ec = CheckPrivateFolder(folder)) return ec;
  return folder;
}

// The machine-wide runtime folder, whether or not root made it.
fs::path SharedRuntimePlace() {
  std::string root = RootOverride();
  return !root.empty() ? fs::path(root) / "run" / "global" : fs::path("/run") / ProductId();
}

// A private folder below the per-user runtime folder, made when missing.
Result<fs::path> PrivateSubFolder(const char* name) {
  auto user = UserRuntimeFolder();
  if (!user) return user.error();
  fs::path own = *user / name;
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return LastErrno();
  if (auto ec = CheckPrivateFolder(own)) return ec;
  return own;
}

}  // namespace

const char* ProductId() { return "tolvenmarkgate_accel"; }

std::string RootOverride() { return Env("KV_ROOT"); }

fs::path DataFolder() {
  std::string root = RootOverride();
  if (!root.empty()) return EnsurePrivate(fs::path(root) / "data");
  return EnsurePrivate(XdgFolder("XDG_DATA_HOME", ".local/share"));
}

bool MachineWideInstalled() {
  fs::path m = MachinePlace();
  // The top folder must not be group-writable; its product subfolder may be.
  return RootFolder(m, false) && RootFolder(m / "product", true);
}

std::optional<fs::path> FindDataFolder() {
  std::string root = RootOverride();
  fs::path p = !root.empty() ? fs::path(root) / "data" : XdgFolder("XDG_DATA_HOME", ".local/share");
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

fs::path MachineStateFolder() {
  // An installed folder is returned as it is, without EnsurePrivate, since root owns it.
  if (MachineWideInstalled()) return MachinePlace();
  std::string root = RootOverride();
  if (!root.empty()) return EnsurePrivate(fs::path(root) / "machine");
  return EnsurePrivate(XdgFolder("XDG_STATE_HOME", ".local/state") / "machine");
}

fs::path ProductStateFolder() {
  if (MachineWideInstalled()) return MachinePlace() / "product";
  return MachineStateFolder();
}

fs::path UserStateFolderPlace() {
  std::string root = RootOverride();
  if (!root.empty()) return fs::path(root) / "user";
  return XdgFolder("XDG_STATE_HOME", ".local/state") / "user";
}

fs::path UserStateFolder() { return EnsurePrivate(UserStateFolderPlace()); }

std::error_code CheckPrivateFolder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return LastErrno();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) return Denied();
  return {};
}

Result<fs::path> RuntimeFolderOfUser(uid_t uid) {
  fs::path folder = RuntimeFolderPathOf(uid);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return LastErrno();
  // Unlike CheckPrivateFolder, the owner compared is uid, not the effective user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077)) return Denied();
  return folder;
}

std::error_code UseRuntimeFolderOfUser(std::optional<uid_t> uid, std::optional<uid_t>* previous) {
  // Only root may redirect to another uid; asking for the caller's own uid or nullopt needs no
  // rights.
  if (uid && *uid != ::geteuid() && ::geteuid() != 0) return std::make_error_code(std::errc::operation_not_permitted);
  // The caller's own uid is stored as -1, the same as nullopt, so lookups take the ordinary path
  // for it.
  const long long old = g_runtime_user.exchange(uid && *uid != ::geteuid() ? static_cast<long long>(*uid) : -1);
  if (previous) *previous = old >= 0 ? std::optional<uid_t>(static_cast<uid_t>(old)) : std::nullopt;
  return {};
}


Result<fs::path> CheckedRuntimeFolder(bool machine_wide) {
  if (!machine_wide) return UserRuntimeFolder();
  std::string root = RootOverride();
  fs::path shared = SharedRuntimePlace();
  if (RootFolder(shared, true)) return shared;
  if (!root.empty()) {
    // Not made by root: a private folder of the caller's own, like any per-user place.
    auto user = UserRuntimeFolder();  // makes $KV_ROOT/run
    if (!user) return user.error();
    // An existing shared folder that root does not own is accepted only if it passes the private
    // check for the caller.
    if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) return LastErrno();
    if (auto ec = CheckPrivateFolder(shared)) return ec;
    return shared;
  }
  // Without $KV_ROOT and without root's folder, objects go to <per-user runtime folder>/global.
  return PrivateSubFolder("global");
}

Result<GlobalObjectFolders> FindGlobalObjectFolders() {
  const fs::path shared = SharedRuntimePlace();
  // Without root's folder, root_objects stays empty and own is the caller's private folder; an
  // error there fails the whole call.
  if (!RootFolder(shared, true)) {
    auto own = CheckedRuntimeFolder(true);
    if (!own) return own.error();
    return GlobalObjectFolders{std::nullopt, *own, {}};
  }
  // Root creates straight into the machine-wide folder, which it also owns, so there is nothing
  // separate to look up.
  if (::geteuid() == 0) return GlobalObjectFolders{std::nullopt, shared, {}};
  auto own = PrivateSubFolder("global");
  // A failing own folder still returns root's folder, with own empty and own_error set.
  if (!own) return GlobalObjectFolders{shared, {}, own.error()};
  return GlobalObjectFolders{shared, *own, {}};
}

fs::path RuntimeFolder(bool machine_wide) {
  auto folder = CheckedRuntimeFolder(machine_wide);
  return folder ? *folder : fs::path();
}

fs::path RuntimeFolderPlace(bool machine_wide) {
  const fs::path user = UserRuntimePlace();
  if (!machine_wide) return user;
  const fs::path shared = SharedRuntimePlace();
  if (RootFolder(shared, true) || !RootOverride().empty()) return shared;
  return user / "global";
}

std::string RuntimeFolderProblem(bool machine_wide) {
  auto folder = CheckedRuntimeFolder(machine_wide);
  if (folder) return {};
  const fs::path place = RuntimeFolderPlace(machine_wide);
  const std::string what = "the runtime folder " + place.string();
  struct stat st {};
  if (folder.error() == std::errc::permission_denied && ::lstat(place.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return what + " is no folder: remove it and start again";
    if (st.st_uid != ::geteuid()) {
      return what + " belongs to another user (uid " + std::to_string(st.st_uid) +
             "): remove it (its owner or an administrator can) and start again";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return what + " is open to other users (mode " + mode + "): make it private (chmod 700 " + place.string() +
           ") and start again";
  }
  return what + " cannot be used: " + folder.error().message();
}

fs::path ProgramPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path ProgramFolder() { return ProgramPath().parent_path(); }

fs::path InstallFolder() {
  fs::path f = ProgramFolder();
  // /opt/x/bin/prog gives /opt/x; /opt/x/prog gives /opt/x as well.
  return f.filename() == "bin" ? f.parent_path() : f;
}

fs::path ResolveProductPath(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (!s.empty() && s[0] == '/') return fs::path(s);
  // "logs\cplog.txt" becomes <data folder>/logs/cplog.txt; DataFolder creates the data folder on
  // the way.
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
  // Any name whose second character is ':' is refused, such as "C:x".
  if (s.size() >= 2 && s[1] == ':') return refuse;  // drive form
  fs::path rel(s);
  fs::path out = folder;
  for (const auto& part : rel) {
    std::string p = part.string();
    // Empty parts (from a trailing "/") and "." add nothing, so "a\b/." gives folder/a/b.
    if (p.empty() || p == ".") continue;
    if (p == "..") return refuse;
    out /= part;
  }
  // A name made only of "." and separators, such as "./", would name the folder itself and is
  // refused.
  if (out == folder) return refuse;
  return out;
}

bool IsBareFileName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  // The separator and dot checks come first; SafeJoin against "/" then adds the NUL and drive-form
  // refusals.
  return SafeJoin("/", name).ok();
}

std::error_code WriteFileAtomically(const fs::path& file, std::string_view bytes) {
  mode_t mode = 0600;
  struct stat old {};
  // stat follows links, so the mode comes from the file a link points to; a missing or non-regular
  // file gets 0600.
  if (::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  std::string templ = file.string() + ".tmpXXXXXX";
  int fd = ::mkstemp(templ.data());
  if (fd < 0) return LastErrno();
  size_t done = 0;
  while (done < bytes.size()) {
    // Short writes are continued from where they stopped.
    ssize_t n = RetryOnEintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) {
      auto ec = LastErrno();
      ::close(fd);
      ::unlink(templ.c_str());
      return ec;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto ec = LastErrno();
    ::unlink(templ.c_str());
    return ec;
  }
  // rename replaces the old file in one step: readers see either the old contents or the new.
  if (::rename(templ.c_str(), file.c_str()) != 0) {
    auto ec = LastErrno();
    ::unlink(templ.c_str());
    return ec;
  }
  return {};
}

}  // namespace kv

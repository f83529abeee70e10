/*
 * Keeps two queues in WindowsFolder(): NT move pairs in a registry multi-string, and wininit.ini
 * sections. MoveAtBoot, AddWininitLines and RunDue each take ListLock on that folder and run
 * RunDueLocked before anything else, so entries of an earlier boot are carried out before new ones
 * are added. The pending-boot-id file records the boot in force when work was first queued.
 * CarryOut runs the NT pairs, then the "rename" lines, then the "DIRNUL" lines, checks every path
 * with IsProductPath again, and finally empties both lists.
 */
#include "common/NextBootOperations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>

#include "common/CIniFile.h"
#include "common/NoFollowPath.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// ReadSmallFile makes a single read of at most this many bytes.
constexpr size_t kMaxBootIdBytes = 128;

// Serialises the lists between the programs that read and change them.
class ListLock {
 public:
  explicit ListLock(const fs::path& folder) {
    const fs::path file = folder / ".lock";
    // Falls back to a read-only descriptor, which flock can still lock. If neither open works, the
    // caller goes on without a lock.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0) {
      // Retries when a signal interrupts the wait. The lock is released when the destructor closes
      // the descriptor.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ListLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  int fd_ = -1;
};

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  // For an all-blank string, the first erase empties it, and npos+1 wraps to 0, so the second
  // erase does nothing.
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

std::string ReadSmallFile(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. Any failure, an empty file or a read error
  // gives an empty string.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  char buf[kMaxBootIdBytes];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? Trim(std::string(buf, static_cast<size_t>(n))) : std::string();
}

// "key=value" with the blanks around both taken away; empty for a line without '='.
std::string Normalized(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  return Trim(line.substr(0, eq)) + "=" + Trim(line.substr(eq + 1));
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// --- The NT list ---

std::vector<std::pair<std::string, std::string>> ReadMoves() {
  std::vector<std::pair<std::string, std::string>> out;
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, NextBootOperations::kSessionManagerKey);
  if (!key.ok()) return out;
  auto value = key->GetValue(NextBootOperations::kPendingValue);
  if (!value.ok() || value->type != REG_MULTI_SZ) return out;
  // Pairs of NUL-terminated strings; an empty source ends the list.
  const std::string& d = value->data;
  size_t pos = 0;
  auto next = [&d, &pos]() -> std::optional<std::string> {
    if (pos >= d.size()) return std::nullopt;
    size_t end = d.find('\0', pos);
    if (end == std::string::npos) end = d.size();
    std::string s = d.substr(pos, end - pos);
    pos = end + 1;
    return s;
  };
  while (auto source = next()) {
    if (source->empty()) break;
    auto target = next();
    if (!target) break;
    out.emplace_back(std::move(*source), std::move(*target));
  }
  return out;
}

std::error_code WriteMoves(const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) {
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, NextBootOperations::kSessionManagerKey);
    // With no key there is nothing to delete, which counts as success, as does an absent value.
    if (!key.ok()) return {};
    auto ec = key->DeleteValue(NextBootOperations::kPendingValue);
    return ec == std::errc::no_such_file_or_directory ? std::error_code() : ec;
  }
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, NextBootOperations::kSessionManagerKey);
  if (!key.ok()) return key.error();
  std::string data;
  for (const auto& [source, target] : moves) {
    data += source;
    data += '\0';
    data += target;
    data += '\0';
  }
  // Closes the multi-string. The pair ("/a", "") becomes "/a\0\0\0", and ReadMoves reads it as one
  // deletion and then stops at the empty source.
  data += '\0';
  return key->SetValue(NextBootOperations::kPendingValue, REG_MULTI_SZ, data);
}

bool HasPending(const fs::path& folder) {
  std::error_code ec;
  // symlink_status notices a wininit.ini that is a link without following it.
  return !ReadMoves().empty() || fs::exists(fs::symlink_status(folder / NextBootOperations::kWininitName, ec));
}

// --- The product's own paths ---

std::vector<fs::path> ProductFolders() {
  std::vector<fs::path> folders;
  for (const fs::path& f : {ProgramFolder(), InstallFolder(), DataFolder()}) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(f, ec);
    // A folder that cannot be resolved or is not absolute is left out.
    if (!ec && real.is_absolute()) folders.push_back(real);
  }
  return folders;
}

// "rename" lines are "target=source" ("NUL=source" deletes), "DIRNUL" lines "name=folder"
// or "folder=1": the paths a line acts on.
std::vector<std::string> LinePaths(std::string_view section, const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  const std::string key = Trim(line.substr(0, eq));
  const std::string value = Trim(line.substr(eq + 1));
  // A DIRNUL value starting with '/' is the folder ("name=/opt/x"); otherwise the key is
  // ("/opt/x=1").
  if (EqualNoCase(section, "DIRNUL")) return {!value.empty() && value.front() == '/' ? value : key};
  if (EqualNoCase(key, "NUL")) return {value};
  return {key, value};
}

// --- Carrying out ---

bool DeletePath(const fs::path& path) {
  // A folder goes only when it is empty, as at boot.
  const std::error_code ec = RemoveNoFollow(path);
  // A path that is already gone counts as done.
  return !ec || ec == std::errc::no_such_file_or_directory;
}

bool MovePath(const fs::path& source, const fs::path& target, bool replace) {
  return !RenameNoFollow(source, target, replace);
}

bool RemoveFolderTree(const fs::path& folder) {
  const std::error_code ec = RemoveTreeNoFollow(folder);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

void Count(NextBootOperations::Report& r, bool ok) { ok ? ++r.done : ++r.failed; }

// Runs `op` when every path is the product's own; counts the refusal otherwise.
template <typename Op>
void Checked(NextBootOperations::Report& r, std::initializer_list<std::string> paths, Op op) {
  for (const std::string& p : paths) {
    // One foreign path refuses the whole operation, counted once, and op is not run.
    if (!NextBootOperations::IsProductPath(p)) {
      ++r.refused;
      std::fprintf(stderr, "next boot: refused an operation on %s: not a file of the product\n", p.c_str());
      return;
    }
  }
  Count(r, op());
}

void CarryOut(const fs::path& folder, NextBootOperations::Report& report) {
  for (const auto& move : ReadMoves()) {
    const std::string& source = move.first;
    const std::string& target = move.second;
    if (target.empty()) {
      Checked(report, {source}, [&] { return DeletePath(source); });
    } else {
      // The '!' is stripped before the target is checked and moved.
      const bool replace = target.front() == '!';
      const std::string to = replace ? target.substr(1) : target;
      Checked(report, {source, to}, [&] { return MovePath(source, to, replace); });
    }
  }
  const fs::path wininit = folder / NextBootOperations::kWininitName;
  CIniFile ini(wininit);
  for (const std::string& line : ini.GetSectionLines("rename")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string target = Trim(line.substr(0, eq));
    const std::string source = Trim(line.substr(eq + 1));
    // "rename" lines always replace an existing target.
    if (EqualNoCase(target, "NUL"))
      Checked(report, {source}, [&] { return DeletePath(source); });
    else
      Checked(report, {source, target}, [&] { return MovePath(source, target, true); });
  }
  for (const std::string& line : ini.GetSectionLines("DIRNUL")) {
    const auto paths = LinePaths("DIRNUL", line);
    if (paths.empty()) continue;
    const std::string& folder_path = paths.front();
    // DIRNUL lines act on a single folder.
    Checked(report, {folder_path}, [&] { return RemoveFolderTree(folder_path); });
  }
  (void)WriteMoves({});
  std::error_code ec;
  fs::remove(wininit, ec);
}

// Carries out the lists when a boot came between; keeps the boot id of what is queued.
NextBootOperations::Report RunDueLocked(const fs::path& folder) {
  NextBootOperations::Report report;
  const std::string now = NextBootOperations::CurrentBootId();
  // Without a boot id nothing is carried out or recorded.
  if (now.empty()) return report;
  const fs::path id_file = folder / NextBootOperations::kBootIdFileName;
  std::error_code ec;
  if (!HasPending(folder)) {
    // No pending work, so a leftover id file is removed.
    fs::remove(id_file, ec);
    return report;
  }
  const std::string queued = ReadSmallFile(id_file);
  // Work is queued but no boot is recorded: record this boot, so the work runs after the next one.
  if (queued.empty()) {
    (void)WriteFileAtomically(id_file, now + "\n");
    return report;
  }
  // Still the boot in which the work was queued.
  if (queued == now) return report;
  report.ran = true;
  CarryOut(folder, report);
  fs::remove(id_file, ec);
  return report;
}

void MarkQueued(const fs::path& folder) {
  const fs::path id_file = folder / NextBootOperations::kBootIdFileName;
  // Only the boot of the first queued operation is kept. Later additions in the same boot leave
  // the file as it is.
  if (ReadSmallFile(id_file).empty()) {
    const std::string now = NextBootOperations::CurrentBootId();
    if (!now.empty()) (void)WriteFileAtomically(id_file, now + "\n");
  }
}

}  // namespace

fs::path NextBootOperations::RenameListFile() { return UserStateFolder() / "w.ini"; }

bool NextBootOperations::IsProductPath(const std::string& path) {
  // Only absolute paths without an embedded NUL are considered.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  auto parent = ParentFolder::Open(path);
  if (!parent) return false;
  const fs::path real = parent->RealPath();
  std::error_code ec;
  const fs::path list = fs::weakly_canonical(RenameListFile(), ec);
  // The rename list itself is allowed even outside the product folders.
  if (!ec && real == list) return true;
  for (const fs::path& folder : ProductFolders())
    if (IsSameOrBelow(real, folder)) return true;
  return false;
}

fs::path NextBootOperations::WindowsFolder() {
  const fs::path folder = MachineStateFolder() / "Windows";
  std::error_code ec;
  // The mode is set only when the folder is newly made.
  if (fs::create_directory(folder, ec)) ::chmod(folder.c_str(), 0755);
  return folder;
}

std::string NextBootOperations::CurrentBootId() {
  // The environment can stand in for the boot id only while RootOverride() is set.
  if (!RootOverride().empty()) {
    if (const char* injected = std::getenv(kBootIdVariable); injected && *injected) return injected;
  }
  return ReadSmallFile("/proc/sys/kernel/random/boot_id");
}

std::error_code NextBootOperations::MoveAtBoot(const std::string& source, const std::string& target, bool replace) {
  // An empty target is allowed (it deletes the source); an empty source is not.
  if (source.empty() || source.find('\0') != std::string::npos || target.find('\0') != std::string::npos)
    return std::make_error_code(std::errc::invalid_argument);
  if (!IsProductPath(source) || (!target.empty() && !IsProductPath(target)))
    return std::make_error_code(std::errc::operation_not_permitted);
  const fs::path folder = WindowsFolder();
  ListLock lock(folder);
  (void)RunDueLocked(folder);
  auto moves = ReadMoves();
  // For target "/opt/kv/a" with replace set, the stored form is "!/opt/kv/a". An empty target
  // never gets the '!'.
  const std::string stored = target.empty() || !replace ? target : "!" + target;
  const std::pair<std::string, std::string> move{source, stored};
  // The duplicate test compares the stored form, so the same pair with a different replace flag is
  // added as a separate entry.
  if (std::find(moves.begin(), moves.end(), move) != moves.end()) return {};
  moves.push_back(move);
  if (auto ec = WriteMoves(moves)) return ec;
  MarkQueued(folder);
  return {};
}

std::vector<std::pair<std::string, std::string>> NextBootOperations::PendingMoves() { return ReadMoves(); }

std::error_code NextBootOperations::AddWininitLines(std::string_view section, const std::vector<std::string>& lines) {
  const fs::path folder = WindowsFolder();
  ListLock lock(folder);
  (void)RunDueLocked(folder);
  CIniFile ini(folder / kWininitName);
  const std::string name(section);
  std::error_code refused;
  for (const std::string& raw : lines) {
    // Lines without '=' are skipped.
    const std::string line = Normalized(raw);
    if (line.empty()) continue;
    bool own = true;
    // Every path the line names must be the product's own.
    for (const std::string& path : LinePaths(section, line)) own = own && IsProductPath(path);
    if (!own) {
      // A refused line is skipped while the others are still added, and the call returns
      // operation_not_permitted at the end.
      refused = std::make_error_code(std::errc::operation_not_permitted);
      continue;
    }
    bool present = false;
    // Compared in normalised form, so extra blanks around '=' do not make a second copy.
    for (const auto& have : ini.GetSectionLines(section)) present = present || Normalized(have) == line;
    if (present) continue;
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // A write failure returns at once. Lines appended before it stay, and MarkQueued is not
    // reached.
    if (!ini.AppendString(name.c_str(), key.c_str(), value.c_str()))
      return std::make_error_code(std::errc::io_error);
  }
  MarkQueued(folder);
  return refused;
}

NextBootOperations::Report NextBootOperations::RunDue() {
  const fs::path folder = WindowsFolder();
  ListLock lock(folder);
  return RunDueLocked(folder);
}

}  // namespace kv

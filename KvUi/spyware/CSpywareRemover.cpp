/*
 * Removes chosen scan entries and brings them back. Registry values and keys are deleted,
 * autostart files and unit links are renamed into quarantine, crontab @reboot lines are commented
 * out, program folders are renamed beside themselves, processes are ended and providers
 * uninstalled. Remove runs these steps and adds each entry, with its time, to the removed list.
 * Entries whose status still needs work go to "retry.dat" for RetryPending. Restore reverses the
 * steps for chosen entries and keeps both copies where something was made since the removal. Purge
 * deletes what quarantine holds. Each entry's status word collects success, failure and refusal
 * bits, and protected places and the product's own files are refused.
 */
#include "KvUi/spyware/CSpywareRemover.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <fstream>
#include <iterator>

#include "Kvlsp/preload/WinsockCatalog.h"
#include "KvUi/settings/CModel.h"
#include "KvUi/settings/lsp/CLayeredProviderEntry.h"
#include "KvUi/settings/lsp/CNameSpaceList.h"
#include "KvUi/settings/lsp/CProtocolCatalog.h"
#include "KvUi/spyware/CCrontabPlace.h"
#include "KvUi/spyware/CRunKeyPlace.h"
#include "KvUi/spyware/CBrowserExtensionPlace.h"
#include "KvUi/spyware/ProtectedPaths.h"
#include "common/NoFollowPath.h"
#include "common/ProductLibraries.h"
#include "common/SplitString.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

namespace kv {

namespace fs = std::filesystem;

// An appended text log; a log that cannot be opened stays silent.
class CSpywareRemover::Log {
 public:
  // Opened in append mode, so every run adds to the same log.
  explicit Log(const fs::path& file) : file_(std::fopen(file.c_str(), "a")) {}
  ~Log() {
    if (file_) std::fclose(file_);
  }
  // Copying is deleted so the FILE is closed exactly once.
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Index 2 for the format because the implicit this is argument 1; the compiler then checks the
  // arguments against the format.
  __attribute__((format(printf, 2, 3))) void Printf(const char* format, ...) {
    if (!file_) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
  }

 private:
  std::FILE* file_;
};

namespace {

bool IsNotFound(std::error_code ec) {
  // Both ENOENT and ENOTDIR mean nothing is at the path. The rename steps then set neither a
  // success bit nor a failure bit.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

void SetHidden(const fs::path& path, bool hidden) {
  // Where the file system has no user attributes, the name alone marks it.
  if (hidden)
    (void)::lsetxattr(path.c_str(), CSpywareRemover::kHiddenAttribute, "1", 1, 0);
  else
    (void)::lremovexattr(path.c_str(), CSpywareRemover::kHiddenAttribute);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a dangling link count as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

bool IsUnitLink(const fs::path& path) {
  std::string parent = path.parent_path().filename().string();
  // The parent's name must end in ".wants" and be longer than that, so "default.target.wants"
  // counts and a folder named just ".wants" does not.
  return parent.size() > 6 && parent.compare(parent.size() - 6, 6, ".wants") == 0;
}

bool IsDesktopFile(const fs::path& path) { return path.extension() == ".desktop"; }

std::string ReadText(const fs::path& file, bool* ok) {
  std::ifstream in(file, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ReadLines(const fs::path& file, bool* ok) {
  std::vector<std::string> lines;
  std::string text = ReadText(file, ok);
  // Split at LF, and a trailing CR is removed from each line, so "a\r\nb" gives "a" and "b".
  SplitString(text, '\n', lines, false);
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return lines;
}

// The @reboot lines of a crontab commented out or back, by their command.
std::error_code EditCrontab(const fs::path& file, const std::string& command, bool comment) {
  bool ok = false;
  std::string text = ReadText(file, &ok);
  if (!ok) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::vector<std::string> lines;
  SplitString(text, '\n', lines, true);
  bool changed = false;
  const std::string marker = CSpywareRemover::kCronMarker;
  for (auto& line : lines) {
    // Lines already in the wanted state are left alone, so running this twice changes nothing the
    // second time.
    bool marked = line.rfind(marker, 0) == 0;
    std::string body = marked ? line.substr(marker.size()) : line;
    if (marked == comment) continue;
    auto commands = CCrontabPlace::RebootCommands(body);
    // Only lines whose @reboot part yields exactly one command, equal to the entry's, are changed.
    if (commands.size() != 1 || commands[0] != command) continue;
    line = comment ? marker + line : body;
    changed = true;
  }
  // No changed line reads as not found, which callers treat as nothing to do, and the file is not
  // rewritten.
  if (!changed) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return WriteFileAtomically(file, out);
}

std::string ErrorText(std::error_code ec) { return ec.message(); }

std::string RegistryErrorText(std::error_code ec) {
  char text[2048];
  // Registry errors are shown through their Win32 code, with the text limited to the 2048-byte
  // buffer.
  GetSystemErrorText(text, sizeof(text), RegistryErrorToWin32(ec));
  return text;
}

bool IsOwnFile(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = path.lexically_normal();
  std::string text = p.string();
  // Prefixes end in '/' so a sibling folder whose name merely begins with the same text does not
  // count.
  for (const fs::path& own : {InstallFolder(), kv::ProgramFolder()}) {
    std::string prefix = own.string();
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    if (text.rfind(prefix, 0) == 0) return true;
  }
  std::string name = p.filename().string();
  // The product's libraries are matched by file name alone, in any folder.
  for (const char* library : {kProviderLibraryFile, kPreloadLibraryFile, kSharedStartLibraryFile,
                              kSelfContainedStartLibraryFile}) {
    if (name == library) return true;
  }
  return false;
}

}  // namespace

CSpywareRemover::CSpywareRemover(fs::path folder) : folder_(std::move(folder)) {
  std::error_code ec;
  // Errors are ignored: a folder that cannot be made shows up later as failed renames into it.
  fs::create_directories(QuarantineFolder() / "Win_Startup", ec);
  SetHidden(QuarantineFolder(), true);
}

CSpywareRemover::~CSpywareRemover() = default;

fs::path CSpywareRemover::ListFile(bool spywareMode) const {
  return folder_ / (spywareMode ? "sp_removed.dat" : "removed.dat");
}

bool CSpywareRemover::IsProtectedPath(const fs::path& path) {
  return ProtectedPaths::Current().IsProtected(path) || IsOwnFile(path);
}

bool CSpywareRemover::IsProtectedProcess(ProcessId pid, const std::string& program) {
  // pid 1 and lower, and this process itself, are never ended.
  if (pid <= 1 || pid == CurrentProcessId()) return true;
  struct stat st {};
  std::string proc = "/proc/" + std::to_string(pid);
  // A process whose /proc entry cannot be read, or which belongs to another effective user, is
  // treated as protected.
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return true;
  // This process's ancestors.
  auto processes = ListProcesses();
  // Walks up from this process. A parent that is not listed gives 0 and ends the loop, and a
  // process that is its own parent breaks it.
  for (ProcessId p = CurrentProcessId(); p > 1;) {
    if (p == pid) return true;
    ProcessId parent = 0;
    for (const auto& e : processes)
      if (e.pid == p) parent = e.parent_pid;
    if (parent == p) break;
    p = parent;
  }
  // A program of a protected place (a system tool a listed path names) is never ended.
  return IsProtectedPath(program);
}

fs::path CSpywareRemover::QuarantinedShortcut(const CScanEntry& entry) const {
  fs::path link = entry.shortcutPath;
  // A unit link leaves its ".wants" folder for the shared quarantine folder. Its whole path, with
  // '/' as '!', becomes the name, so links from different folders do not collide.
  if (IsUnitLink(link)) {
    std::string flat = link.string();
    for (char& c : flat)
      if (c == '/') c = '!';
    return QuarantineFolder() / "Win_Startup" / (std::string(kRemovedPrefix) + flat);
  }
  // Other files stay in their folder under the prefixed name; a desktop file also gets the
  // quarantine suffix.
  std::string name = std::string(kRemovedPrefix) + link.filename().string();
  if (IsDesktopFile(link)) name += kQuarantineSuffix;
  return link.parent_path() / name;
}

fs::path CSpywareRemover::QuarantinedFolder(const fs::path& folder) {
  // A folder is quarantined as a prefixed sibling in the same parent.
  return folder.parent_path() / (std::string(kRemovedPrefix) + folder.filename().string());
}

fs::path CSpywareRemover::PatternFolder(const CScanEntry& entry) {
  if (entry.folderPattern.empty()) return {};
  std::string canonical = entry.CanonicalExecutable();
  std::string pattern = CanonicalPath(entry.folderPattern);
  auto at = canonical.find(pattern);
  if (at == std::string::npos) return {};
  std::string file = entry.ExecutableFile();
  // The canonical form only lowers ASCII and swaps separators, so it has the file's length and the
  // offset found in it holds in the file. With file "/opt/Bad/bin/x" and pattern "\bad\" found at
  // 4, end is 4+5-1=8, giving "/opt/Bad".
  if (file.size() != canonical.size()) return {};
  // Up to the end of the matched folder's name (the pattern ends with its separator).
  size_t end = at + pattern.size() - 1;
  return fs::path(file.substr(0, end));
}

std::error_code CSpywareRemover::RenamePath(const fs::path& from, const fs::path& to, bool replace) {
  std::error_code ec = RenameNoFollow(from, to, replace);
  // Only a cross-device failure falls through to the link fallback; every other result is returned
  // as it is.
  if (ec != std::errc::cross_device_link) return ec;
  // A unit link moved to another file system is made again there, through both opened
  // folders. An existing `to` stays (EEXIST).
  auto source = ParentFolder::Open(from);
  if (!source.ok()) return source.error();
  auto destination = ParentFolder::Open(to);
  if (!destination.ok()) return destination.error();
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(source->fd(), source->leaf().c_str(), target.data(), target.size());
  if (n < 0) return errno == EINVAL ? ec : LastErrno();  // not a link: the move across stays refused
  // A result that fills the whole buffer may be cut short, so it is refused instead of making a
  // wrong link.
  if (static_cast<size_t>(n) == target.size()) return std::make_error_code(std::errc::filename_too_long);
  target.resize(static_cast<size_t>(n));
  if (::symlinkat(target.c_str(), destination->fd(), destination->leaf().c_str()) != 0) return LastErrno();
  if (::unlinkat(source->fd(), source->leaf().c_str(), 0) != 0) {
    ec = LastErrno();
    (void)::unlinkat(destination->fd(), destination->leaf().c_str(), 0);
    return ec;
  }
  return {};
}

bool CSpywareRemover::IsFailed(const CScanEntry& e) {
  // Failed when any failure bit is set, or when a refusal came with no success at all.
  return (e.status & kFailures) || ((e.status & kRefused) && !(e.status & kSuccesses));
}

std::error_code CSpywareRemover::EndProcess(ProcessId pid) { return TerminateProcess(pid); }

std::error_code CSpywareRemover::RegistryStep(const CScanEntry& e, bool restore) {
  RegistryHive hive = e.machineWide ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
  // Types other than application and browser helper fall to the toolbar key. Callers pass only
  // types 0 to 2.
  const char* path = e.type == kEntryApplication     ? CRunKeyPlace::kRunKey
                     : e.type == kEntryBrowserHelper ? CBrowserExtensionPlace::kHelperObjectKey
                                                     : CBrowserExtensionPlace::kToolbarKey;
  // Restoring creates the key when it is missing, while removal only opens it, so a missing key
  // shows up as an error there.
  auto key = restore ? RegistryKey::Create(hive, path) : RegistryKey::Open(hive, path);
  if (!key) return key.error();
  // Helper objects are subkeys named registryName; Run and toolbar entries are string values of
  // that name.
  if (e.type == kEntryBrowserHelper) {
    if (restore) return key->CreateSubKey(e.registryName).error();
    return key->DeleteSubTree(e.registryName);
  }
  if (restore) return key->SetString(e.registryName, e.command, REG_SZ);
  return key->DeleteValue(e.registryName);
}

std::error_code CSpywareRemover::RemoveProvider(const CScanEntry& e, std::string& description) {
  CProtocolCatalog catalog;
  if (e.type == kEntryLayeredProvider) {
    if (int err = catalog.EnumProtocols(true)) return {err, std::generic_category()};
    for (const auto& record : catalog.Protocols()) {
      // Only layered entries (chain length 0) are compared, by the exact provider path, and the
      // first match is uninstalled.
      if (record.ProtocolChain.ChainLen != 0) continue;
      CLayeredProviderEntry entry(record);
      if (entry.GetProviderPath() != e.command) continue;
      description = kvcatalog::Narrow(record.szProtocol, WSAPROTOCOL_LEN + 1);
      int err = entry.Uninstall();
      return err ? std::error_code(err, std::generic_category()) : std::error_code();
    }
  } else {
    if (int err = catalog.EnumNameSpaces(true)) return {err, std::generic_category()};
    const CNameSpaceList& spaces = catalog.NameSpaces();
    for (size_t i = 0; i < spaces.Count(); ++i) {
      if (GetNameSpaceProviderPath(spaces[i].NSProviderId) != e.command) continue;
      description = spaces.Identifier(i);
      int err = UninstallNameSpace(spaces[i].NSProviderId);
      return err ? std::error_code(err, std::generic_category()) : std::error_code();
    }
  }
  // No matching provider reads as not found, which RemoveProviders does not log.
  return std::make_error_code(std::errc::no_such_file_or_directory);
}

void CSpywareRemover::SetFileAside(CScanEntry& e, Log& log) {
  fs::path file = e.ExecutableFile();
  // Only an absolute executable is set aside.
  if (file.empty() || file.is_relative()) return;
  if (IsProtectedPath(file)) {
    log.Printf("Refused to rename %s: a protected place\n", file.c_str());
    e.status |= kRefused;
    return;
  }
  // The file is renamed to its name with the set-aside suffix. replace lets it overwrite an older
  // set-aside copy.
  fs::path aside = file.string() + kSetAsideSuffix;
  SetHidden(file, false);
  std::error_code ec = RenamePath(file, aside, true);
  // Both bits are cleared first, so the status shows only this attempt. Not found leaves both
  // clear.
  e.status &= ~(kFileSetAside | kFileFailed);
  if (!ec) {
    e.status |= kFileSetAside;
    log.Printf("Renaming file: %s to %s succeeded\n", file.c_str(), aside.c_str());
  } else if (!IsNotFound(ec)) {
    e.status |= kFileFailed;
    log.Printf("Renaming file: %s to %s failed with error: %s\n", file.c_str(), aside.c_str(), ErrorText(ec).c_str());
  }
}

void CSpywareRemover::EndProcesses(CScanEntry& e, CProcessList& processes, Log& log) {
  // Only application entries have processes, matched by canonical path.
  if (e.type != kEntryApplication) return;
  std::string canonical = e.CanonicalExecutable();
  if (canonical.empty()) return;
  for (size_t i = 0; i < processes.Size();) {
    const auto& p = processes[i];
    if (p.canonical != canonical) {
      ++i;
      continue;
    }
    if (IsProtectedProcess(p.pid, p.path)) {
      log.Printf("Refused to terminate process %s (%d): a protected process\n", p.path.c_str(), p.pid);
      ++i;
      continue;
    }
    std::error_code ec = EndProcess(p.pid);
    // The bits are cleared before each attempt, so they show the last process tried: a failure and
    // then a success leaves only kProcessEnded.
    e.status &= ~(kProcessEnded | kProcessFailed);
    if (!ec) {
      e.status |= kProcessEnded;
      log.Printf("Process %s terminated successfully\n", p.path.c_str());
      // An ended process leaves the shared list, so later entries do not try it again. i stays,
      // because the next process has moved to this index.
      processes.RemoveAt(i);
    } else {
      e.status |= kProcessFailed;
      log.Printf("Attempt to terminate process %s failed with error: %s\n", p.path.c_str(), ErrorText(ec).c_str());
      ++i;
    }
  }
}

void CSpywareRemover::QuarantineFolder(CScanEntry& e, Log& log) {
  fs::path folder = PatternFolder(e);
  if (folder.empty()) return;
  if (IsProtectedPath(folder)) {
    log.Printf("Refused to move directory %s to quarantine: a protected place\n", folder.c_str());
    e.status |= kRefused;
    return;
  }
  // The hidden mark is cleared on the file and the folder before the move, so their quarantined
  // copies carry no stale mark.
  SetHidden(e.ExecutableFile(), false);
  SetHidden(folder, false);
  std::error_code ec = RenamePath(folder, QuarantinedFolder(folder), true);
  e.status &= ~(kFolderQuarantined | kFolderFailed);
  if (!ec) {
    e.status |= kFolderQuarantined;
    log.Printf("Directory %s moved to quarantine.\n", folder.c_str());
    SetHidden(QuarantinedFolder(folder), true);
    // The removal time is stamped only when something was actually moved.
    e.StampRemovalTime();
  } else if (!IsNotFound(ec)) {
    e.status |= kFolderFailed;
    log.Printf("Moving directory %s to quarantine failed with error: %s\n", folder.c_str(), ErrorText(ec).c_str());
  }
}

void CSpywareRemover::KeptBoth(const fs::path& place, const fs::path& kept, Log& log) {
  log.Printf("Not restored over %s, which was made since the removal: both are kept, the removed one as %s\n",
             place.c_str(), kept.c_str());
  // Notes are cleared at the start of each Restore and collect what the user should be told.
  notes_.push_back(place.string() + " was made since the removal and is kept; the removed one stays as " +
                   kept.string());
}

bool CSpywareRemover::RestoreFolder(const CScanEntry& e, Log& log) {
  fs::path folder = PatternFolder(e);
  // Nothing in quarantine means nothing to restore, which counts as done.
  if (folder.empty() || !Exists(QuarantinedFolder(folder))) return true;
  std::error_code ec = RenamePath(QuarantinedFolder(folder), folder, false);
  // Without replace, an existing folder at the place gives EEXIST or ENOTEMPTY. Both are kept, and
  // false keeps the entry in the list.
  if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) {
    KeptBoth(folder, QuarantinedFolder(folder), log);
    return false;
  }
  if (ec) {
    log.Printf("Restoring directory %s failed with error: %s\n", folder.c_str(), ErrorText(ec).c_str());
    return false;
  }
  SetHidden(folder, false);
  return true;
}

void CSpywareRemover::RemoveRegistry(CScanEntry& e, Log& log) {
  // Only named entries of types 0 to 2 have a registry part.
  if (e.registryName.empty() || e.type < kEntryApplication || e.type > kEntryToolbar) return;
  std::error_code ec = RegistryStep(e, false);
  e.status &= ~(kRegistryRemoved | kRegistryFailed);
  // A value or key that is already gone counts as removed.
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    e.status |= kRegistryRemoved;
    log.Printf("Registry operation for entry %s (%s) succeeded\n", e.registryName.c_str(), e.TypeName().c_str());
  } else {
    e.status |= kRegistryFailed;
    log.Printf("Registry operation for entry %s (%s) failed with error: %s\n", e.registryName.c_str(),
               e.TypeName().c_str(), RegistryErrorText(ec).c_str());
  }
}

void CSpywareRemover::QuarantineShortcut(CScanEntry& e, Log& log) {
  if (e.shortcutPath.empty()) return;
  fs::path shortcut = e.shortcutPath;
  // Providers named in a listing file are not taken out of that file; RemoveProviders skips them
  // too.
  if (e.type == kEntryLayeredProvider || e.type == kEntryNameSpace) {
    log.Printf("Entry %s listed in %s is left as it is\n", e.command.c_str(), shortcut.c_str());
    return;
  }
  std::error_code ec;
  fs::path quarantined;
  // Desktop files and unit links are renamed, and any other file is a crontab edited in place.
  if (IsDesktopFile(shortcut) || IsUnitLink(shortcut)) {
    quarantined = QuarantinedShortcut(e);
    SetHidden(shortcut, false);
    if (IsProtectedPath(shortcut)) {
      log.Printf("Refused to rename %s: a protected place\n", shortcut.c_str());
      e.status |= kRefused;
      return;
    }
    ec = RenamePath(shortcut, quarantined, true);
  } else if (IsProtectedPath(shortcut)) {
    log.Printf("Refused to change %s: a protected place\n", shortcut.c_str());
    e.status |= kRefused;
    return;
  } else {
    quarantined = shortcut;
    ec = EditCrontab(shortcut, e.command, true);
  }
  e.status &= ~(kShortcutQuarantined | kShortcutFailed);
  if (!ec) {
    e.status |= kShortcutQuarantined;
    // A crontab keeps its own path, so it is never marked hidden.
    if (quarantined != shortcut) SetHidden(quarantined, true);
    e.StampRemovalTime();
    log.Printf("Renaming file: %s to %s succeeded\n", shortcut.c_str(), quarantined.c_str());
  } else if (!IsNotFound(ec)) {
    e.status |= kShortcutFailed;
    log.Printf("Renaming file: %s to %s failed with error: %s\n", shortcut.c_str(), quarantined.c_str(),
               ErrorText(ec).c_str());
  }
}

bool CSpywareRemover::RestoreShortcut(const CScanEntry& e, Log& log) {
  if (e.shortcutPath.empty() || e.type == kEntryLayeredProvider || e.type == kEntryNameSpace) return true;
  fs::path shortcut = e.shortcutPath;
  std::error_code ec;
  if (IsDesktopFile(shortcut) || IsUnitLink(shortcut)) {
    // A quarantined copy that is no longer there counts as restored.
    if (!Exists(QuarantinedShortcut(e))) return true;
    ec = RenamePath(QuarantinedShortcut(e), shortcut, false);
    if (ec == std::errc::file_exists) {
      KeptBoth(shortcut, QuarantinedShortcut(e), log);
      return false;
    }
    if (!ec) SetHidden(shortcut, false);
  } else {
    ec = EditCrontab(shortcut, e.command, false);
    // No commented line to uncomment counts as done.
    if (IsNotFound(ec)) ec.clear();
  }
  if (ec) log.Printf("Restoring %s failed with error: %s\n", shortcut.c_str(), ErrorText(ec).c_str());
  return !ec;
}

bool CSpywareRemover::RestoreRegistry(const CScanEntry& e, Log& log) {
  if (e.registryName.empty() || e.type < kEntryApplication || e.type > kEntryToolbar) return true;
  if (e.type != kEntryBrowserHelper) {
    // A value of that name made since the removal stays.
    RegistryHive hive = e.machineWide ? RegistryHive::LocalMachine : RegistryHive::CurrentUser;
    auto key = RegistryKey::Open(hive, e.type == kEntryApplication ? CRunKeyPlace::kRunKey
                                                                   : CBrowserExtensionPlace::kToolbarKey);
    if (key) {
      auto now = key->GetString(e.registryName);
      // A value that holds the same command, or no value at all, is written. Only a different
      // command is kept and noted.
      if (now && *now != e.command) {
        log.Printf("Not restored over the value %s (%s), which was made since the removal\n", e.registryName.c_str(),
                   e.TypeName().c_str());
        notes_.push_back("The value " + e.registryName + " was made since the removal and is kept; the removed one was " +
                         e.command);
        return false;
      }
    }
  }
  // Helper objects skip the check above: their subkey is always created.
  if (std::error_code ec = RegistryStep(e, true)) {
    log.Printf("Registry operation for entry %s (%s) failed with error: %s\n", e.registryName.c_str(),
               e.TypeName().c_str(), RegistryErrorText(ec).c_str());
    return false;
  }
  return true;
}

bool CSpywareRemover::RestoreSetAside(const CScanEntry& e, Log& log) {
  // A file that a retry left set aside comes back too.
  fs::path file = e.ExecutableFile();
  // Nothing set aside counts as done.
  if (file.empty() || !file.is_absolute() || !Exists(file.string() + kSetAsideSuffix)) return true;
  std::error_code ec = RenamePath(file.string() + kSetAsideSuffix, file, false);
  if (ec == std::errc::file_exists) {
    KeptBoth(file, file.string() + kSetAsideSuffix, log);
    return false;
  }
  if (ec)
    log.Printf("Renaming file: %s%s to %s failed with error: %s\n", file.c_str(), kSetAsideSuffix, file.c_str(),
               ErrorText(ec).c_str());
  return !ec;
}

void CSpywareRemover::RemoveProviders(CScanEntryList& chosen, Log& log) {
  for (auto& e : chosen) {
    // Only provider entries not named in a listing file are uninstalled here.
    if ((e.type != kEntryLayeredProvider && e.type != kEntryNameSpace) || !e.shortcutPath.empty()) continue;
    if (IsOwnFile(e.command)) {
      log.Printf("Refused to remove provider %s: the product's own\n", e.command.c_str());
      e.status |= kRefused;
      continue;
    }
    std::string name;
    // Success and failure set no status bits, so providers never enter the retry list by their own
    // result.
    std::error_code ec = RemoveProvider(e, name);
    if (!ec)
      log.Printf("Provider %s (%s) removed\n", name.c_str(), e.command.c_str());
    else if (!IsNotFound(ec))
      log.Printf("Removing provider %s (%s) failed with error: %d\n", name.c_str(), e.command.c_str(), ec.value());
  }
}

bool CSpywareRemover::Remove(bool spywareMode, CScanEntryList& chosen, bool complete, bool fullRights) {
  Log log(folder_ / "removal.log");
  // The full steps need both flags; otherwise only registry and autostart files are handled.
  if (complete && fullRights) {
    CProcessList processes;
    processes.Build();
    // Every file is set aside before any process is ended, so no program path exists while the
    // processes go. Each file is renamed back right after its entry's processes.
    for (auto& e : chosen) SetFileAside(e, log);
    for (auto& e : chosen) {
      EndProcesses(e, processes, log);
      if (e.status & kFileSetAside) {
        fs::path file = e.ExecutableFile();
        fs::path aside = file.string() + kSetAsideSuffix;
        std::error_code ec = RenamePath(aside, file, false);
        // EEXIST means a new file took the path. The set-aside copy stays, and RestoreSetAside can
        // bring it back later.
        if (ec && ec != std::errc::file_exists)
          log.Printf("Renaming file: %s to %s failed with error: %s\n", aside.c_str(), file.c_str(),
                     ErrorText(ec).c_str());
      }
    }
    for (auto& e : chosen) QuarantineFolder(e, log);
    for (auto& e : chosen) {
      RemoveRegistry(e, log);
      QuarantineShortcut(e, log);
    }
    RemoveProviders(chosen, log);
    log.Printf("---- Summary ----\n");
    for (const auto& e : chosen) log.Printf("Entry: %s Status = %08X\n", e.ToLine().c_str(), e.status);
    for (auto& e : chosen) {
      if (!(e.status & kNeedsRetry)) continue;
      // The mark tells RetryPending to also retry the folder, process and file steps.
      e.status |= kInRetryList;
      retry_.Add(e);
    }
  } else {
    for (auto& e : chosen) {
      RemoveRegistry(e, log);
      QuarantineShortcut(e, log);
      // These entries get no mark, so a retry handles only their registry and autostart parts.
      if (fullRights && (e.status & kNeedsRetry)) retry_.Add(e);
    }
  }
  RewriteRemovedList(spywareMode, &chosen, nullptr, &log);
  WriteRetryList();
  // retry_ is not cleared here, so the result also counts entries from earlier calls on this
  // remover.
  return !retry_.Empty();
}

void CSpywareRemover::WriteRetryList() {
  fs::path file = folder_ / "retry.dat";
  // An empty list removes the file, so RetryPending finds nothing to do.
  if (retry_.Empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  std::string text;
  for (const auto& e : retry_) text += e.ToLine() + "\n";
  (void)WriteFileAtomically(file, text);
}

void CSpywareRemover::RewriteRemovedList(bool spywareMode, const CScanEntryList* added, const CScanEntryList* exactly,
                                         Log* log) {
  fs::path file = ListFile(spywareMode);
  std::string text;
  // With exactly, the file is replaced by those entries, and an empty list deletes it. Otherwise
  // added entries are appended to the kept old records.
  if (exactly) {
    if (exactly->Empty()) {
      std::error_code ec;
      fs::remove(file, ec);
      return;
    }
    for (const auto& e : *exactly) text += e.ToRecordLine() + "\n";
  } else {
    // Nothing added leaves the file untouched, so old records are dropped only when something is
    // added.
    if (!added || added->Empty()) return;
    bool ok = false;
    for (const auto& line : ReadLines(file, &ok)) {
      CScanEntry old;
      old.FromLine(line);
      // Lines containing "---->" are never dropped by age.
      if (line.find("---->") == std::string::npos && old.IsOlderThan(kKeepDays)) {
        // Dropped from the list: what it left in quarantine stays named in the log.
        if (log) {
          log->Printf("Entry dropped after %d days: %s\n", kKeepDays, line.c_str());
          if (fs::path folder = PatternFolder(old); !folder.empty() && (old.status & kFolderQuarantined))
            log->Printf("Quarantined directory left: %s\n", QuarantinedFolder(folder).c_str());
          if (!old.shortcutPath.empty() && (old.status & kShortcutQuarantined))
            log->Printf("Quarantined file left: %s\n", QuarantinedShortcut(old).c_str());
        }
        continue;
      }
      text += line + "\n";
    }
    for (const auto& e : *added) text += e.ToRecordLine() + "\n";
  }
  // The text goes to a ".new" file first and is renamed over the list, so a failed write leaves
  // the old list whole.
  fs::path fresh = file.string() + ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed flush returns before the rename; the ".new" file stays behind.
    if (!out.flush()) return;
  }
  ::chmod(fresh.c_str(), 0600);
  (void)RenamePath(fresh, file, true);
}

void CSpywareRemover::ReadRemovedList(bool spywareMode, CScanEntryList& list) const {
  bool ok = false;
  for (const auto& line : ReadLines(ListFile(spywareMode), &ok)) {
    // Lines containing "---->" are not entries and are skipped, as are entries past kKeepDays.
    if (line.find("---->") != std::string::npos) continue;
    CScanEntry e;
    e.FromLine(line);
    if (!e.IsOlderThan(kKeepDays)) list.Add(e);
  }
}

bool CSpywareRemover::HasRemovedList(bool spywareMode) const { return Exists(ListFile(spywareMode)); }

void CSpywareRemover::Restore(bool spywareMode, const CScanEntryList& chosen, const CScanEntryList& remaining) {
  Log log(folder_ / "restore.log");
  notes_.clear();
  // remaining are the entries the caller did not choose. They stay in the list as they were.
  CScanEntryList kept = remaining;
  for (const auto& e : chosen) {
    bool whole = RestoreRegistry(e, log);
    // Each step is called left of &&, so every step runs even after an earlier one failed.
    whole = RestoreShortcut(e, log) && whole;
    whole = RestoreFolder(e, log) && whole;
    whole = RestoreSetAside(e, log) && whole;
    // What stayed in quarantine can still be brought back later.
    if (!whole) kept.Add(e);
  }
  // An entry that came back whole is no longer listed. When nothing is kept, the list file is
  // deleted.
  RewriteRemovedList(spywareMode, nullptr, &kept, nullptr);
}

void CSpywareRemover::Purge(bool spywareMode) {
  CScanEntryList list;
  // Only entries within the keep period are purged; the list file is deleted before their
  // quarantine is.
  ReadRemovedList(spywareMode, list);
  std::error_code ec;
  fs::remove(ListFile(spywareMode), ec);
  Log log(folder_ / "removal.log");
  for (const auto& e : list) {
    if (!e.shortcutPath.empty() && e.type != kEntryLayeredProvider && e.type != kEntryNameSpace) {
      fs::path shortcut = e.shortcutPath;
      // Only renamed files are deleted. Crontab lines stay commented out.
      if (IsDesktopFile(shortcut) || IsUnitLink(shortcut)) (void)RemoveNoFollow(QuarantinedShortcut(e));
    }
    if (fs::path folder = PatternFolder(e); !folder.empty() && (e.status & kFolderQuarantined)) {
      fs::path quarantined = QuarantinedFolder(folder);
      // The quarantined folder is deleted only when it still exists and is not a protected place.
      if (Exists(quarantined) && !IsProtectedPath(quarantined)) {
        if (std::error_code removed = RemoveTreeNoFollow(quarantined))
          log.Printf("Deleting quarantined directory %s failed with error: %s\n", quarantined.c_str(),
                     ErrorText(removed).c_str());
        else
          log.Printf("Quarantined directory %s deleted\n", quarantined.c_str());
      }
    }
  }
}

void CSpywareRemover::RetryPending() {
  fs::path file = folder_ / "retry.dat";
  bool ok = false;
  auto lines = ReadLines(file, &ok);
  // Without a readable "retry.dat" nothing is retried.
  if (!ok) return;
  std::error_code ec;
  // The file is deleted before the retry; entries that fail again are not written back here.
  fs::remove(file, ec);
  Log log(folder_ / "removal.log");
  CProcessList processes;
  bool built = false;
  for (const auto& line : lines) {
    CScanEntry e;
    e.FromLine(line);
    RemoveRegistry(e, log);
    QuarantineShortcut(e, log);
    if (!(e.status & kInRetryList)) continue;
    QuarantineFolder(e, log);
    // The process list is built once, at the first marked entry, and shared by the rest.
    if (!built) {
      processes.Build();
      built = true;
    }
    EndProcesses(e, processes, log);
    // Unlike Remove, the file is set aside after the processes and not renamed back;
    // RestoreSetAside returns it on restore.
    SetFileAside(e, log);
  }
}

}  // namespace kv

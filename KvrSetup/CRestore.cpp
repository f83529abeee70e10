#include "KvrSetup/CRestore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "KvrSetup/ProductFiles.h"
#include "KvrSetup/SetupRoutines.h"
#include "platform/Notice.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The files (not folders) directly in `folder`.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) out.push_back(it->path().filename().string());
  }
  return out;
}

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Moves the named files (paths below both folders) from one folder to the other, one
// by one, making the subfolders a name needs (recorded in `made`, when given); a name
// that is not there is passed over. The folders themselves never move. The names that
// moved.
// - Backing up (`failure` given): a name whose place is taken stays where it is, which
//   is only logged (a "<folder>Old" that was there before may hold files that are
//   nobody's business but its owner's); any other failure stops the walk with its
//   reason in `failure`.
// - Putting back (`refused` given): each name that cannot move is recorded with the
//   reason, and the walk goes on.
// - Otherwise every failure is only logged.
std::vector<std::string> MoveNames(const std::string& from, const std::string& to,
                                   const std::vector<std::string>& names, bool only_missing,
                                   const SetupSession* session = nullptr, std::string* failure = nullptr,
                                   std::vector<std::string>* made = nullptr,
                                   std::vector<std::string>* refused = nullptr) {
  std::vector<std::string> moved;
  for (const auto& name : names) {
    const fs::path source = fs::path(from) / name, there = fs::path(to) / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    if (only_missing && fs::exists(fs::symlink_status(there, ec))) continue;
    std::error_code err;
    if (const fs::path sub = fs::path(name).parent_path(); !sub.empty()) {
      const fs::path folder = fs::path(to) / sub;
      if (!FolderExists(folder.string()) && !CreateFolderLevels(folder.string(), made))
        err = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    if (!err) err = MoveNoReplace(source, there, session);
    if (!err) {
      moved.push_back(name);
      continue;
    }
    if (failure && err != std::errc::file_exists) {
      *failure = "cannot move " + source.string() + " aside: " + err.message();
      break;
    }
    if (refused) refused->push_back(name + ": " + err.message());
    Notice(("setup: cannot move " + name + " to " + to + ": " + err.message()).c_str());
  }
  return moved;
}

}  // namespace

bool CRestore::Backup(const std::string& folder, bool keep_list) {
  OldFolder = folder;
  BackupFolder = folder;
  if (!keep_list) Names.clear();
  for (const auto& name : FilesIn(folder)) Names.push_back((fs::path(folder) / name).string());
  BackedUp = true;
  (void)RegisterProductFiles(session_, folder, Names, false);
  return true;
}

bool CRestore::Rollback() {
  if (BackedUp) Restored = true;
  if (Restored) (void)RegisterProductFiles(session_, OldFolder, Names, true);
  return Restored;
}

const std::vector<std::string>& CRestoreUp::List() const {
  static const std::vector<std::string> kNone;
  return FileList ? *FileList : kNone;
}

void CRestoreUp::DeleteListedFiles(const std::string& folder) const {
  if (ListedPaths.empty()) return DeleteProductFiles(folder, List());
  std::vector<std::string> all = ListedPaths;
  for (const char* name : {"cfg.cfg", "KvUi.GID"})
    if (auto found = FindMappedFile(folder, name)) all.push_back(found->filename().string());
  for (const auto& name : all) {
    std::error_code ec;
    const fs::path file = fs::path(folder) / name;
    if (!fs::is_directory(fs::symlink_status(file, ec))) fs::remove(file, ec);
  }
  ::rmdir(folder.c_str());
}

void CRestoreUp::RemoveEmptyBackup() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  made_.clear();
  ::rmdir(BackupFolder.c_str());
}

bool CRestoreUp::Backup(const std::string& folder, bool) {
  OldFolder = WithoutTrailingSlash(folder);
  BackupFolder = OldFolder + "Old";
  Names = FilesIn(OldFolder);
  // The files in subfolders that the copy will replace (the help pages) go aside too.
  for (const auto& listed : ListedPaths) {
    std::error_code ec;
    const bool in_subfolder = !fs::path(listed).parent_path().empty();
    const auto status = fs::symlink_status(fs::path(OldFolder) / listed, ec);
    if (in_subfolder && fs::exists(status) && !fs::is_directory(status) &&
        std::find(Names.begin(), Names.end(), listed) == Names.end())
      Names.push_back(listed);
  }
  // Even a removal that failed may have done part of its work: a rollback registers the
  // old copy again.
  Unregistered = true;
  if (!RegisterProductFiles(session_, OldFolder, Names, false)) {
    session_.Fail("the installed copy in " + OldFolder + " could not remove itself (see above)");
    return false;
  }
  if (FolderExists(BackupFolder)) DeleteListedFiles(BackupFolder);
  CreateFolderLevels(BackupFolder);
  if (!FolderExists(OldFolder)) return BackedUp;
  // Only what really moved counts as backed up; a file that cannot move (made
  // immutable, a read-only place) could not be replaced either: all goes back.
  std::string failure;
  std::vector<std::string> moved = MoveNames(OldFolder, BackupFolder, Names, false, &session_, &failure, &made_);
  if (!failure.empty()) {
    (void)MoveNames(BackupFolder, OldFolder, moved, false);
    RemoveEmptyBackup();
    session_.Fail(failure);
    return false;
  }
  Names = std::move(moved);
  BackedUp = true;
  return BackedUp;
}

bool CRestoreUp::Rollback() {
  NotRestored.clear();
  if (!BackedUp) {
    // The old copy stayed where it was: it only registers itself again.
    if (Unregistered) {
      Restored = true;
      (void)RegisterProductFiles(session_, OldFolder, Names, true);
    }
    Unregistered = false;
    return Restored;
  }
  if (FolderExists(OldFolder)) DeleteListedFiles(OldFolder);
  CreateFolderLevels(OldFolder);
  (void)MoveNames(BackupFolder, OldFolder, Names, false, &session_, nullptr, nullptr, &NotRestored);
  Restored = true;
  (void)RegisterProductFiles(session_, OldFolder, Names, true);
  // What could not go back stays in the backup, which then stays too.
  if (NotRestored.empty()) DeleteListedFiles(BackupFolder);
  RemoveEmptyBackup();
  return Restored;
}

void CRestoreUp::Commit() {
  if (BackedUp) {
    // The old folder's files that the new install does not bring go back; the listed
    // ones are deleted, and the folder when nothing else is left in it.
    (void)MoveNames(BackupFolder, OldFolder, Names, true);
    DeleteListedFiles(BackupFolder);
    for (const auto& name : Names) {
      std::error_code ec;
      const fs::path left = fs::path(BackupFolder) / name;
      if (fs::is_regular_file(fs::symlink_status(left, ec))) fs::remove(left, ec);
    }
    RemoveEmptyBackup();
  }
  Restored = false;
  BackedUp = false;
  Unregistered = false;
  Names.clear();
}

}  // namespace kv

#include "KvrSetup/CRestore.h"

#include <unistd.h>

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

// Moves the named files from one folder to the other, one by one; a name that is not
// there or whose place is taken stays where it is (the failure is only logged). The
// folders themselves never move: a "<folder>Old" that was there before may hold files
// that are nobody's business but its owner's.
// The names that moved.
std::vector<std::string> MoveNames(const std::string& from, const std::string& to,
                                   const std::vector<std::string>& names, bool only_missing) {
  std::vector<std::string> moved;
  for (const auto& name : names) {
    const fs::path source = fs::path(from) / name, there = fs::path(to) / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    if (only_missing && fs::exists(fs::symlink_status(there, ec))) continue;
    if (auto err = MoveNoReplace(source, there)) {
      Notice(("setup: cannot move " + name + " to " + to + ": " + err.message()).c_str());
    } else {
      moved.push_back(name);
    }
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

bool CRestoreUp::Backup(const std::string& folder, bool) {
  OldFolder = WithoutTrailingSlash(folder);
  BackupFolder = OldFolder + "Old";
  Names = FilesIn(OldFolder);
  if (!RegisterProductFiles(session_, OldFolder, Names, false)) return false;
  if (FolderExists(BackupFolder)) DeleteProductFiles(BackupFolder, List());
  CreateFolderLevels(BackupFolder);
  if (FolderExists(OldFolder)) {
    // Only what really moved counts as backed up.
    Names = MoveNames(OldFolder, BackupFolder, Names, false);
    BackedUp = true;
  }
  return BackedUp;
}

bool CRestoreUp::Rollback() {
  if (!BackedUp) return Restored;
  if (FolderExists(OldFolder)) DeleteProductFiles(OldFolder, List());
  CreateFolderLevels(OldFolder);
  (void)MoveNames(BackupFolder, OldFolder, Names, false);
  Restored = true;
  (void)RegisterProductFiles(session_, OldFolder, Names, true);
  DeleteProductFiles(BackupFolder, List());
  return Restored;
}

void CRestoreUp::Commit() {
  if (BackedUp) {
    // The old folder's files that the new install does not bring go back; the listed
    // ones are deleted, and the folder when nothing else is left in it.
    (void)MoveNames(BackupFolder, OldFolder, Names, true);
    DeleteProductFiles(BackupFolder, List());
    for (const auto& name : Names) {
      std::error_code ec;
      const fs::path left = fs::path(BackupFolder) / name;
      if (fs::is_regular_file(fs::symlink_status(left, ec))) fs::remove(left, ec);
    }
    ::rmdir(BackupFolder.c_str());
  }
  Restored = false;
  BackedUp = false;
  Names.clear();
}

}  // namespace kv

#include "KvrSetup/CRestore.h"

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

// Moves every entry of `from` that `to` lacks into `to`, folders by their contents.
void MoveBackMissing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) {
    const fs::path there = to / entry.filename();
    std::error_code st_ec;
    auto status = fs::symlink_status(there, st_ec);
    if (!fs::exists(status)) {
      if (auto err = MoveNoReplace(entry, there))
        Notice(("setup: cannot move back " + entry.string() + ": " + err.message()).c_str());
    } else if (fs::is_directory(status) && fs::is_directory(fs::symlink_status(entry, st_ec))) {
      MoveBackMissing(entry, there);
    }
  }
}

// The whole folder, else the names one by one; single failures are only logged.
void MoveFolderOrNames(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  if (!MoveNoReplace(from, to)) return;
  for (const auto& name : names) {
    if (auto err = MoveNoReplace(fs::path(from) / name, fs::path(to) / name))
      Notice(("setup: cannot move " + name + " to " + to + ": " + err.message()).c_str());
  }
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
    // The backup folder exists by now, so the whole-folder move does not replace it
    // and the files go one by one.
    MoveFolderOrNames(OldFolder, BackupFolder, Names);
    BackedUp = true;
  }
  return BackedUp;
}

bool CRestoreUp::Rollback() {
  if (!BackedUp) return Restored;
  if (FolderExists(OldFolder)) DeleteProductFiles(OldFolder, List());
  MoveFolderOrNames(BackupFolder, OldFolder, Names);
  Restored = true;
  (void)RegisterProductFiles(session_, OldFolder, Names, true);
  DeleteProductFiles(BackupFolder, List());
  return Restored;
}

void CRestoreUp::Commit() {
  if (BackedUp) {
    MoveBackMissing(BackupFolder, OldFolder);
    DeleteProductFiles(BackupFolder, List());
    // What is left is superseded by the new install.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(BackupFolder, ec))) fs::remove_all(BackupFolder, ec);
  }
  Restored = false;
  BackedUp = false;
  Names.clear();
}

}  // namespace kv

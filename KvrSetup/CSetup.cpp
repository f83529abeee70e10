#include "KvrSetup/CSetup.h"

#include <unistd.h>

#include <filesystem>

#include "KvrSetup/ProductFiles.h"
#include "KvrSetup/SetupRoutines.h"
#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"
#include "common/CIniFile.h"
#include "common/WindowsFileName.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Paths.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// A folder's path without a trailing '/', which paths below it are taken relative to.
fs::path FolderBase(const std::string& folder) {
  fs::path base(folder);
  return base.has_filename() || !base.has_parent_path() ? base : base.parent_path();
}

}  // namespace

CSetup::~CSetup() = default;

CSetupUp::CSetupUp(SetupSession& session, std::string upgraded)
    : CSetup(session), UpgradedFolder(std::move(upgraded)) {
  Restore = std::make_unique<CRestoreUp>(session);
}

bool CSetup::Run(const std::string& target, const std::string& source, const std::vector<std::string>& files,
                 SetupProgress* progress, const std::string& installed) {
  BroadcastUiShutdown(session_);
  TargetFolder = target;
  SourceFolder = source;
  FileList = &files;
  Progress = progress;
  if (Restore) {
    Restore->FileList = &files;
    // Every file the copy may replace, so that a failed run can put each one back.
    Restore->ListedPaths.clear();
    for (const auto& name : files)
      if (auto relative = RelativeDestination(name)) Restore->ListedPaths.push_back(relative->string());
  }
  bool ok = true;
  const bool backup_failed = Restore && !installed.empty() && !Restore->Backup(installed);
  if (backup_failed) ok = false;
  if (ok) {
    ok = Prepare();
    if (Progress) {
      Progress->SetText("Please wait...");
      Sleep(500);
    }
  }
  // The sources are checked before anything is copied or registered.
  if (ok) ok = CheckSources() && CopyAndRegister();
  if (!ok && Restore) {
    if (copying_started_) {
      // The new KvUi may have installed itself: it undoes that before the old copy returns.
      if (auto ui = FindMappedFile(TargetFolder, "KvUi.exe")) {
        SetupSession undo = session_;
        undo.InstalledFolder = TargetFolder;
        undo.RunningElsewhere = false;
        (void)RunOldUiForRemoval(undo, ui->string());
      }
      session_.OldUiRemoved = true;
      (void)RegisterProductFiles(session_, TargetFolder, files, false);
    }
    Restore->Rollback();
    session_.NotRestored = Restore->NotRestored;
    session_.BackupFolder = Restore->BackupFolder;
    // The folders the copy made for files the old copy did not have.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    made_.clear();
  }
  if (!ok && session_.AfterRollback) session_.AfterRollback();
  // Told once the old copy is back in place: an unattended run may end at the message.
  if (backup_failed && session_.Ui)
    session_.Ui->MessageBox(kMsgCannotBackup, SetupMessageText(kMsgCannotBackup), GetBrand().GetSetupName(),
                            kMbOk | kMbIconWarning);
  // A fresh install that failed takes back what it copied (its install job undid its
  // own part), so that "the previous state was restored" holds.
  if (!ok && !Restore && copying_started_) RemoveCopiedFiles();
  if (ok && Restore) Restore->Commit();
  FileList = nullptr;
  if (Restore) Restore->FileList = nullptr;
  if (Progress) Progress->Finish();
  Progress = nullptr;
  return ok;
}

bool CSetup::CopyAndRegister() {
  copying_started_ = true;
  if (!FolderExists(TargetFolder) && !CreateFolderLevels(TargetFolder, &made_)) {
    session_.Fail("cannot make the folder " + TargetFolder);
    return false;
  }
  CreateFolderLevels(TargetFolder + "/logs", &made_);
  if (!CopyProductFiles()) return false;
  if (session_.BeforeInstallJob) session_.BeforeInstallJob();
  if (RegisterProductFiles(session_, TargetFolder, *FileList, true)) return true;
  session_.Fail("the installation job of " + TargetFolder + " failed (see above)");
  return false;
}

bool CSetup::CheckSources() {
  for (const auto& name : *FileList) {
    if (!IsSafeListedName(name) || !FindMappedFile(SourceFolder, name)) {
      session_.Fail(name + " is missing from " + SourceFolder);
      return false;
    }
  }
  return true;
}

void CSetup::RemoveCopiedFiles() {
  for (const auto& file : copied_) {
    std::error_code ec;
    fs::remove(file, ec);
  }
  copied_.clear();
  // The folders it made, deepest first, each only when empty.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  made_.clear();
}

std::optional<fs::path> CSetup::RelativeDestination(const std::string& name) const {
  if (!IsSafeListedName(name)) return std::nullopt;
  const std::string subfolder = CIniFile(fs::path(SourceFolder) / "kelvarion.ini").GetString("setup", name, "");
  auto folder = SafeSubfolder(TargetFolder, subfolder);
  if (!folder) return std::nullopt;
  const fs::path destination = MappedPath(*folder, fs::path(MapWindowsFileName(name)).filename().string());
  return destination.lexically_relative(FolderBase(TargetFolder));
}

bool CSetup::CopyProductFiles() {
  if (Progress) Sleep(500);
  CIniFile ini(fs::path(SourceFolder) / "kelvarion.ini");
  for (const auto& name : *FileList) {
    if (!IsSafeListedName(name)) {
      session_.Fail("refused the listed name " + name);
      return false;
    }
    const std::string subfolder = ini.GetString("setup", name, "");
    auto folder = SafeSubfolder(TargetFolder, subfolder);
    if (!folder) {
      session_.Fail("refused the subfolder " + subfolder + " of " + name);
      return false;
    }
    if (!subfolder.empty() && !CreateFolderLevels(folder->string(), &made_)) {
      session_.Fail("cannot make the folder " + folder->string());
      return false;
    }
    auto source = FindMappedFile(SourceFolder, name);
    if (!source) continue;
    const fs::path destination = MappedPath(*folder, fs::path(MapWindowsFileName(name)).filename().string());
    // The file as it lands in the program folder ("help/tools.html", "libKvlsp.so").
    if (Progress) Progress->SetText("Copying file " + destination.lexically_relative(FolderBase(TargetFolder)).string());
    // A file in use is replaced all the same (the new one is renamed over it); one that
    // cannot be replaced fails the run, which takes everything back: nothing would ever
    // carry out a replacement left for the next start.
    if (std::error_code ec = CopyFileBeside(*source, destination, session_)) {
      session_.Fail("cannot replace " + destination.string() + ": " + ec.message());
      return false;
    }
    ++FilesCopied;
    copied_.push_back(destination);
    if (Progress) {
      Progress->Step();
      Sleep(500);
    }
  }
  return true;
}

}  // namespace kv

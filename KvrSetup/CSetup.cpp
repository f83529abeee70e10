#include "KvrSetup/CSetup.h"

#include <unistd.h>

#include <filesystem>

#include "KvrSetup/ProductFiles.h"
#include "KvrSetup/SetupRoutines.h"
#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"
#include "common/CIniFile.h"
#include "common/NextBootOperations.h"
#include "common/WindowsFileName.h"
#include "platform/Clock.h"
#include "platform/Notice.h"
#include "platform/Paths.h"

namespace kv {

namespace fs = std::filesystem;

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
  if (Restore) Restore->FileList = &files;
  bool ok = true;
  if (Restore && !installed.empty() && !Restore->Backup(installed)) {
    if (session_.Ui)
      session_.Ui->MessageBox(kMsgCannotBackup, SetupMessageText(kMsgCannotBackup), GetBrand().GetSetupName(),
                              kMbOk | kMbIconWarning);
    ok = false;
  }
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
  }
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
  if (!FolderExists(TargetFolder) && !CreateFolderLevels(TargetFolder, &made_)) return false;
  CreateFolderLevels(TargetFolder + "/logs", &made_);
  if (!CopyProductFiles()) return false;
  return RegisterProductFiles(session_, TargetFolder, *FileList, true);
}

bool CSetup::CheckSources() {
  for (const auto& name : *FileList) {
    if (!IsSafeListedName(name) || !FindMappedFile(SourceFolder, name)) {
      Notice(("setup: " + name + " is missing from " + SourceFolder).c_str());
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

std::string CSetup::SideFileFor(const std::string& destination) {
  // "KvUi" and "KvUi.exe" give "KvUi.tmp"; a second in-use file of that stem gets its own.
  fs::path dest(destination);
  std::string stem = dest.stem().string();
  if (stem.empty() || stem == ".") stem = dest.filename().string();
  std::string side = (dest.parent_path() / (stem + ".tmp")).string();
  for (int n = 2; side_files_.count(side) || side == destination; ++n)
    side = (dest.parent_path() / (stem + "." + std::to_string(n) + ".tmp")).string();
  side_files_.insert(side);
  return side;
}

bool CSetup::CopyProductFiles() {
  if (Progress) Sleep(500);
  CIniFile ini(fs::path(SourceFolder) / "kelvarion.ini");
  const fs::path rename_list = NextBootOperations::RenameListFile();
  for (const auto& name : *FileList) {
    if (!IsSafeListedName(name)) {
      Notice(("setup: refused the listed name " + name).c_str());
      return false;
    }
    const std::string subfolder = ini.GetString("setup", name, "");
    auto folder = SafeSubfolder(TargetFolder, subfolder);
    if (!folder) {
      Notice(("setup: refused the subfolder " + subfolder + " of " + name).c_str());
      return false;
    }
    if (!subfolder.empty() && !CreateFolderLevels(folder->string(), &made_)) return false;
    auto source = FindMappedFile(SourceFolder, name);
    if (!source) continue;
    const fs::path destination = MappedPath(*folder, fs::path(MapWindowsFileName(name)).filename().string());
    if (Progress) Progress->SetText("Copying file " + name);
    std::error_code ec = CopyFileBeside(*source, destination, session_);
    if (ec) {
      // In use: the copy waits beside it for KvUi's next start.
      const std::string side = SideFileFor(destination.string());
      std::error_code side_ec = CopyFileBeside(*source, side, session_);
      if (side_ec) {
        Notice(("setup: cannot copy " + name + " to " + destination.string() + ": " + ec.message() + "; " +
                side_ec.message())
                   .c_str());
        return false;
      }
      CIniFile list(rename_list);
      const std::string nul_line = "NUL=" + rename_list.string();
      bool listed = false;
      for (const auto& line : list.GetSectionLines("rename")) listed = listed || line == nul_line;
      copied_.push_back(side);
      if (!list.WriteString("rename", destination.c_str(), side.c_str()) ||
          (!listed && !list.AppendString("rename", "NUL", rename_list.c_str()))) {
        Notice(("setup: cannot write " + rename_list.string()).c_str());
        return false;
      }
    } else {
      ++FilesCopied;
      copied_.push_back(destination);
    }
    if (Progress) {
      Progress->Step();
      Sleep(500);
    }
  }
  return true;
}

}  // namespace kv

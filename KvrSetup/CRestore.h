#pragma once
// The reverse side of an installation. CRestore unregisters the program files of a
// folder in place and can register them again; CRestoreUp, owned by the upgrade,
// unregisters an installed copy and moves its files aside into "<folder>Old" (the
// files of the folder itself and every file the copy will replace in its subfolders,
// such as the help pages), puts them back after a failed upgrade, and deletes the
// backup after a successful one. Only the files it moved go back and forth: whatever
// else a "<folder>Old" held before stays there, and the folder goes only when it is
// empty. A file that cannot go back stays in the backup and is named in NotRestored.
#include <string>
#include <vector>

namespace kv {

struct SetupSession;

class CRestore {
 public:
  explicit CRestore(SetupSession& session) : session_(session) {}
  virtual ~CRestore() = default;
  virtual void Commit() {}
  // Unregisters the files of `folder` (the result does not depend on it); `keep_list`
  // adds to Names instead of starting afresh.
  virtual bool Backup(const std::string& folder, bool keep_list = false);
  virtual bool Rollback();

  std::vector<std::string> Names;  // full paths here; paths below the folder in CRestoreUp
  std::string OldFolder;
  std::string BackupFolder;
  const std::vector<std::string>* FileList = nullptr;  // setup's list, set by the strategy
  // Where the copy puts each listed file, below the folder (set by the strategy).
  std::vector<std::string> ListedPaths;
  // After a rollback: each file of the old copy that could not be put back, with the
  // reason ("help/tools.html: File exists"); it is still in BackupFolder.
  std::vector<std::string> NotRestored;
  bool BackedUp = false;
  bool Restored = false;
  // The old copy was run for its removal (CRestoreUp): a rollback registers it again.
  bool Unregistered = false;

 protected:
  SetupSession& session_;
};

class CRestoreUp : public CRestore {
 public:
  using CRestore::CRestore;
  // Moves back what the new install did not bring, deletes the rest of what was moved
  // and the listed files, then the backup folder when it is empty.
  void Commit() override;
  // False, with nothing moved (what had moved is back) and the reason in the session,
  // when the installed copy could not be unregistered or one of its files cannot move.
  bool Backup(const std::string& folder, bool keep_list = false) override;
  bool Rollback() override;

 private:
  const std::vector<std::string>& List() const;
  // Takes the listed files (and "cfg.cfg", "KvUi.GID") out of a folder.
  void DeleteListedFiles(const std::string& folder) const;
  // Removes the subfolders this backup made in BackupFolder (when empty), then the
  // backup folder itself when it is empty.
  void RemoveEmptyBackup();
  std::vector<std::string> made_;  // folders made in BackupFolder, in the order made
};

}  // namespace kv

#pragma once
// The reverse side of an installation. CRestore unregisters the program files of a
// folder in place and can register them again; CRestoreUp, owned by the upgrade,
// unregisters an installed copy and moves its files aside into "<folder>Old", puts
// them back after a failed upgrade, and deletes the backup after a successful one.
// Only the files it moved go back and forth: whatever else a "<folder>Old" held
// before stays there, and the folder goes only when it is empty.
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

  std::vector<std::string> Names;  // full paths here; file names in CRestoreUp
  std::string OldFolder;
  std::string BackupFolder;
  const std::vector<std::string>* FileList = nullptr;  // setup's list, set by the strategy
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
};

}  // namespace kv

#pragma once
// The install strategies: CSetup installs into a new folder, CSetupUp upgrades an
// installed folder in place and rolls it back through CRestoreUp when the upgrade fails.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KvrSetup/CRestore.h"
#include "KvrSetup/SetupStrategy.h"

namespace kv {

struct SetupSession;

class CSetup : public CSetupStrategy {
 public:
  explicit CSetup(SetupSession& session) : session_(session) {}
  ~CSetup() override;
  Kind GetKind() const override { return Kind::kInstall; }
  bool Run(const std::string& target, const std::string& source, const std::vector<std::string>& files,
           SetupProgress* progress, const std::string& installed) override;
  virtual bool Prepare() { return true; }
  virtual bool CopyAndRegister();
  virtual bool CheckSources();
  // False, with the reason in the session, when a file cannot be copied into place (a
  // full disk, a file that cannot be replaced) or a name or subfolder of the list would
  // leave the target folder.
  bool CopyProductFiles();
  // Where the copy puts a listed file, below the target folder: the subfolder that the
  // setup INI of the source folder names for it, and the file's Linux name ("help\x.html"
  // -> "help/x.html", "Kvlsp.dll" -> "libKvlsp.so"); nothing for a name or subfolder
  // that would leave the target folder.
  std::optional<std::filesystem::path> RelativeDestination(const std::string& name) const;

  std::string TargetFolder;
  std::string SourceFolder;
  const std::vector<std::string>* FileList = nullptr;
  std::unique_ptr<CRestore> Restore;
  SetupProgress* Progress = nullptr;
  int FilesCopied = 0;

 protected:
  SetupSession& session_;

 private:
  // Takes back the files and folders a failed fresh install made.
  void RemoveCopiedFiles();
  bool copying_started_ = false;
  std::vector<std::filesystem::path> copied_;
  std::vector<std::string> made_;  // folders made, in the order they were made
};

class CSetupUp : public CSetup {
 public:
  CSetupUp(SetupSession& session, std::string upgraded);
  Kind GetKind() const override { return Kind::kUpgrade; }
  bool Prepare() override { return true; }
  bool CopyAndRegister() override { return CSetup::CopyAndRegister(); }

  std::string UpgradedFolder;
};

}  // namespace kv

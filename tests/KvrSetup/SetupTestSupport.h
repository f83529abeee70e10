#pragma once
// Helpers of the setup tests: a scripted UI that records its prompts, and a seeded
// machine hive.
#include <string>
#include <vector>

#include "KvrSetup/SetupUi.h"

namespace kvtest {

// Scripted answers; an unexpected prompt is recorded and answered Cancel.
class RecordingSetupUi : public kv::ScriptedSetupUi {
 public:
  explicit RecordingSetupUi(const std::string& answers);
  kv::PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override;
  // "115: A previous version ..." for each box, in order.
  std::vector<std::string> boxes;
  std::vector<std::string> unexpected;
};

// HKEY_LOCAL_MACHINE "Software\Microsoft\Windows\CurrentVersion" "ProgramFilesDir".
void SeedProgramFilesDir(const std::string& folder);
// HKEY_LOCAL_MACHINE "SOFTWARE\<product>" "InstallDirectory".
void SeedInstallDirectory(const std::string& folder);

}  // namespace kvtest

#pragma once
// Helpers of the setup tests: a scripted UI that records its prompts, and a seeded
// machine hive.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KvrSetup/SetupUi.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

// Scripted answers; an unexpected prompt is recorded and answered Cancel.
class RecordingSetupUi : public kv::ScriptedSetupUi {
 public:
  explicit RecordingSetupUi(const std::string& answers);
  kv::PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override;
  // "115: A previous version ..." for each box, in order, and their titles.
  std::vector<std::string> boxes;
  std::vector<std::string> captions;
  std::vector<std::string> unexpected;
};

// HKEY_LOCAL_MACHINE "Software\Microsoft\Windows\CurrentVersion" "ProgramFilesDir".
void SeedProgramFilesDir(const std::string& folder);
// HKEY_LOCAL_MACHINE "SOFTWARE\<product>" "InstallDirectory".
void SeedInstallDirectory(const std::string& folder);

// The stand-in for KvUi (tests/KvrSetup/FakeKvUi.cpp).
std::filesystem::path FakeKvUiProgram();
// Copies the stand-in into `folder` as "KvUi" (mode 0755), "#" + `tag` appended so that
// its records tell the copies apart.
std::filesystem::path PlaceFakeKvUi(const std::filesystem::path& folder, const std::string& tag);

// One start of the stand-in, from its record file.
struct FakeStart {
  std::string args, folder, uid, check, tag;
};
std::vector<FakeStart> ReadFakeStarts(const std::filesystem::path& record);

// Sets the stand-in's KVTEST_FAKE_* variables for the life of the object; the record
// file lies in `dir`.
class FakeUiEnvironment {
 public:
  FakeUiEnvironment(const std::filesystem::path& dir, const std::map<std::string, std::string>& vars = {});
  ~FakeUiEnvironment();
  const std::filesystem::path& record() const { return record_; }
  std::vector<FakeStart> Starts() const { return ReadFakeStarts(record_); }

 private:
  std::filesystem::path record_;
  std::vector<std::string> names_;
};

}  // namespace kvtest

/*
 * Implements the setup test helpers. It provides a scripted UI that logs every message box and
 * every unexpected prompt, and registry seeding under HKEY_LOCAL_MACHINE. It also handles the
 * kvtest-fake-kvui program: copying it into a folder, setting its KVTEST_* environment for a
 * scope, and parsing its record file, which holds one pipe-separated line per start.
 */
#include "tests/KvrSetup/SetupTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/CUiRegistry.h"

namespace kvtest {

namespace {
// Fails the current test on a parse error but still returns an empty answer set, so the UI can
// still be constructed.
kv::PromptAnswers ParseOrFail(const std::string& text) {
  std::string error;
  auto answers = kv::PromptAnswers::Parse(text, &error);
  EXPECT_TRUE(answers.ok()) << error;
  return answers.ok() ? std::move(*answers) : kv::PromptAnswers{};
}
}  // namespace

RecordingSetupUi::RecordingSetupUi(const std::string& answers) : ScriptedSetupUi(ParseOrFail(answers)) {
  // A prompt the script does not cover is noted by its id and answered Cancel, so a test can
  // inspect unexpected afterwards.
  SetUnexpectedHandler([this](const kv::Prompt& p) {
    unexpected.push_back(p.id);
    return kv::PromptAnswer::kCancel;
  });
}

kv::PromptAnswer RecordingSetupUi::MessageBox(int id, const std::string& text, const std::string& caption,
                                              uint32_t style) {
  // Each box is logged as "id: text" before the scripted answer is looked up.
  boxes.push_back(std::to_string(id) + ": " + text);
  captions.push_back(caption);
  return ScriptedSetupUi::MessageBox(id, text, caption, style);
}

void SeedProgramFilesDir(const std::string& folder) {
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open("Software\\Microsoft\\Windows\\CurrentVersion", true));
  key.SetString("ProgramFilesDir", folder);
}

void SeedInstallDirectory(const std::string& folder) {
  kv::CUiRegistry key(0);
  ASSERT_TRUE(key.Open("SOFTWARE\\tolvenmarkgate_accel", true));
  key.SetString("InstallDirectory", folder);
}

std::filesystem::path FakeKvUiProgram() { return std::string(KV_BINARY_DIR) + "/bin/kvtest-fake-kvui"; }

std::filesystem::path PlaceFakeKvUi(const std::filesystem::path& folder, const std::string& tag) {
  std::filesystem::create_directories(folder);
  auto path = folder / "KvUi";
  // An earlier copy is removed first, because copy_file with default options fails when the target
  // exists.
  std::filesystem::remove(path);
  std::filesystem::copy_file(FakeKvUiProgram(), path);
  // Appending "#" plus the tag changes the file's bytes, so copies placed with different tags
  // differ.
  std::ofstream(path, std::ios::app | std::ios::binary) << "#" << tag;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<FakeStart> ReadFakeStarts(const std::filesystem::path& record) {
  std::vector<FakeStart> out;
  std::istringstream in(ReadFileText(record));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    // Splits the line at every '|'; for example "a|/opt|0" yields a, /opt and 0.
    for (size_t bar; (bar = line.find('|', pos)) != std::string::npos; pos = bar + 1) f.push_back(line.substr(pos, bar - pos));
    f.push_back(line.substr(pos));
    // Resizing to five fields pads a short line with empty strings and drops any fields past the
    // fifth.
    f.resize(5);
    out.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return out;
}

FakeUiEnvironment::FakeUiEnvironment(const std::filesystem::path& dir, const std::map<std::string, std::string>& vars)
    : record_(dir / "fake-starts.txt") {
  std::map<std::string, std::string> all = vars;
  // The record path is set last, so it overrides any KVTEST_FAKE_RECORD passed in vars.
  all["KVTEST_FAKE_RECORD"] = record_.string();
  for (const auto& [name, value] : all) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
}

FakeUiEnvironment::~FakeUiEnvironment() {
  // The variables are unset rather than restored to any value they had before the object existed.
  for (const auto& name : names_) ::unsetenv(name.c_str());
}

}  // namespace kvtest

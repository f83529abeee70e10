#include "tests/KvrSetup/SetupTestSupport.h"

#include <gtest/gtest.h>

#include "common/CUiRegistry.h"

namespace kvtest {

namespace {
kv::PromptAnswers ParseOrFail(const std::string& text) {
  std::string error;
  auto answers = kv::PromptAnswers::Parse(text, &error);
  EXPECT_TRUE(answers.ok()) << error;
  return answers.ok() ? std::move(*answers) : kv::PromptAnswers{};
}
}  // namespace

RecordingSetupUi::RecordingSetupUi(const std::string& answers) : ScriptedSetupUi(ParseOrFail(answers)) {
  SetUnexpectedHandler([this](const kv::Prompt& p) {
    unexpected.push_back(p.id);
    return kv::PromptAnswer::kCancel;
  });
}

kv::PromptAnswer RecordingSetupUi::MessageBox(int id, const std::string& text, const std::string& caption,
                                              uint32_t style) {
  boxes.push_back(std::to_string(id) + ": " + text);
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

}  // namespace kvtest

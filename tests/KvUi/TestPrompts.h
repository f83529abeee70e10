#pragma once
// Scripted answers for the prompts a test expects; any other prompt fails the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KvUi/shell/PromptService.h"
#include "common/PromptAnswers.h"

namespace kvtest {

// Answers the prompts a test expects; any other ends the test with a failure.
class TestPrompts : public kv::ScriptedPromptService {
 public:
  explicit TestPrompts(const char* answers) : ScriptedPromptService(*kv::PromptAnswers::Parse(answers)) {
    SetUnexpectedHandler([](const kv::Prompt& p) {
      ADD_FAILURE() << "unexpected prompt " << p.id << ": " << p.text;
      return kv::PromptAnswer::kCancel;
    });
    SetTranscript([this](const kv::Prompt& p, kv::PromptAnswer) {
      shown.push_back(p.id);
      texts.push_back(p.text);
    });
    kv::InstallPromptService(this);
  }
  ~TestPrompts() override { kv::InstallPromptService(nullptr); }
  std::vector<std::string> shown;  // prompt ids, in order
  std::vector<std::string> texts;
};

}  // namespace kvtest

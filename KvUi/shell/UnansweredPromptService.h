#pragma once
// Message boxes of a run that nobody can answer: no display, no terminal and no answers
// file (setup or a maintenance job of the user interface started from a script). A box
// with one button is told on stderr; a question is told there too, with its safe answer
// (No, else Cancel) taken and how to answer it unattended, never waited for.
#include <string>

#include "KvUi/shell/PromptService.h"

namespace kv {

class UnansweredPromptService : public PromptService {
 public:
  // `program` leads each line on stderr ("setup", "KvUi"); `format_help` says where the
  // answers file's format is told ("KvrSetup --help").
  UnansweredPromptService(std::string program, std::string format_help)
      : program_(std::move(program)), format_help_(std::move(format_help)) {}
  PromptAnswer Ask(const Prompt& prompt) override;

 private:
  std::string program_;
  std::string format_help_;
};

}  // namespace kv

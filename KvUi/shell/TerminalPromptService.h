#pragma once
// Message boxes on a terminal, for runs without a display (setup or a job of the user
// interface started from ssh): the box's text is written out; a box with one button
// is only told, a question waits for a typed answer (its first letter is enough) and
// asks again after a word it does not take. The end of input gives the box's safe
// answer (No, else Cancel). Each question names its prompt, so that the same answer
// can go into an answers file for an unattended run.
#include <cstdio>
#include <optional>
#include <string>

#include "KvUi/shell/PromptService.h"

namespace kv {

class TerminalPromptService : public PromptService {
 public:
  // The longest answer line read; the rest of a longer line is passed over.
  static constexpr size_t kMaxLineBytes = 1024;

  // Reads answers from `in_fd` and writes the boxes to `out` (the terminal's standard
  // input and error by default).
  explicit TerminalPromptService(int in_fd = 0, std::FILE* out = stderr) : in_(in_fd), out_(out) {}
  PromptAnswer Ask(const Prompt& prompt) override;

  // A line typed on the terminal, without its line end; nothing at the end of input.
  // Also for setup's other questions (the country, the folder).
  std::optional<std::string> ReadLine();
  // Writes text to the terminal as it is.
  void Write(const std::string& text);
  // The input has ended: nothing more can be read.
  bool InputEnded() const { return ended_; }

  // The answer a word gives for a box style; nothing when the box has no such button.
  static std::optional<PromptAnswer> AnswerOfWord(const std::string& word, uint32_t style);
  // The answer when nothing more can be read: No, else Cancel, else OK.
  static PromptAnswer SafeAnswer(uint32_t style);

 private:
  int in_;
  std::FILE* out_;
  bool ended_ = false;
};

// True when standard input is a terminal (someone can type answers).
bool StandardInputIsTerminal();

}  // namespace kv

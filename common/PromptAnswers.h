#pragma once
// Scripted answers to the questions and message boxes of the user interface and of
// setup, for unattended runs. The file named by KV_PROMPT_ANSWERS holds one
// "prompt answer" per line:
//
//   # comment
//   1134 yes
//   1109 no
//   update-failed ok
//
// A prompt is named by one word: the number of its text in the string table, or the
// name the program gives it. Answers: ok, cancel, yes, no, abort, retry, ignore (case
// ignored). A prompt listed several times takes its answers in order and keeps
// repeating the last one. Blank lines and lines starting with '#' are skipped.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace kv {

// The standard answers of a message box (the IDOK... numbers).
enum class PromptAnswer : int {
  kOk = 1,
  kCancel = 2,
  kAbort = 3,
  kRetry = 4,
  kIgnore = 5,
  kYes = 6,
  kNo = 7,
};

// "ok", "yes" ... for an answer; nothing for an unknown word (case ignored).
std::optional<PromptAnswer> ParsePromptAnswer(std::string_view word);
const char* PromptAnswerName(PromptAnswer answer);

class PromptAnswers {
 public:
  // The environment variable that names the answers file.
  static constexpr const char* kEnvironmentVariable = "KV_PROMPT_ANSWERS";
  // Largest answers file read.
  static constexpr size_t kMaxFileBytes = 1 << 20;

  // Parses the text of an answers file. EINVAL names nothing; the error text (line
  // number and what is wrong) goes to `error` when given.
  static Result<PromptAnswers> Parse(std::string_view text, std::string* error = nullptr);
  // Reads and parses a file; ENOENT, EFBIG beyond kMaxFileBytes, EINVAL for bad lines.
  static Result<PromptAnswers> Load(const std::string& path, std::string* error = nullptr);
  // The file the environment names; nothing when the variable is unset or empty.
  static std::optional<std::string> PathFromEnvironment();

  // The next answer for a prompt; nothing when the file does not list it.
  std::optional<PromptAnswer> Next(std::string_view prompt);
  bool Has(std::string_view prompt) const;

 private:
  struct Entry {
    std::vector<PromptAnswer> answers;
    size_t next = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kv

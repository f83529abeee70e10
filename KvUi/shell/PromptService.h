#pragma once
// Message boxes and questions of the user interface. Every box goes through the one
// service in force: the Qt one on a desktop, the scripted one (answers file named by
// KV_PROMPT_ANSWERS, common/PromptAnswers.h) for unattended runs and tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/PromptAnswers.h"

namespace kv {

// Box styles, by the numbers the message-box call takes: buttons in the low 4 bits,
// the icon in the next 4, modality above.
enum BoxStyle : uint32_t {
  kMbOk = 0x0,
  kMbOkCancel = 0x1,
  kMbAbortRetryIgnore = 0x2,
  kMbYesNoCancel = 0x3,
  kMbYesNo = 0x4,
  kMbRetryCancel = 0x5,
  kMbIconError = 0x10,
  kMbIconQuestion = 0x20,
  kMbIconWarning = 0x30,
  kMbIconInformation = 0x40,
  kMbSystemModal = 0x1000,
};

struct Prompt {
  // The prompt's name in an answers file: the number of its text in the string table,
  // or a name of its own for boxes without one.
  std::string id;
  std::string text;
  std::string caption;
  uint32_t style = kMbOk;
  uint32_t help_id = 0;  // context help number, 0 for none
};

class PromptService {
 public:
  virtual ~PromptService();
  // Shows the box and returns the user's answer (modal; the event loop runs meanwhile).
  virtual PromptAnswer Ask(const Prompt& prompt) = 0;
};

// The exit code of an unattended run that met a prompt its answers file does not list.
inline constexpr int kUnexpectedPromptExitCode = 70;

// Answers from an answers file. A prompt the file does not list goes to the handler
// for unexpected prompts; the default one writes "unexpected prompt <id>: <text>" to
// stderr and ends the process with kUnexpectedPromptExitCode, so that an unattended run
// never hangs on a box nobody sees.
class ScriptedPromptService : public PromptService {
 public:
  using UnexpectedHandler = std::function<PromptAnswer(const Prompt&)>;
  using Transcript = std::function<void(const Prompt&, PromptAnswer)>;

  explicit ScriptedPromptService(PromptAnswers answers);
  PromptAnswer Ask(const Prompt& prompt) override;

  void SetUnexpectedHandler(UnexpectedHandler handler) { unexpected_ = std::move(handler); }
  // Told of every answered prompt.
  void SetTranscript(Transcript transcript) { transcript_ = std::move(transcript); }
  // Runs while the box is "on screen", before the answer is given (a test lets the
  // event loop run here, as it does under a real box).
  void SetWhileShown(std::function<void(const Prompt&)> hook) { while_shown_ = std::move(hook); }

 private:
  PromptAnswers answers_;
  UnexpectedHandler unexpected_;
  Transcript transcript_;
  std::function<void(const Prompt&)> while_shown_;
};

// Boxes on screen (QMessageBox), on the main thread.
class QtPromptService : public PromptService {
 public:
  PromptAnswer Ask(const Prompt& prompt) override;
};

// The service in force; a Qt one until another is installed.
PromptService& CurrentPromptService();
// Installs a service for the process (nullptr: back to the default); the caller keeps
// ownership. Returns the previous one.
PromptService* InstallPromptService(PromptService* service);

// True when the environment names a display (DISPLAY, WAYLAND_DISPLAY, or a Qt platform).
bool DisplayInEnvironment();

// The service an environment asks for: scripted when KV_PROMPT_ANSWERS names a file,
// else Qt on a display, else the terminal when standard input is one, else none that
// waits (UnansweredPromptService.h). A bad answers file is an error (its text in `error`).
std::unique_ptr<PromptService> CreatePromptServiceFromEnvironment(std::string* error);

}  // namespace kv

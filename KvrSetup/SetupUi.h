#pragma once
// Every prompt and dialog of setup goes through one SetupUi: message boxes by their
// number in the string table, the welcome, folder and progress dialogs. Four forms:
// on screen (Qt), on a terminal (TerminalSetupUi.h), scripted for unattended runs (the
// answers file that KV_PROMPT_ANSWERS names, common/PromptAnswers.h, the same format
// as KvUi's), and silent (no display, terminal or script: every question takes No or
// Cancel, and says how to answer it unattended).
//
// Scripted dialogs are prompts too:
//   country  ok: a country chosen and OK (which one is not said: the one kept before
//            stays, else none is kept);
//            ignore: OK with "--Country--"; cancel: closed
//   licence  ok: "I Accept"; cancel: "Decline"
//   folder   ok: the folder the browser opened at; cancel: Cancel
// A prompt the file does not list ends the run: the prompt on stderr, exit status 1.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "KvUi/shell/PromptService.h"
#include "KvrSetup/SetupStrategy.h"
#include "common/PromptAnswers.h"

namespace kv {

class MessageWindow;

// Message numbers and their texts.
enum SetupMessage : int {
  kMsgAccessRights = 111,
  kMsgPreviousVersion = 115,
  kMsgAnotherVersion = 116,
  kMsgCannotCreateFolder = 118,
  kMsgReallyExit = 119,
  kMsgRootFolder = 110,
  kMsgSelectCountry = 125,
  kMsgNoSpace = 137,
  kMsgNeedsWinsock = 138,
  kMsgCannotBackup = 140,
  kMsgCompetitorFound = 142,
  // A file list that cannot be used (no number of its own; "file-list" would not parse as one).
  kMsgFileListPrompt = 9001,
  // The strategy failed ("setup-failed").
  kMsgSetupFailed = 9002,
  // A competitor's uninstaller that cannot be started ("competitor-error").
  kMsgCompetitorUninstallError = 9003,
  // Root without the machine-wide places of scripts/install-machine ("machine-places").
  kMsgMachinePlaces = 9004,
  // The agreements of the welcome dialog, to accept ("licence").
  kMsgLicencePrompt = 9005,
  // The strategy failed and not every file of the old copy could be put back (also
  // "setup-failed").
  kMsgSetupFailedPartly = 9006,
};
// The name of a message in an answers file: its number, or the name of a message
// without one ("file-list", "setup-failed" ...).
std::string SetupPromptId(int id);
// A message box of setup as the prompt services take it.
Prompt SetupPrompt(int id, const std::string& text, const std::string& caption, uint32_t style);
// The text of a message number (printf form), empty for an unknown one.
const char* SetupMessageText(int id);
// The text with each "%s" (or "%d") replaced by the next argument in turn.
std::string FillSetupText(int id, std::initializer_list<std::string> args);

// The exit statuses of the setup program.
enum SetupExitStatus : int {
  kSetupInstalled = 0,
  kSetupFailed = 1,
  kSetupEndedByUser = 2,
};

class SetupUi {
 public:
  virtual ~SetupUi() = default;
  // A message box; the answer (kOk for a box with one button).
  virtual PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) = 0;
  // The welcome dialog; true for "I Accept", with the code of the chosen country in
  // `country`, which holds the country kept before (if any) when it opens; a form that
  // cannot tell the choice leaves it as it is. Message 125 goes through MessageBox.
  virtual bool ShowWelcome(const std::string& licence_text, std::string& country) = 0;
  // The folder browser opened at `start`; nothing on Cancel. (The checks of a choice
  // are SelectInstallFolder's.)
  virtual std::optional<std::string> BrowseFolder(const std::string& start) = 0;
  // Runs `job` inside the progress dialog (without a dialog in the scripted forms);
  // returns when the job has called Finish() on the progress it was given.
  virtual void RunWithProgress(size_t file_count, const std::function<void(SetupProgress&)>& job) = 0;
  // Brings setup's window to the front (another setup asked for it).
  virtual void Raise() {}
  // Lets the windows draw and take input while setup waits (no windows: nothing).
  virtual void Pump() {}
  // Hands the messages of setup's own window to it while dialogs run (the Qt form
  // pumps it from its event loop; the others have nobody to raise).
  virtual void WatchWindow(MessageWindow& window) {}
  // Nobody sits at this form (scripted or silent): KvUi's install job runs unattended too.
  virtual bool Unattended() const { return true; }
  // Nothing more can be answered (nobody to answer, or the terminal's input ended): a
  // loop that waits for a choice ends instead.
  virtual bool InputEnded() const { return false; }
  // A choice made beforehand for a question setup does not ask (an answers-file line
  // such as "desktop-effects no"); nothing when none was made.
  virtual std::optional<PromptAnswer> Preset(const std::string& id) { return std::nullopt; }
};

// Answers from an answers file; dialogs as the prompts above. `on_unexpected` runs for
// a prompt the file does not list (default: stderr, exit status 1).
class ScriptedSetupUi : public SetupUi {
 public:
  explicit ScriptedSetupUi(PromptAnswers answers);
  void SetUnexpectedHandler(std::function<PromptAnswer(const Prompt&)> handler);
  // Answers of the folder browser when "ok": the folders given here in turn, then the
  // start folder (tests choose folders).
  void AddFolderChoice(std::string folder) { folder_choices_.push_back(std::move(folder)); }

  PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override;
  bool ShowWelcome(const std::string& licence_text, std::string& country) override;
  std::optional<std::string> BrowseFolder(const std::string& start) override;
  void RunWithProgress(size_t file_count, const std::function<void(SetupProgress&)>& job) override;
  std::optional<PromptAnswer> Preset(const std::string& id) override;

 private:
  PromptAnswer Ask(const std::string& id, const std::string& text);
  PromptAnswers presets_;
  ScriptedPromptService service_;
  std::vector<std::string> folder_choices_;
  size_t next_folder_ = 0;
};

// Progress without a dialog: the texts go to stdout.
class TextProgress : public SetupProgress {
 public:
  void SetText(const std::string& text) override;
  void Step() override {}
  void Finish() override {}
};

// No display, terminal or script: questions take No, Cancel or Decline; boxes go to
// stderr, each question with the answers-file line that would answer it.
class SilentSetupUi : public SetupUi {
 public:
  PromptAnswer MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) override;
  bool ShowWelcome(const std::string&, std::string&) override { return false; }
  std::optional<std::string> BrowseFolder(const std::string&) override { return std::nullopt; }
  void RunWithProgress(size_t file_count, const std::function<void(SetupProgress&)>& job) override;
  bool InputEnded() const override { return true; }
};

// The form the environment asks for: scripted when KV_PROMPT_ANSWERS names a file (a
// bad file: nullptr and the reason in `error`), Qt when a display is there
// (`has_display`), the terminal when standard input is one (`has_terminal`), else silent.
std::unique_ptr<SetupUi> CreateSetupUiFromEnvironment(bool has_display, bool has_terminal, std::string* error);
// The Qt form (QtSetupUi.cpp); needs a QApplication.
std::unique_ptr<SetupUi> CreateQtSetupUi();

}  // namespace kv

/*
 * Holds the setup message texts by id and fills their %s and %d places. It maps ids to the prompt
 * ids that scripted answers are keyed by, and implements the scripted and silent SetupUi variants.
 * CreateSetupUiFromEnvironment picks the variant: an answers file first, then the Qt dialogs with
 * a display, the terminal with a terminal, else the silent one.
 */
#include "KvrSetup/SetupUi.h"

#include <unistd.h>

#include <cstdio>

#include "KvUi/shell/UnansweredPromptService.h"
#include "KvrSetup/SetupStrategy.h"
#include "KvrSetup/TerminalSetupUi.h"

namespace kv {

const char* SetupMessageText(int id) {
  switch (id) {
    case kMsgRootFolder: return "Root drive folder is not allowed. Please select a real folder.";
    case kMsgAccessRights:
      return "Operation cannot be performed: insufficient access rights. Please log on as an administrator to "
             "perform this operation.";
    case kMsgPreviousVersion:
      return "A previous version of the program is found in the directory %s.\nDo you want to replace it?";
    case kMsgAnotherVersion:
      return "Another version of the program is found in the directory %s.\nDo you want to replace it?";
    case kMsgCannotCreateFolder: return "Cannot create the folder %s.";
    case kMsgReallyExit: return "Do you really want exit %s?";
    case kMsgSelectCountry: return "Please select the country.";
    case kMsgNoSpace: return "Drive %s doesn't have sufficient space (%d KB are needed).";
    case kMsgNeedsWinsock:
      return "%s needs WinSock2. Please download it free from Microsoft site\n\nPress Ok button to terminate the "
             "Setup.";
    case kMsgCannotBackup: return "Can't backup the existing configuration.";
    case kMsgCompetitorFound:
      return "%s was found in the directory %s. It is required to uninstall it before installing %s. \n\nClick OK "
             "to uninstall %s.";
    case kMsgSetupFailed: return "Setup could not install the program into %s. The previous state was restored.";
    case kMsgSetupFailedPartly:
      return "Setup could not install the program into %s, and these files of the previous version could not be "
             "put back; they are in %s:";
    case kMsgCompetitorUninstallError:
      return "Error occured during uninstalling QuickCat! Please uninstall QuickCat manually before installing this "
             "product.";
    case kMsgMachinePlaces:
      return "The machine-wide places of the product are missing, so nothing installed for the machine would reach "
             "its users. Run scripts/install-machine as root first, then setup again.";
    // Unknown ids give an empty text, so FillSetupText returns an empty string for them.
    default: return "";
  }
}

std::string FillSetupText(int id, std::initializer_list<std::string> args) {
  std::string_view format = SetupMessageText(id);
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Both %s and %d take the next argument as text. E.g. kMsgNoSpace with {"/home", "5000"} gives
    // "Drive /home doesn't have sufficient space (5000 KB are needed)." Places beyond the
    // arguments are dropped and extra arguments are ignored.
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd')) {
      if (next != args.end()) out += *next++;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

namespace {

PromptAnswer EndUnattendedRun(const Prompt& prompt) {
  // Flushed by hand because _exit ends the process without flushing stdio or running destructors.
  std::fprintf(stderr, "unattended setup: unexpected prompt %s: %s\n", prompt.id.c_str(), prompt.text.c_str());
  std::fflush(stderr);
  _exit(kSetupFailed);
}

}  // namespace

std::string SetupPromptId(int id) {
  switch (id) {
    case kMsgFileListPrompt: return "file-list";
    case kMsgSetupFailed:
    // Both failure messages share one id, so one scripted answer covers either.
    case kMsgSetupFailedPartly: return "setup-failed";
    case kMsgCompetitorUninstallError: return "competitor-error";
    case kMsgMachinePlaces: return "machine-places";
    case kMsgLicencePrompt: return "licence";
    // Any other id becomes its decimal number.
    default: return std::to_string(id);
  }
}

Prompt SetupPrompt(int id, const std::string& text, const std::string& caption, uint32_t style) {
  Prompt prompt;
  prompt.id = SetupPromptId(id);
  prompt.text = text;
  prompt.caption = caption;
  prompt.style = style;
  return prompt;
}

void TextProgress::SetText(const std::string& text) {
  std::printf("%s\n", text.c_str());
  // Flushed per line so a reader on a pipe sees each step at once.
  std::fflush(stdout);
}

ScriptedSetupUi::ScriptedSetupUi(PromptAnswers answers) : presets_(answers), service_(std::move(answers)) {
  // By default a prompt with no scripted answer ends the run with kSetupFailed.
  service_.SetUnexpectedHandler(EndUnattendedRun);
}

void ScriptedSetupUi::SetUnexpectedHandler(std::function<PromptAnswer(const Prompt&)> handler) {
  service_.SetUnexpectedHandler(std::move(handler));
}

PromptAnswer ScriptedSetupUi::Ask(const std::string& id, const std::string& text) {
  Prompt prompt;
  prompt.id = id;
  prompt.text = text;
  return service_.Ask(prompt);
}

PromptAnswer ScriptedSetupUi::MessageBox(int id, const std::string& text, const std::string& caption,
                                         uint32_t style) {
  return service_.Ask(SetupPrompt(id, text, caption, style));
}

bool ScriptedSetupUi::ShowWelcome(const std::string& licence_text, std::string&) {
  for (;;) {
    PromptAnswer country = Ask("country", "choose the country");
    // Ok or Yes accepts the country and Cancel or No ends setup. Any other answer shows the
    // warning, itself a prompt, and asks again. The `country` argument is never changed here.
    if (country == PromptAnswer::kOk || country == PromptAnswer::kYes) break;
    if (country == PromptAnswer::kCancel || country == PromptAnswer::kNo) return false;
    MessageBox(kMsgSelectCountry, SetupMessageText(kMsgSelectCountry), "", kMbOk | kMbIconWarning);
  }
  PromptAnswer licence = Ask(SetupPromptId(kMsgLicencePrompt), licence_text);
  return licence == PromptAnswer::kOk || licence == PromptAnswer::kYes;
}

std::optional<PromptAnswer> ScriptedSetupUi::Preset(const std::string& id) {
  if (!presets_.Has(id)) return std::nullopt;
  // Reads from presets_, not from the service that Ask uses.
  return presets_.Next(id);
}

std::optional<std::string> ScriptedSetupUi::BrowseFolder(const std::string& start) {
  PromptAnswer answer = Ask("folder", start);
  if (answer != PromptAnswer::kOk && answer != PromptAnswer::kYes) return std::nullopt;
  // Ok or Yes takes the next entry of folder_choices_ in order, then `start` once they are used
  // up.
  if (next_folder_ < folder_choices_.size()) return folder_choices_[next_folder_++];
  return start;
}

void ScriptedSetupUi::RunWithProgress(size_t, const std::function<void(SetupProgress&)>& job) {
  TextProgress progress;
  job(progress);
}

PromptAnswer SilentSetupUi::MessageBox(int id, const std::string& text, const std::string& caption, uint32_t style) {
  // A new service, built with "setup" and "KvrSetup --help", is made for each message.
  return UnansweredPromptService("setup", "KvrSetup --help").Ask(SetupPrompt(id, text, caption, style));
}

void SilentSetupUi::RunWithProgress(size_t, const std::function<void(SetupProgress&)>& job) {
  TextProgress progress;
  job(progress);
}

std::unique_ptr<SetupUi> CreateSetupUiFromEnvironment(bool has_display, bool has_terminal, std::string* error) {
  // A set answers file wins even when a display or terminal is present.
  if (auto path = PromptAnswers::PathFromEnvironment()) {
    auto answers = PromptAnswers::Load(*path, error);
    // A file that fails to load gives nullptr; Load receives `error`.
    if (!answers.ok()) return nullptr;
    return std::make_unique<ScriptedSetupUi>(std::move(*answers));
  }
  if (has_display) return CreateQtSetupUi();
  if (has_terminal) return std::make_unique<TerminalSetupUi>();
  return std::make_unique<SilentSetupUi>();
}

}  // namespace kv

// KvrSetup: installs or upgrades the product from a source folder.
//   KvrSetup [-s <source folder>] [-i] [-n]
// "-o <folder>" is still accepted, and ignored, for starters that pass it.
// Exit status: 0 installed, 1 failed, 2 ended by the user's choice.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "KvUi/shell/TerminalPromptService.h"
#include "KvrSetup/CSetupApp.h"
#include "KvUi/shell/WindowLook.h"

namespace {

// The help text. Its answers-file lines name the prompt ids that SetupPromptId gives for these
// messages.
constexpr const char* kUsage =
    "usage: KvrSetup [-s FOLDER] [-i] [-n]\n"
    "Installs or upgrades the product from a setup bundle (build/setup-bundle).\n"
    "  -s FOLDER  the bundle: kelvarion.ini, licence.rtf and the files it lists (default: the current folder)\n"
    "  -i         interactive: the welcome dialog (country, licence) and the progress dialog\n"
    "  -n         no desktop effects (also --no-desktop-effects, or the answers-file line\n"
    "             \"desktop-effects no\"): for the desktop user, setup otherwise points Firefox and the\n"
    "             session's proxy settings at the proxy, starts the tray at login and preloads the\n"
    "             provider into the session's programs (\"DesktopTargets\" 7; with -n, 0)\n"
    "\n"
    "Run it as root with sudo or pkexec from the desktop user's session (scripts/install-machine first): the\n"
    "machine-wide part is installed as root and the desktop user's part as that user. From a root shell\n"
    "without sudo or pkexec (su -) it installs the machine-wide part alone, for no user: nothing is set up\n"
    "or started for anyone until setup runs again through sudo or pkexec from a user's session.\n"
    "With KV_ROOT set it installs privately, as you.\n"
    "\n"
    "Questions are asked in windows on a display, else on the terminal (type yes or no; the end of input\n"
    "is no); with neither, every question is answered No and setup names the line below that answers it.\n"
    "A script or cron gives its answers in the file that KV_PROMPT_ANSWERS names, which then answers\n"
    "every question; one it does not list ends the run with status 1. The file holds one\n"
    "\"prompt answer\" a line (answers: yes, no, ok, cancel; '#' starts a comment):\n"
    "  115 yes              replace the version found in the program folder (an upgrade)\n"
    "  116 yes              replace another version, found running from another folder\n"
    "  142 ok               uninstall a competing accelerator that setup found\n"
    "  setup-failed ok      the message of a failed run (it ends with status 1 all the same)\n"
    "  desktop-effects no   the same as -n\n"
    "  country ok, licence ok   the welcome dialog of -i\n"
    "The terminal names each question's prompt. The install jobs of the product read the file too, as the\n"
    "desktop user: put it where that user can read it. An upgrade from a script, for example:\n"
    "  printf '115 yes\\n' > ~/answers.txt\n"
    "  sudo env KV_PROMPT_ANSWERS=$HOME/answers.txt build/bin/KvrSetup -s build/setup-bundle\n"
    "The desktop user's tray and proxy come back in the session they ran in, also when the upgrade fails.\n"
    "Exit status: 0 installed, 1 failed (the reason on stderr), 2 ended by your choice.\n";

// Any of the four spellings anywhere after argv[0] wins before any other parsing and before any
// window exists.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A variable that is set counts, even when it is empty, since getenv returns a non-null pointer
  // for it.
  const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                           std::getenv("QT_QPA_PLATFORM");
  // With an answers file, no QApplication is made and the display is passed as absent, so the
  // scripted form answers even on a desktop.
  const bool scripted = kv::PromptAnswers::PathFromEnvironment().has_value();
  std::optional<QApplication> app;
  // The QApplication has to exist before CreateSetupUiFromEnvironment can build the Qt form.
  // Keeping it optional means headless runs never construct one.
  if (has_display && !scripted) {
    app.emplace(argc, argv);
    kv::WindowLook::Install();
  }
  std::string error;
  auto ui = kv::CreateSetupUiFromEnvironment(has_display && !scripted, kv::StandardInputIsTerminal(), &error);
  // The factory returns nullptr only for a bad answers file, which ends the run with status 1.
  if (!ui) {
    std::fprintf(stderr, "setup: bad answers file: %s\n", error.c_str());
    return kv::kSetupFailed;
  }
  // Run receives the command line joined back into one string and returns setup's exit status (0,
  // 1 or 2).
  kv::CSetupApp setup(*ui);
  return setup.Run(kv::JoinCommandLine(argc, argv));
}

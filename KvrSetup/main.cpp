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

#include "KvrSetup/CSetupApp.h"
#include "KvUi/shell/WindowLook.h"

namespace {

constexpr const char* kUsage =
    "usage: KvrSetup [-s FOLDER] [-i] [-n]\n"
    "Installs or upgrades the product from a setup bundle (build/setup-bundle).\n"
    "  -s FOLDER  the bundle: kelvarion.ini, licence.rtf and the files it lists (default: the current folder)\n"
    "  -i         interactive: the welcome dialog (country, licence) and the progress dialog\n"
    "  -n         no desktop effects (also --no-desktop-effects, or the answers-file line\n"
    "             \"desktop-effects no\"): for the desktop user, setup otherwise points Firefox and the\n"
    "             session's proxy settings at the proxy, starts the tray at login and preloads the\n"
    "             provider into the session's programs (\"DesktopTargets\" 7; with -n, 0)\n"
    "Run it as root with sudo or pkexec: the machine-wide part is installed as root and the desktop user's\n"
    "part as that user (scripts/install-machine first). From a root shell without sudo or pkexec (su -)\n"
    "only the machine-wide part is installed: each desktop user then starts KvUi from the installed folder.\n"
    "With KV_ROOT set it installs privately, as you.\n"
    "Without a display, or with KV_PROMPT_ANSWERS naming an answers file, it runs unattended; the desktop\n"
    "user's tray and proxy come back in the session they ran in, also when the upgrade fails.\n"
    "Exit status: 0 installed, 1 failed (the reason on stderr), 2 ended by your choice.\n";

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
  const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                           std::getenv("QT_QPA_PLATFORM");
  const bool scripted = kv::PromptAnswers::PathFromEnvironment().has_value();
  std::optional<QApplication> app;
  if (has_display && !scripted) {
    app.emplace(argc, argv);
    kv::WindowLook::Install();
  }
  std::string error;
  auto ui = kv::CreateSetupUiFromEnvironment(has_display && !scripted, &error);
  if (!ui) {
    std::fprintf(stderr, "setup: bad answers file: %s\n", error.c_str());
    return kv::kSetupFailed;
  }
  kv::CSetupApp setup(*ui);
  return setup.Run(kv::JoinCommandLine(argc, argv));
}

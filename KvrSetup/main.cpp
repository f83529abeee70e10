// KvrSetup: installs or upgrades the product from a source folder.
//   KvrSetup [-s <source folder>] [-i] [-o <folder>]
// Exit status: 0 installed, 1 failed, 2 ended by the user's choice.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "KvrSetup/CSetupApp.h"

int main(int argc, char** argv) {
  const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
                           std::getenv("QT_QPA_PLATFORM");
  const bool scripted = kv::PromptAnswers::PathFromEnvironment().has_value();
  std::optional<QApplication> app;
  if (has_display && !scripted) app.emplace(argc, argv);
  std::string error;
  auto ui = kv::CreateSetupUiFromEnvironment(has_display && !scripted, &error);
  if (!ui) {
    std::fprintf(stderr, "setup: bad answers file: %s\n", error.c_str());
    return kv::kSetupFailed;
  }
  kv::CSetupApp setup(*ui);
  return setup.Run(kv::JoinCommandLine(argc, argv));
}

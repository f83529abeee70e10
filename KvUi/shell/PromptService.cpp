/*
 * Routes every prompt through one service. A process-wide pointer to a service installed by the
 * caller comes first; otherwise a static Qt service built on first use serves. The scripted
 * service answers from the file by prompt id and hands unlisted ids to a handler that ends the
 * process by default. The environment decides which service is created: an answers file, then a
 * display, then a terminal, else a service that does not wait.
 */
#include "KvUi/shell/PromptService.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "KvUi/shell/TerminalPromptService.h"
#include "KvUi/shell/UnansweredPromptService.h"

namespace kv {
namespace {

// Not owned and not locked; set only through InstallPromptService.
PromptService* g_installed = nullptr;

PromptAnswer DefaultUnexpected(const Prompt& prompt) {
  std::fprintf(stderr, "unattended run: unexpected prompt %s: %s\n", prompt.id.c_str(), prompt.text.c_str());
  // _exit flushes no stdio buffers and runs no atexit handlers or static destructors, so stderr is
  // flushed by hand first.
  std::fflush(stderr);
  _exit(kUnexpectedPromptExitCode);
}

}  // namespace

PromptService::~PromptService() = default;

ScriptedPromptService::ScriptedPromptService(PromptAnswers answers)
    : answers_(std::move(answers)), unexpected_(DefaultUnexpected) {}

PromptAnswer ScriptedPromptService::Ask(const Prompt& prompt) {
  auto answer = answers_.Next(prompt.id);
  // An unlisted id returns the handler's answer without running the hooks.
  if (!answer) return unexpected_(prompt);
  // The "on screen" hook runs before the transcript hears of the answer.
  if (while_shown_) while_shown_(prompt);
  if (transcript_) transcript_(prompt, *answer);
  return *answer;
}

PromptService& CurrentPromptService() {
  if (g_installed) return *g_installed;
  static QtPromptService qt;
  return qt;
}

PromptService* InstallPromptService(PromptService* service) {
  PromptService* old = g_installed;
  g_installed = service;
  return old;
}

bool DisplayInEnvironment() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    // An empty value counts as unset.
    if (value && *value) return true;
  }
  return false;
}

std::unique_ptr<PromptService> CreatePromptServiceFromEnvironment(std::string* error) {
  auto path = PromptAnswers::PathFromEnvironment();
  if (!path) {
    if (DisplayInEnvironment()) return std::make_unique<QtPromptService>();
    if (StandardInputIsTerminal()) return std::make_unique<TerminalPromptService>();
    return std::make_unique<UnansweredPromptService>("KvUi", "README.md, \"Install\"");
  }
  auto answers = PromptAnswers::Load(*path, error);
  // A bad answers file yields null, with the reason left in `error` by Load.
  if (!answers.ok()) return nullptr;
  return std::make_unique<ScriptedPromptService>(std::move(*answers));
}

}  // namespace kv

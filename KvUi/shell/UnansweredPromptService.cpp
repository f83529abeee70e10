/*
 * For a run with nobody to answer: writes the prompt to stderr and returns the box's safe answer.
 * For a question it also names the answer that goes on, and the answers-file line that would give
 * it.
 */
#include "KvUi/shell/UnansweredPromptService.h"

#include <cstdio>

#include "KvUi/shell/TerminalPromptService.h"

namespace kv {

PromptAnswer UnansweredPromptService::Ask(const Prompt& prompt) {
  std::fprintf(stderr, "%s: %s: %s\n", program_.c_str(), prompt.id.c_str(), prompt.text.c_str());
  const PromptAnswer safe = TerminalPromptService::SafeAnswer(prompt.style);
  // The go-on answer is matched by the one letters "y", then "o"; a style with neither button
  // falls back to the safe answer.
  if ((prompt.style & 0xF) != kMbOk) {
    // The first button is the one that goes on (Yes, OK, Abort).
    const PromptAnswer go_on = TerminalPromptService::AnswerOfWord("y", prompt.style)
                                   .value_or(TerminalPromptService::AnswerOfWord("o", prompt.style)
                                                 .value_or(safe));
    std::fprintf(stderr,
                 "%s: no display, terminal or answers file to answer this: taken as \"%s\". To answer it in a run "
                 "without a terminal, name an answers file in %s with the line \"%s %s\" (%s).\n",
                 program_.c_str(), PromptAnswerName(safe), PromptAnswers::kEnvironmentVariable, prompt.id.c_str(),
                 PromptAnswerName(go_on), format_help_.c_str());
  }
  // Flushed so the message shows before any later output of the run.
  std::fflush(stderr);
  return safe;
}

}  // namespace kv

/*
 * Puts a message box on a terminal. Ask writes the caption and text, and returns a one-button
 * box's answer at once. For any other style it lists the buttons and reads lines until
 * AnswerOfWord takes one. At the end of input it returns SafeAnswer. ButtonAnswers turns the
 * style's low four bits into the buttons in order. ReadLine reads the input descriptor one byte at
 * a time.
 */
#include "KvUi/shell/TerminalPromptService.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

namespace kv {
namespace {

// The buttons of a box style, in the order they are offered.
std::vector<PromptAnswer> ButtonAnswers(uint32_t style) {
  // Only the low four bits choose the buttons; any value not listed gives a box with OK alone.
  switch (style & 0xF) {
    case kMbOkCancel: return {PromptAnswer::kOk, PromptAnswer::kCancel};
    case kMbAbortRetryIgnore: return {PromptAnswer::kAbort, PromptAnswer::kRetry, PromptAnswer::kIgnore};
    case kMbYesNoCancel: return {PromptAnswer::kYes, PromptAnswer::kNo, PromptAnswer::kCancel};
    case kMbYesNo: return {PromptAnswer::kYes, PromptAnswer::kNo};
    case kMbRetryCancel: return {PromptAnswer::kRetry, PromptAnswer::kCancel};
    default: return {PromptAnswer::kOk};
  }
}

// Surrounding white space is dropped and letters are lowered, so " Yes\t" and "yes" read the same.
std::string TrimmedLower(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out = text.substr(begin, end - begin);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<PromptAnswer> TerminalPromptService::AnswerOfWord(const std::string& word, uint32_t style) {
  const std::string w = TrimmedLower(word);
  if (w.empty()) return std::nullopt;
  for (PromptAnswer button : ButtonAnswers(style)) {
    const std::string name = PromptAnswerName(button);
    // Buttons are tried in offered order: the first whose name equals the word, or whose first
    // letter equals a one-letter word, is the answer.
    if (w == name || (w.size() == 1 && w[0] == name[0])) return button;
  }
  return std::nullopt;
}

PromptAnswer TerminalPromptService::SafeAnswer(uint32_t style) {
  const auto buttons = ButtonAnswers(style);
  // No beats Cancel: Yes/No/Cancel gives No and OK/Cancel gives Cancel. A style with neither gives
  // its first button, e.g. Abort.
  for (PromptAnswer safe : {PromptAnswer::kNo, PromptAnswer::kCancel})
    for (PromptAnswer b : buttons)
      if (b == safe) return safe;
  return buttons.front();
}

void TerminalPromptService::Write(const std::string& text) {
  std::fputs(text.c_str(), out_);
  // Flushed so the question is on screen before ReadLine blocks.
  std::fflush(out_);
}

std::optional<std::string> TerminalPromptService::ReadLine() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    // One byte per read, so nothing after the line end is taken from the descriptor; later reads
    // of it (setup's other questions) still find it.
    const ssize_t n = ::read(in_, &c, 1);
    // A read cut short by a signal is retried, not taken as the end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      // End of input or an error: a last line without a line end is still returned; if no byte
      // came there is nothing. ended_ stays set.
      return any ? std::optional<std::string>(line) : std::nullopt;
    }
    any = true;
    if (c == '\n') break;
    // Carriage returns are dropped, so CRLF input works. Bytes past kMaxLineBytes are read but not
    // kept.
    if (c != '\r' && line.size() < kMaxLineBytes) line += c;
  }
  return line;
}

PromptAnswer TerminalPromptService::Ask(const Prompt& prompt) {
  std::string box = "\n";
  if (!prompt.caption.empty()) box += prompt.caption + ":\n";
  box += prompt.text + "\n";
  const auto buttons = ButtonAnswers(prompt.style);
  if (buttons.size() == 1) {
    Write(box);
    return buttons.front();
  }
  std::string choices;
  for (size_t i = 0; i < buttons.size(); ++i) {
    // Three buttons read "yes, no or cancel"-style: a comma between names and "or" before the
    // last.
    if (i > 0) choices += i + 1 == buttons.size() ? " or " : ", ";
    choices += PromptAnswerName(buttons[i]);
  }
  Write(box);
  for (;;) {
    Write("Answer " + choices + " [prompt " + prompt.id + "]: ");
    auto line = ReadLine();
    if (!line) {
      const PromptAnswer safe = SafeAnswer(prompt.style);
      Write(std::string("\n(no answer: ") + PromptAnswerName(safe) + ")\n");
      return safe;
    }
    // An answer that names no button of this box loops back and asks again.
    if (auto answer = AnswerOfWord(*line, prompt.style)) return *answer;
  }
}

}  // namespace kv

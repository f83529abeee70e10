// Message boxes without a display: asked on a terminal (typed answers, the end of input),
// or, with nobody to answer, told on stderr with their safe answer and the answers-file
// line that would answer them.
#include <gtest/gtest.h>

#include <string>

#include "KvUi/shell/TerminalPromptService.h"
#include "KvUi/shell/UnansweredPromptService.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::PromptAnswer;

// Counts every match of part in text, overlapping ones included, because each search restarts one
// character after the previous hit; for example, "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each case types its text into a fresh terminal and checks the answer, what was written, how many
// times an answer was asked for, and, when set, the line left unread.
TEST(TerminalPromptService, TypedAnswersTable) {
  struct Case {
    const char* name;
    uint32_t style;
    std::string typed;
    PromptAnswer answer;
    const char* written;  // in the output
    // Measured by how many times "Answer " appears in the output, so each request for an answer
    // must write that word exactly once.
    size_t asked;         // how many times the answer was asked for
    // Read back with ReadLine after Ask; the one-button case expects "yes" still there, showing
    // that Ask consumed nothing.
    const char* left;     // what is left unread for the next line, when set
  };
  const Case cases[] = {
      {"yes", kv::kMbYesNo, "yes\n", PromptAnswer::kYes, "Answer yes or no [prompt 115]: ", 1, nullptr},
      {"a first letter, in capitals, among blanks", kv::kMbYesNo, "  N \n", PromptAnswer::kNo, nullptr, 1, nullptr},
      {"a line end of two characters", kv::kMbYesNo, "y\r\n", PromptAnswer::kYes, nullptr, 1, nullptr},
      {"the last line without its end", kv::kMbYesNo, "y", PromptAnswer::kYes, nullptr, 1, nullptr},
      {"a word it does not take is asked again", kv::kMbYesNo, "perhaps\n\nyes\n", PromptAnswer::kYes, nullptr, 3,
       nullptr},
      {"the box's own buttons only", kv::kMbYesNo, "ok\nno\n", PromptAnswer::kNo, nullptr, 2, nullptr},
      {"a line beyond the limit", kv::kMbYesNo, std::string(5000, 'y') + "\nyes\n", PromptAnswer::kYes, nullptr, 2,
       nullptr},
      {"end of input: No", kv::kMbYesNo, "", PromptAnswer::kNo, "(no answer: no)", 1, nullptr},
      {"end of input after a word it does not take", kv::kMbYesNo, "maybe\n", PromptAnswer::kNo, nullptr, 2, nullptr},
      {"end of input at OK or Cancel: Cancel", kv::kMbOkCancel, "", PromptAnswer::kCancel, "Answer ok or cancel", 1,
       nullptr},
      {"Cancel of three", kv::kMbYesNoCancel, "c\n", PromptAnswer::kCancel, "Answer yes, no or cancel", 1, nullptr},
      {"end of input at Abort, Retry, Ignore: Abort", kv::kMbAbortRetryIgnore, "", PromptAnswer::kAbort, nullptr, 1,
       nullptr},
      {"retry", kv::kMbRetryCancel, "retry\n", PromptAnswer::kRetry, nullptr, 1, nullptr},
      {"a box with one button is told, nothing read", kv::kMbOk | kv::kMbIconWarning, "yes\n", PromptAnswer::kOk,
       "The text.", 0, "yes"},
  };
  // A new TypedInput and service per case, so no unread input, output or end-of-input state
  // carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TypedInput terminal(c.typed);
    kv::TerminalPromptService service(terminal.in(), terminal.out());
    kv::Prompt prompt{"115", "The text.", "tolvenmarkgate Accelerator Setup", c.style, 0};
    EXPECT_EQ(service.Ask(prompt), c.answer);
    const std::string written = terminal.Written();
    // Every style, one-button boxes included, must write the caption with a colon on its own line,
    // then the text.
    EXPECT_NE(written.find("tolvenmarkgate Accelerator Setup:\nThe text.\n"), std::string::npos) << written;
    if (c.written) {
      EXPECT_NE(written.find(c.written), std::string::npos) << written;
    }
    // Traced for "perhaps\n\nyes\n": the rejected word asks again, the empty line asks again, and
    // "yes" is the third request, giving 3.
    EXPECT_EQ(Count(written, "Answer "), c.asked) << written;
    if (c.left) {
      // value_or turns end of input into "(end)", so a consumed line fails with a readable value
      // instead of an empty optional.
      EXPECT_EQ(service.ReadLine().value_or("(end)"), c.left);
    }
  }
}

// InputEnded stays false after a complete line and turns true only once a read finds nothing left.
TEST(TerminalPromptService, EndOfInputIsKept) {
  kvtest::TypedInput terminal("folder\n");
  kv::TerminalPromptService service(terminal.in(), terminal.out());
  EXPECT_EQ(service.ReadLine().value_or("(end)"), "folder");
  EXPECT_FALSE(service.InputEnded());
  EXPECT_FALSE(service.ReadLine().has_value());
  EXPECT_TRUE(service.InputEnded());
}

TEST(UnansweredPromptService, ToldOnStderrWithTheSafeAnswer) {
  struct Case {
    const char* name;
    uint32_t style;
    PromptAnswer answer;
    const char* line;  // the answers-file line it names, when a question
  };
  const Case cases[] = {
      {"a message", kv::kMbOk | kv::kMbIconWarning, PromptAnswer::kOk, nullptr},
      {"yes or no", kv::kMbYesNo | kv::kMbIconQuestion, PromptAnswer::kNo, "\"115 yes\""},
      {"ok or cancel", kv::kMbOkCancel, PromptAnswer::kCancel, "\"115 ok\""},
      {"yes, no or cancel", kv::kMbYesNoCancel, PromptAnswer::kNo, "\"115 yes\""},
  };
  // A new service per case, with stderr captured only around Ask, so each case's output stands
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::UnansweredPromptService service("setup", "KvrSetup --help");
    testing::internal::CaptureStderr();
    const PromptAnswer answer = service.Ask(kv::Prompt{"115", "Replace it?", "caption", c.style, 0});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // the program name, the prompt id and the text.
    EXPECT_EQ(err.rfind("setup: 115: Replace it?\n", 0), 0u) << err;
    // Questions name the answers-file line that gives the id and the word of the box's first
    // button, followed by the help command in brackets.
    if (c.line) {
      EXPECT_NE(err.find(std::string("KV_PROMPT_ANSWERS with the line ") + c.line + " (KvrSetup --help)"),
                std::string::npos)
          << err;
    } else {
      // A message with one button mentions no answers variable at all.
      EXPECT_EQ(err.find("KV_PROMPT_ANSWERS"), std::string::npos) << err;
    }
  }
}

}  // namespace

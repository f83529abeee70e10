/*
 * Tests answer files for prompts. Each line that is not a comment holds a prompt id and an answer
 * word, and Next hands out a prompt's answers in file order, repeating the last once they run out.
 * Parse accepts blank lines, tabs, CRLF, surrounding blanks and any letter case in the answer
 * word. Bad lines fail with their line number, and Load adds existence and size checks.
 */
#include "common/PromptAnswers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

TEST(PromptAnswers, ParseAndAnswerInOrder) {
  std::string error;
  // 1134 gets yes then no, 1109 gets NO, and update gets Ok, matched without regard to case.
  auto a = PromptAnswers::Parse("# unattended install\n\n1134 yes\n1109\tNO\r\n1134 no\n  update  Ok  \n", &error);
  ASSERT_TRUE(a.ok()) << error;
  EXPECT_EQ(a->Next("1134"), PromptAnswer::kYes);
  EXPECT_EQ(a->Next("1134"), PromptAnswer::kNo);
  EXPECT_EQ(a->Next("1134"), PromptAnswer::kNo);  // the last answer repeats
  EXPECT_EQ(a->Next("1109"), PromptAnswer::kNo);
  EXPECT_EQ(a->Next("update"), PromptAnswer::kOk);
  // An id with no line gives nullopt.
  EXPECT_EQ(a->Next("1137"), std::nullopt);
  EXPECT_FALSE(a->Has("1137"));
}

TEST(PromptAnswers, BadLinesAreRefusedWithTheirNumber) {
  const char* bad[] = {"1134", "1134 maybe", "1134 yes please"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    std::string error;
    auto a = PromptAnswers::Parse(std::string("# first\n") + line + "\n", &error);
    EXPECT_FALSE(a.ok());
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
}

TEST(PromptAnswers, LoadFile) {
  kvtest::TempDir dir;
  std::string error;
  EXPECT_EQ(PromptAnswers::Load((dir.path() / "none").string(), &error).error(), std::errc::no_such_file_or_directory);
  const auto big = dir.path() / "big";
  // One byte over kMaxFileBytes is refused, even though all of it is comment.
  std::ofstream(big) << std::string(PromptAnswers::kMaxFileBytes + 1, '#');
  EXPECT_EQ(PromptAnswers::Load(big.string(), &error).error(), std::errc::file_too_large);
  const auto good = dir.path() / "answers";
  std::ofstream(good) << "1151 cancel\n";
  auto a = PromptAnswers::Load(good.string(), &error);
  ASSERT_TRUE(a.ok()) << error;
  EXPECT_EQ(a->Next("1151"), PromptAnswer::kCancel);
}

}  // namespace
}  // namespace kv

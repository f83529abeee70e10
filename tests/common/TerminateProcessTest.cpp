/*
 * Tests TerminateProcessById. It ends a started child, which Wait then sees exit, and returns
 * false for ids it will not act on.
 */
#include "common/TerminateProcess.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kv {
namespace {

TEST(TerminateProcess, EndsAnotherProcessById) {
  ProcessStart start;
  start.program = "/bin/sleep";
  start.args = {"30"};
  auto p = Process::Start(start);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(TerminateProcessById(p->pid()));
  EXPECT_EQ(p->Wait(std::chrono::milliseconds(10000)), WaitResult::kExited);
  EXPECT_FALSE(IsProcessAlive(p->pid()));
}

TEST(TerminateProcess, FalseWhenItCannotBeEnded) {
  struct Case {
    const char* name;
    ProcessId pid;
  };
  // On POSIX, zero and negative ids name process groups or every process, and the caller's own id
  // is refused too; 0x7FFFFFF0 is a large id where no process is expected.
  const Case cases[] = {
      {"no id", 0},
      {"every process", -1},
      {"a process group", -100},
      {"itself", CurrentProcessId()},
      {"no such process", 0x7FFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TerminateProcessById(c.pid));
  }
}

}  // namespace
}  // namespace kv

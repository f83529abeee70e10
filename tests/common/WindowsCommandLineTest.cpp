// Windows command-line text split into a Linux argument vector.
#include "common/WindowsCommandLine.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// In the program part, backslashes stay as written and a quote ends it. In arguments, 2n
// backslashes before a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n
// and a literal quote, and backslashes before anything else stay. For example, a, two backslashes,
// a quote, then b c and a quote becomes a single backslash in a\b c.
TEST(WindowsCommandLine, SplitsByTheRuntimeRules) {
  struct Case {
    const char* line;
    std::vector<std::string> argv;
    bool quoted;
  };
  const Case cases[] = {
      {"", {}, false},
      {"   ", {}, false},
      {"/opt/kv/KvUi /RegServer /INSTALL ", {"/opt/kv/KvUi", "/RegServer", "/INSTALL"}, false},
      {"\"/opt/my kv/KvUi\" /UNREGSERVER /UNINSTALL /UPGRADE",
       {"/opt/my kv/KvUi", "/UNREGSERVER", "/UNINSTALL", "/UPGRADE"},
       true},
      // The program keeps its backslashes; a quote ends it even after one.
      {"C:\\a\\b.exe x", {"C:\\a\\b.exe", "x"}, false},
      {"\"C:\\a b\\\" x", {"C:\\a b\\", "x"}, true},
      {"\"unterminated program", {"unterminated program"}, true},
      // Arguments: backslashes before quotes, quoted blanks, doubled quotes.
      {"p a\\\\\"b c\"", {"p", "a\\b c"}, false},
      {"p a\\\"b", {"p", "a\"b"}, false},
      {"p a\\\\b", {"p", "a\\\\b"}, false},
      {"p \"a \"\"b\"\" c\"", {"p", "a \"b\" c"}, false},
      {"p \"\" x", {"p", "", "x"}, false},
      {"p\t a \t b", {"p", "a", "b"}, false},
      {"p \"open quote", {"p", "open quote"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SplitCommandLine split = SplitWindowsCommandLine(c.line);
    EXPECT_EQ(split.argv, c.argv);
    EXPECT_EQ(split.program_quoted, c.quoted);
  }
  // A line longer than kMaxCommandLineBytes yields no arguments at all.
  EXPECT_TRUE(SplitWindowsCommandLine(std::string(kMaxCommandLineBytes + 1, 'a')).argv.empty());
}

// The program is wrapped in quotes only when it holds a blank, and the argument text is appended
// unchanged; the result splits back into the same program and arguments.
TEST(WindowsCommandLine, QuotesAProgramWithABlank) {
  EXPECT_EQ(QuoteProgramForCommandLine("/opt/kv/KvUi", " /AUTOMATION"), "/opt/kv/KvUi /AUTOMATION");
  EXPECT_EQ(QuoteProgramForCommandLine("/opt/my kv/KvUi", " /AUTOMATION"), "\"/opt/my kv/KvUi\" /AUTOMATION");
  auto split = SplitWindowsCommandLine(QuoteProgramForCommandLine("/opt/my kv/KvUi", " /RegServer /INSTALL "));
  EXPECT_EQ(split.argv, (std::vector<std::string>{"/opt/my kv/KvUi", "/RegServer", "/INSTALL"}));
}

}  // namespace
}  // namespace kv

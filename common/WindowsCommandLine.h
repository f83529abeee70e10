#pragma once
// Command-line text as Windows programs take it, split into the argument vector a
// Linux program is started with. The first word is the program: up to the closing
// quote when it begins with one, else up to the first blank, backslashes taken as they
// are. Later words follow the C runtime's rules: blanks separate words outside quotes;
// 2n backslashes before a quote give n backslashes and the quote opens or closes a
// quoted part; 2n+1 give n backslashes and a literal quote; other backslashes stay;
// two quotes inside a quoted part give one literal quote.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct SplitCommandLine {
  std::vector<std::string> argv;  // argv[0] is the program; empty for a blank line
  bool program_quoted = false;    // the program was written in quotes
};

// Lines above this size are refused (an empty result).
inline constexpr size_t kMaxCommandLineBytes = 32768;

SplitCommandLine SplitWindowsCommandLine(std::string_view line);

// "\"<program>\"<switches>" when the program holds a blank, else "<program><switches>".
std::string QuoteProgramForCommandLine(const std::string& program, std::string_view switches);

}  // namespace kv

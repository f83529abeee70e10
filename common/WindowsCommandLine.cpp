/*
 * Splits a line in two phases: first the program word with only quote handling, then argument
 * words with backslash and quote rules, each word ended by a blank outside quotes.
 */
#include "common/WindowsCommandLine.h"

namespace kv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

SplitCommandLine SplitWindowsCommandLine(std::string_view line) {
  SplitCommandLine out;
  if (line.size() > kMaxCommandLineBytes) return out;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return out;
  // The program.
  std::string program;
  if (line[i] == '"') {
    out.program_quoted = true;
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    // An unclosed quote takes the rest of the line as the program.
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !IsBlank(line[i])) program += line[i++];
  }
  out.argv.push_back(std::move(program));
  // The arguments.
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    // A word may be empty: the text "" toggles quoting twice and pushes an empty string.
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Example: three backslashes then a quote give one backslash and a literal quote; four
        // give two backslashes, and the quote then toggles quoting.
        if (i < line.size() && line[i] == '"') {
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    out.argv.push_back(std::move(word));
  }
  return out;
}

std::string QuoteProgramForCommandLine(const std::string& program, std::string_view switches) {
  // Only a space triggers quoting, not a tab; the switches are appended as given, so they need
  // their own leading blank.
  std::string line = program.find(' ') != std::string::npos ? "\"" + program + "\"" : program;
  line += switches;
  return line;
}

}  // namespace kv

/*
 * Reads scripted answers. Load reads the file up to kMaxFileBytes and hands the text to Parse,
 * which appends each line's answer under its prompt in entries_. Next then hands out a prompt's
 * answers in order, advancing that prompt's cursor, and repeats the last one once they run out.
 * Parse and Load report a failure both as an error code and, when asked, as text.
 */
#include "common/PromptAnswers.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <strings.h>

namespace kv {
namespace {

struct AnswerName {
  PromptAnswer answer;
  const char* name;
};

// One table serves both directions, word to answer and answer to word.
constexpr AnswerName kAnswerNames[] = {
    {PromptAnswer::kOk, "ok"},         {PromptAnswer::kCancel, "cancel"}, {PromptAnswer::kAbort, "abort"},
    {PromptAnswer::kRetry, "retry"},   {PromptAnswer::kIgnore, "ignore"}, {PromptAnswer::kYes, "yes"},
    {PromptAnswer::kNo, "no"},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PromptAnswer> ParsePromptAnswer(std::string_view word) {
  for (const auto& n : kAnswerNames) {
    // The length is checked first so that strncasecmp does not accept a prefix. "YES" matches
    // "yes", while "yess" and "ye" match nothing.
    if (word.size() == std::char_traits<char>::length(n.name) &&
        strncasecmp(word.data(), n.name, word.size()) == 0)
      return n.answer;
  }
  return std::nullopt;
}

const char* PromptAnswerName(PromptAnswer answer) {
  for (const auto& n : kAnswerNames)
    if (n.answer == answer) return n.name;
  return "?";
}

Result<PromptAnswers> PromptAnswers::Parse(std::string_view text, std::string* error) {
  PromptAnswers out;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is still read, and the text then ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    line = Trim(line);
    // Trimming comes first, so an indented '#' line or a line of only blanks is skipped.
    if (line.empty() || line.front() == '#') continue;
    size_t gap = line.find_first_of(" \t");
    std::string_view prompt = line.substr(0, gap);
    // A line holding only a prompt gets an empty word, which ParsePromptAnswer rejects, so the
    // line is an error.
    std::string_view word = gap == std::string_view::npos ? std::string_view() : Trim(line.substr(gap));
    auto answer = ParsePromptAnswer(word);
    if (!answer) {
      if (error) {
        *error = "line " + std::to_string(line_no) + ": \"" + std::string(line) +
                 "\" is not \"prompt answer\" with an answer of ok, cancel, yes, no, abort, retry, ignore";
      }
      // The first bad line ends the parse, and no answers are returned.
      return std::make_error_code(std::errc::invalid_argument);
    }
    // operator[] creates the entry on first sight. "1134 yes" followed by "1134 no" gives the
    // answers {yes, no}.
    out.entries_[std::string(prompt)].answers.push_back(*answer);
  }
  return out;
}

Result<PromptAnswers> PromptAnswers::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read the answers file " + path;
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  std::string text;
  char buf[4096];
  // A final partial read sets the fail bit but leaves gcount above zero, so its bytes are still
  // appended before the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // The size is checked after each chunk, so at most 4096 bytes beyond the limit are ever held.
    if (text.size() > kMaxFileBytes) {
      if (error) *error = "the answers file " + path + " is larger than 1 MiB";
      return std::make_error_code(std::errc::file_too_large);
    }
  }
  std::string why;
  auto parsed = Parse(text, &why);
  if (!parsed.ok() && error) *error = path + ": " + why;
  return parsed;
}

std::optional<std::string> PromptAnswers::PathFromEnvironment() {
  const char* v = std::getenv(kEnvironmentVariable);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<PromptAnswer> PromptAnswers::Next(std::string_view prompt) {
  auto it = entries_.find(prompt);
  if (it == entries_.end() || it->second.answers.empty()) return std::nullopt;
  Entry& e = it->second;
  // The cursor stops at the size. For {yes, no} the calls give yes, no, no, no and so on.
  PromptAnswer a = e.answers[e.next < e.answers.size() ? e.next : e.answers.size() - 1];
  if (e.next < e.answers.size()) ++e.next;
  return a;
}

// Has does not consume an answer. An entry exists only once it has an answer.
bool PromptAnswers::Has(std::string_view prompt) const { return entries_.find(prompt) != entries_.end(); }

}  // namespace kv

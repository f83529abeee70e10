/*
 * Parses the commands of scan entries into the program file they run, and stores entries as
 * '|'-separated lines. Syntax decides how a command is read: as a registry command, a shell line
 * from a file, or a plain path. CanonicalExecutable gives the same lower-case '\' form that
 * CanonicalPath does, so commands and process paths compare alike.
 */
#include "KvUi/spyware/CScanEntry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/SplitString.h"
#include "platform/Clock.h"

namespace kv {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Backslashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string Slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Decimal conversion as atoi does it: leading blanks, a sign, digits; anything else 0.
int64_t LeadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool IsInterpreter(std::string_view word) {
  auto slash = word.rfind('/');
  std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  // Only the base name is compared, so "/usr/bin/bash" and "bash" both count.
  for (std::string_view name : {"sh", "bash", "dash", "python3", "perl"})
    if (base == name) return true;
  return false;
}

// A bare program name as the session would find it in PATH.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty()) return name;
  std::vector<std::string> dirs;
  SplitString(path, ':', dirs, false);
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // A candidate must be a regular file the process may execute. When none is found, or PATH is
    // unset, the bare name comes back unchanged.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return name;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string CanonicalPath(std::string_view path) { return Backslashed(LowerAscii(path)); }

std::string RegistryCommandExecutable(std::string_view command) {
  std::string lower = LowerAscii(command);
  std::string_view result;
  // Searching the lower-cased copy and cutting the original works because LowerAscii keeps every
  // offset; "rundll32.exe C:\x\y.dll,Start" gives "C:\x\y.dll".
  if (auto at = lower.find("rundll32"); at != std::string::npos) {
    auto blank = lower.find(' ', at + 8);
    if (blank != std::string::npos) {
      std::string_view rest = command.substr(blank + 1);
      result = rest.substr(0, rest.find(','));
    }
  } else if (auto quote = command.find('"'); quote != std::string_view::npos) {
    std::string_view rest = command.substr(quote + 1);
    result = rest.substr(0, rest.find('"'));
  } else if (auto cut = command.find(" /"); cut != std::string_view::npos) {
    result = command.substr(0, cut);
  } else if (auto dash = command.find(" -"); dash != std::string_view::npos) {
    result = command.substr(0, dash);
  } else {
    result = command;
  }
  return std::string(TrimBlanks(Backslashed(result)));
}

std::vector<std::string> SplitCommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Single quotes take everything literally; a backslash escapes the next character inside
    // double quotes and outside quotes. For example, sh -c 'echo hi' gives "sh", "-c" and "echo
    // hi".
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < command.size()) {
        word += command[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      // An empty pair of quotes still makes an empty word, because the quote marks the word as
      // started.
      inWord = true;
      if (c == '"' || c == '\'')
        quote = c;
      else if (c == '\\' && i + 1 < command.size())
        word += command[++i];
      else
        word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string ShellCommandExecutable(std::string_view command) {
  auto words = SplitCommandWords(command);
  if (words.empty()) return {};
  std::string program = words[0];
  // For an interpreter, the program is the first argument that is not an option, so "bash -x
  // /opt/run.sh a" gives "/opt/run.sh". At -c, -m, -e or -E, or when no argument follows, the
  // interpreter itself stays the program.
  if (IsInterpreter(program)) {
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      // "-c" and "-m" run text or a module, not a file of their own
      if (w == "-c" || w == "-m" || w == "-e" || w == "-E") break;
      if (!w.empty() && w[0] == '-') continue;
      program = w;
      break;
    }
  }
  if (program.find('/') == std::string::npos) program = FindInPath(program);
  return program;
}

std::string CScanEntry::TypeName() const {
  switch (type) {
    case kEntryApplication: return "Application";
    case kEntryBrowserHelper: return "Browser Helper";
    case kEntryToolbar: return "IE Toolbar";
    case kEntryHijacker: return "IE Hijacker";
    case kEntryLayeredProvider: return "Layered Service Provider";
    case kEntryNameSpace: return "Winsock2 Namespace";
    default: return {};
  }
}

CommandSyntax CScanEntry::Syntax() const {
  if (type == kEntryLayeredProvider || type == kEntryNameSpace) return CommandSyntax::kPath;
  // Providers are checked first. After that, a shortcut path means a file-based entry read as a
  // shell line, and a registry name means a registry command.
  if (!shortcutPath.empty()) return CommandSyntax::kShell;
  if (!registryName.empty()) return CommandSyntax::kRegistry;
  // A process: no registry value and no file of its own.
  return type == kEntryApplication ? CommandSyntax::kPath : CommandSyntax::kRegistry;
}

std::string CScanEntry::ExecutableFile() const {
  switch (Syntax()) {
    case CommandSyntax::kRegistry: return Slashed(RegistryCommandExecutable(command));
    case CommandSyntax::kShell: return ShellCommandExecutable(command);
    case CommandSyntax::kPath: return std::string(TrimBlanks(command));
  }
  return {};
}

std::string CScanEntry::ExecutablePath() const {
  // Registry commands already come back in '\' form from RegistryCommandExecutable; the others are
  // converted here.
  if (Syntax() == CommandSyntax::kRegistry) return RegistryCommandExecutable(command);
  return Backslashed(ExecutableFile());
}

std::string CScanEntry::CanonicalExecutable() const { return LowerAscii(ExecutablePath()); }

bool CScanEntry::ProgramMissing() const {
  // Only shell-syntax entries can report a missing program. is_regular_file follows symbolic links
  // and reports false on error.
  if (Syntax() != CommandSyntax::kShell) return false;
  const std::string file = ExecutableFile();
  std::error_code ec;
  return file.empty() || !std::filesystem::is_regular_file(file, ec);
}

std::string EscapeLineField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '|') {
      out += "%7C";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '%') {
      // Only a '%' that the reader would take for an escape is escaped itself.
      std::string next = LowerAscii(field.substr(i + 1, 2));
      // "50%7c" is written as "50%257c" and reads back as "50%7c", while "50% off" stays as it is;
      // the check ignores case.
      bool looksEscaped = next == "7c" || next == "0d" || next == "0a" || next == "25";
      out += looksEscaped ? "%25" : "%";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeLineField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // Codes are matched in either case; a '%' with no known code after it is copied unchanged.
    if (field[i] == '%' && i + 2 < field.size()) {
      std::string code = LowerAscii(field.substr(i + 1, 2));
      char c = 0;
      if (code == "7c") c = '|';
      else if (code == "0d") c = '\r';
      else if (code == "0a") c = '\n';
      else if (code == "25") c = '%';
      if (c) {
        out += c;
        i += 2;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string CScanEntry::ToLine() const {
  // The fields are, in order: type, name, machine-wide flag, registry name, shortcut path,
  // command, folder pattern and status. The text fields are escaped so that no '|' or line break
  // can split a record.
  return std::to_string(type) + '|' + EscapeLineField(name) + '|' + (machineWide ? "1" : "0") + '|' +
         EscapeLineField(registryName) + '|' + EscapeLineField(shortcutPath) + '|' + EscapeLineField(command) +
         '|' + EscapeLineField(folderPattern) + '|' + std::to_string(static_cast<int32_t>(status));
}

std::string CScanEntry::ToRecordLine() const {
  // A record line adds the removal time as a ninth field.
  return ToLine() + '|' + std::to_string(removalTime);
}

void CScanEntry::FromLine(std::string_view line) {
  std::vector<std::string> f;
  SplitString(line, '|', f, true);
  *this = CScanEntry{};
  // The entry was reset first, so fields missing from a short line keep their defaults; a line
  // from ToLine leaves removalTime untouched.
  size_t n = f.size();
  if (n > 0) type = static_cast<int>(LeadingNumber(f[0]));
  if (n > 1) name = UnescapeLineField(f[1]);
  if (n > 2) machineWide = f[2] == "1";
  if (n > 3) registryName = UnescapeLineField(f[3]);
  if (n > 4) shortcutPath = UnescapeLineField(f[4]);
  if (n > 5) command = UnescapeLineField(f[5]);
  if (n > 6) folderPattern = UnescapeLineField(f[6]);
  if (n > 7) status = static_cast<uint32_t>(LeadingNumber(f[7]));
  if (n > 8) removalTime = LeadingNumber(f[8]);
}

void CScanEntry::StampRemovalTime() { removalTime = CalendarNowMs() / 1000; }

bool CScanEntry::IsOlderThan(int days) const { return IsOlderThan(days, CalendarNowMs() / 1000); }

bool CScanEntry::IsOlderThan(int days, int64_t nowSeconds) const {
  // A removal time of zero means none was stamped, so such an entry never counts as old.
  if (removalTime == 0) return false;
  // Only whole days count, and the test is strictly greater: removal 4 days and 1 hour before now
  // gives 4, which is older than 3 but not older than 4.
  return (nowSeconds - removalTime) / kSecondsPerDay > days;
}

void CScanEntryList::Add(const CScanEntry& entry) {
  if (entries_.size() == entries_.capacity()) {
    // The list grows by an eighth of its capacity, kept between 4 and 1024 slots: capacity 0
    // becomes 4, 80 becomes 90, and 16000 becomes 17024.
    size_t step = std::clamp<size_t>(entries_.capacity() / 8, 4, 1024);
    entries_.reserve(entries_.capacity() + step);
  }
  entries_.push_back(entry);
}

void CScanEntryList::RemoveAt(size_t index) {
  if (index < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace kv

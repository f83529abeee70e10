#pragma once
// One auto-start entry that a scan found, with its two one-line text forms
// ("scan.log", "removal.log", "retry.dat" take 8 fields; the removed-entries lists take
// a ninth, the removal time), and the list that holds such entries.
//
// Paths keep their case everywhere: matching goes through the canonical form (lower
// case, '\' for '/'), file and process operations take ExecutableFile().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum ScanEntryType : int {
  kEntryApplication = 0,
  kEntryBrowserHelper = 1,
  kEntryToolbar = 2,
  kEntryHijacker = 3,  // made by no scan; read back from lists only
  kEntryLayeredProvider = 4,
  kEntryNameSpace = 5,
};

// How an entry's command is read.
enum class CommandSyntax {
  kRegistry,  // a Windows command line (Run, helper objects, toolbars): the cut rules
  kShell,     // a Linux command line (autostart file, unit, crontab): words
  kPath,      // already a file path (processes, providers)
};

class CScanEntry {
 public:
  int type = kEntryApplication;
  std::string name;
  bool machineWide = false;
  std::string registryName;
  // The file the entry comes from: the autostart file, the unit's link, the crontab,
  // the file that lists a preloaded library. Empty for registry entries and processes.
  std::string shortcutPath;
  std::string command;
  std::string folderPattern;
  uint32_t status = 0;
  int64_t removalTime = 0;  // seconds since 1970, 0 until removed

  // "Application", "Browser Helper" ...; empty for an unknown type.
  std::string TypeName() const;
  CommandSyntax Syntax() const;
  // The executable of the command, '/' turned into '\', case kept.
  std::string ExecutablePath() const;
  // The same as a file to act on ('/' form, case kept).
  std::string ExecutableFile() const;
  // The executable's canonical form, the text that signatures are matched against.
  std::string CanonicalExecutable() const;
  // A Linux command (an autostart file's, a unit's) whose program file is not there:
  // the entry starts nothing.
  bool ProgramMissing() const;

  std::string ToLine() const;        // 8 fields
  std::string ToRecordLine() const;  // 9 fields
  // Reads either form; fields missing at the end keep their defaults.
  void FromLine(std::string_view line);

  void StampRemovalTime();  // now, from the current clock
  bool IsOlderThan(int days) const;
  bool IsOlderThan(int days, int64_t nowSeconds) const;

  bool operator==(const CScanEntry&) const = default;
};

// A list that grows at its end by an eighth of its size (at least 4, at most 1024
// elements at a time).
class CScanEntryList {
 public:
  void Add(const CScanEntry& entry);
  void RemoveAt(size_t index);
  void Clear() { entries_.clear(); }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  CScanEntry& operator[](size_t i) { return entries_[i]; }
  const CScanEntry& operator[](size_t i) const { return entries_[i]; }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t Capacity() const { return entries_.capacity(); }

 private:
  std::vector<CScanEntry> entries_;
};

// Rule of the registry commands: rundll32's library, the quoted program, or the text
// before the first " /" or " -"; '/' becomes '\', blanks trimmed.
std::string RegistryCommandExecutable(std::string_view command);
// A Linux command line's executable: its first word, or for an interpreter (sh, bash,
// dash, python3, perl) the script it runs. Quotes and backslashes as the Desktop Entry
// and systemd formats write them.
std::string ShellCommandExecutable(std::string_view command);
// Splits a Linux command line into words (double and single quotes, backslash escapes).
std::vector<std::string> SplitCommandWords(std::string_view command);
// Lower case (ASCII), '/' as '\'.
std::string CanonicalPath(std::string_view path);
// Lower case (ASCII).
std::string LowerAscii(std::string_view text);

// The escaping of a line field: '|', CR and LF as %7C, %0D, %0A (and a '%' that would
// read as one of these as %25); text without them stays as it is.
std::string EscapeLineField(std::string_view field);
std::string UnescapeLineField(std::string_view field);

}  // namespace kv

// The scan entry: its executable by the command's syntax, its line forms and its age.
#include <gtest/gtest.h>

#include "KvUi/spyware/CScanEntry.h"

namespace {

using kv::CScanEntry;

// Each command is read by the registry rules in three ways: the free function, an entry's
// ExecutablePath, and its lowercased CanonicalExecutable. The expected values show the rules. A
// rundll32 prefix gives its argument, or nothing when there is none. A quoted path runs to its
// closing quote. An unclosed quote takes the rest of the line with '/' turned to '\'. An unquoted
// path is cut before the first " /" or " -", so "Evil Co" keeps its blank. Outer blanks are
// trimmed.
TEST(ScanEntryTest, RegistryCommandsGiveTheirExecutable) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"RunDll32.EXE C:\\Windows\\Evil.DLL,Start", "C:\\Windows\\Evil.DLL"},
      {"rundll32 \"C:\\Program Files\\x.dll\"", "\"C:\\Program Files\\x.dll\""},
      {"rundll32", ""},
      {"\"C:\\Program Files\\Evil Co\\Agent.exe\" /min -q", "C:\\Program Files\\Evil Co\\Agent.exe"},
      {"\"C:\\Unclosed Quote\\A.exe /x", "C:\\Unclosed Quote\\A.exe \\x"},
      {"C:\\Tools\\Agent.EXE /Start", "C:\\Tools\\Agent.EXE"},
      {"C:\\Tools\\Agent.exe -hide", "C:\\Tools\\Agent.exe"},
      {"  C:\\Tools\\Plain.exe  ", "C:\\Tools\\Plain.exe"},
      {"/Home/U/Evil Co/SpyAgent -x", "\\Home\\U\\Evil Co\\SpyAgent"},
      // The cut rule keeps the interpreter of an unquoted Linux command line.
      {"/usr/bin/python3 /home/u/spy.py", "\\usr\\bin\\python3"},
      {"\"/home/U/Evil Co/SpyAgent\" 30", "\\home\\U\\Evil Co\\SpyAgent"},
  };
  for (const auto& c : cases) {
    // Names the failing command in the output, since one test walks every case.
    SCOPED_TRACE(c.command);
    EXPECT_EQ(kv::RegistryCommandExecutable(c.command), c.expected);
    CScanEntry e;
    // With a registry name set, the entry is expected to read its command by the registry rules,
    // so ExecutablePath must agree with RegistryCommandExecutable.
    e.registryName = "Run value";
    e.command = c.command;
    EXPECT_EQ(e.ExecutablePath(), c.expected);
    // The canonical form is the same path lowercased, which is what comparisons against database
    // items rely on.
    EXPECT_EQ(e.CanonicalExecutable(), kv::LowerAscii(c.expected));
  }
}

// Shell syntax skips a known interpreter and its options, and returns the script. Quotes (single
// or double) and backslash escapes are removed, and empty text gives empty.
TEST(ScanEntryTest, LinuxCommandsGiveTheirProgramOrScript) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"/usr/bin/python3 /home/U/Spy.py --quiet", "/home/U/Spy.py"},
      {"/bin/sh -x \"/home/U/Evil Co/Run Me.sh\"", "/home/U/Evil Co/Run Me.sh"},
      {"\"/home/U/Evil Co/SpyAgent\" --Daemon", "/home/U/Evil Co/SpyAgent"},
      {"/home/U/Evil\\ Co/SpyAgent -x", "/home/U/Evil Co/SpyAgent"},
      {"'/opt/A B/run' x", "/opt/A B/run"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(kv::ShellCommandExecutable(c.command), c.expected);
  }
  // "-c" runs text: the interpreter itself is the program, found in PATH.
  std::string shell = kv::ShellCommandExecutable("bash -c 'echo hi'");
  // Only the leading '/' and the last component are checked, because where bash lives differs
  // between systems; the leading '/' shows it was resolved to an absolute path.
  EXPECT_EQ(shell.front(), '/');
  EXPECT_EQ(shell.substr(shell.rfind('/')), "/bash");
  CScanEntry e;
  // A shortcut path (an autostart .desktop file) makes the entry read its command by shell rules.
  e.shortcutPath = "/home/U/.config/autostart/Spy.desktop";
  e.command = "/usr/bin/python3 /home/U/Spy.py";
  EXPECT_EQ(e.Syntax(), kv::CommandSyntax::kShell);
  EXPECT_EQ(e.ExecutableFile(), "/home/U/Spy.py");
  // ExecutableFile keeps the file's own slashes, while ExecutablePath turns them into backslashes.
  EXPECT_EQ(e.ExecutablePath(), "\\home\\U\\Spy.py");
  // A process keeps its whole path, blanks and " -" included.
  CScanEntry process;
  // With neither a registry name nor a shortcut, the syntax is kPath and the whole command is the
  // file, even with " -" inside it.
  process.command = "/home/U/My -Tools/Agent";
  EXPECT_EQ(process.Syntax(), kv::CommandSyntax::kPath);
  EXPECT_EQ(process.ExecutableFile(), "/home/U/My -Tools/Agent");
}

TEST(ScanEntryTest, TypeNames) {
  const char* names[] = {"Application", "Browser Helper", "IE Toolbar", "IE Hijacker", "Layered Service Provider",
                         "Winsock2 Namespace", ""};
  // Seven names, indexes 0 to 6, so the loop stops at 6; type 6 already has no name.
  for (int t = 0; t <= 6; ++t) {
    CScanEntry e;
    e.type = t;
    EXPECT_EQ(e.TypeName(), names[t]);
  }
  CScanEntry e;
  // A negative type gives the empty name too, rather than reading outside the table.
  e.type = -1;
  EXPECT_EQ(e.TypeName(), "");
}

// Every field is set so a round trip checks each one. The status 0x10000003 appears as 268435459
// in the line, and the empty shortcut path appears as an empty field.
CScanEntry Sample() {
  CScanEntry e;
  e.type = 2;
  e.name = "Evil Bar";
  e.machineWide = true;
  e.registryName = "{1234}";
  e.shortcutPath = "";
  e.command = "C:\\Evil\\bar.dll";
  e.folderPattern = "\\evil\\";
  e.status = 0x10000003;
  e.removalTime = 1700000000;
  return e;
}

// ToLine writes eight '|'-joined fields, with machineWide as 1. ToRecordLine adds the removal time
// as a ninth field, and FromLine of that line restores an equal entry.
TEST(ScanEntryTest, LinesKeepThePlainFormAndRoundTrip) {
  CScanEntry e = Sample();
  EXPECT_EQ(e.ToLine(), "2|Evil Bar|1|{1234}||C:\\Evil\\bar.dll|\\evil\\|268435459");
  EXPECT_EQ(e.ToRecordLine(), "2|Evil Bar|1|{1234}||C:\\Evil\\bar.dll|\\evil\\|268435459|1700000000");
  CScanEntry back;
  back.FromLine(e.ToRecordLine());
  EXPECT_EQ(back, e);
  // Fields that hold the separator, line ends or escape-like text come back unchanged.
  const char* awkward[] = {"a|b", "x\r\ny", "100%", "%7C literal", "%25", "%0a%", "|", "%", "%%7C|"};
  for (const char* text : awkward) {
    SCOPED_TRACE(text);
    CScanEntry f = Sample();
    f.name = text;
    f.command = std::string("/home/u/") + text;
    f.shortcutPath = text;
    std::string line = f.ToRecordLine();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Nine fields give exactly eight separators, so no field text added one.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 8);
    CScanEntry g;
    g.FromLine(line);
    EXPECT_EQ(g, f);
  }
}

// Only "1" reads as machine-wide ("yes" and "01" do not). A non-number type reads as 0, and
// missing fields keep their defaults. An eight-field line leaves the removal time at 0, a status
// of -1 wraps to 0xFFFFFFFF, and fields past the ninth are ignored.
TEST(ScanEntryTest, ShortAndOddLinesRead) {
  struct Case {
    const char* line;
    int type;
    bool machineWide;
    uint32_t status;
    int64_t removal;
    const char* command;
  } cases[] = {
      {"0|n|1|r|s|c|f|5", 0, true, 5, 0, "c"},
      {"1|n|yes|r|s|c|f|5|99", 1, false, 5, 99, "c"},
      {"x|n|01", 0, false, 0, 0, ""},
      {"4", 4, false, 0, 0, ""},
      {"", 0, false, 0, 0, ""},
      {"3|||||cmd||-1|12|extra", 3, false, 0xFFFFFFFFu, 12, "cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CScanEntry e;
    e.FromLine(c.line);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.machineWide, c.machineWide);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.removalTime, c.removal);
    EXPECT_EQ(e.command, c.command);
  }
}

TEST(ScanEntryTest, AgeCountsWholeDaysAndAnEightFieldLineIsNeverOld) {
  CScanEntry e;
  e.FromLine("0|n|1|r|s|c|f|5");
  // A removal time of 0 is never old, whatever the clock, and neither is an age limit of zero or
  // less.
  EXPECT_FALSE(e.IsOlderThan(0, 4000000000));
  EXPECT_FALSE(e.IsOlderThan(-5, 4000000000));
  e.removalTime = 1000000;
  // 31*86400-1 seconds is 30 whole days and 86399 seconds; older than 30 needs 31 whole days,
  // which the next line reaches.
  EXPECT_FALSE(e.IsOlderThan(30, 1000000 + 31 * 86400 - 1));  // 30 whole days
  EXPECT_TRUE(e.IsOlderThan(30, 1000000 + 31 * 86400));
  EXPECT_FALSE(e.IsOlderThan(30, 1000000 - 400 * 86400));  // a clock set back
  // The stamp takes the current clock, so the entry is then not older than even 0 days.
  e.StampRemovalTime();
  EXPECT_GT(e.removalTime, 1700000000);
  EXPECT_FALSE(e.IsOlderThan(0));
}

// A hundred adds leave at most twelve spare slots, which shows the list grows in fixed steps
// rather than by doubling.
TEST(ScanEntryTest, ListGrowsByItsStep) {
  kv::CScanEntryList list;
  for (int i = 0; i < 100; ++i) {
    CScanEntry e;
    e.type = i;
    list.Add(e);
  }
  EXPECT_EQ(list.Size(), 100u);
  EXPECT_EQ(list[99].type, 99);
  EXPECT_LE(list.Capacity(), 100u + 12u);
  list.RemoveAt(0);
  // An index past the end is ignored, so the size stays 99 after the valid removal of entry 0
  // shifted the rest down.
  list.RemoveAt(500);
  EXPECT_EQ(list.Size(), 99u);
  EXPECT_EQ(list[0].type, 1);
}

}  // namespace

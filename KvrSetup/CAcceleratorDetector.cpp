/*
 * Recognises the three competitors of the fixed table and runs their own uninstallers. IsRunning
 * matches a running program's file name and accepts it only in a folder IsRootOnlyFolder passes;
 * FindInRegistry matches a SOFTWARE subkey and reads the folder and uninstall command stored
 * there. Uninstall asks Command for an argv, which every kind sends through CheckUninstallCommand,
 * starts it, then polls every half second: it grows the uninstaller's process family, answers the
 * family's windows by the row's dialog rules and may switch to a second-stage process. The done_
 * flag is shared by all of these: once set, by a decline, a start that failed or an ended
 * uninstaller, the detector matches nothing again.
 */
#include "KvrSetup/CAcceleratorDetector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"
#include "common/WindowsCommandLine.h"
#include "common/WindowsFileName.h"
#include "platform/Clock.h"
#include "platform/Notice.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Each byte goes through unsigned char before toupper, so bytes above 127 are not passed as
// negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Only `word` is upper-cased here; the caller passes text that is already upper-case. For example,
// Holds(Upper("SlipStream Inc"), "SlipStream") is true.
bool Holds(const std::string& upper_text, const std::string& word) { return upper_text.find(Upper(word)) != std::string::npos; }

// A Windows path as the registry gives it: '\' is '/'.
std::string LinuxPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Gives the text after the last slash once backslashes are converted, or the whole string when
// there is none: "C:\Prog\PropelAC.exe" gives "PropelAC.exe".
std::string FileNameOf(const std::string& path) {
  std::string p = LinuxPath(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsProgramNamed(const std::string& path, const std::vector<std::string>& names) {
  const std::string file = FileNameOf(path);
  for (const auto& name : names) {
    if (IsSameProgramName(file, name)) return true;
  }
  return false;
}

}  // namespace

// The table is built once, on the first call; detectors keep row_ as a reference into it, which
// holds because the static lives until the program ends.
const std::vector<CompetitorRow>& CompetitorRows() {
  using A = DialogRule::Action;
  static const std::vector<CompetitorRow> rows = [] {
    std::vector<CompetitorRow> r(3);
    CompetitorRow& propel = r[0];
    propel.name = "Propel Accelerator";
    propel.programs = {"PropelAC.exe"};
    propel.registry_word = "Propel";
    propel.folder_key = "Propel Accelerator";
    propel.folder_value = "InstallLocation";
    propel.command = CompetitorRow::Command::kFolderProgram;
    propel.program = "trayctl.exe";
    propel.program_switch = "/UNINSTALL";
    {
      // Answer acts on the first rule that matches, so this rule must come before `no`. A title
      // such as "UNINSTALL PROPEL" also matches the single word of `no` and would otherwise get
      // its command.
      DialogRule press;
      press.title_words = {{"UNINSTALL", "PROPEL"}, {"UNINSTALL", "PROLOGX5"}, {"UNINSTALL", "NDEMAND"}};
      press.action = A::kPressButton;
      press.button_text = "UNINSTALL";
      DialogRule no;
      no.title_words = {{"PROPEL"}, {"PROLOGX5"}, {"NDEMAND"}, {"NFERNO"}};
      no.command = 7;
      propel.dialogs = {press, no};
    }
    propel.second_stage = {"prpl_uninstall.exe", "unwise.exe"};

    CompetitorRow& slip = r[1];
    slip.name = "Slipstream Accelerator";
    slip.registry_word = "SlipStream";
    slip.folder_value = "InstallationDir";
    slip.folder_separator = true;
    slip.uninstall_value = "UninstallPath";
    slip.fallback_key = "SOFTWARE\\SlipStream";
    slip.command = CompetitorRow::Command::kRegistryValue;
    {
      // follow_owner makes Uninstall follow the process that owns the matching dialog from then
      // on.
      DialogRule yes_follow;
      yes_follow.title_words = {{"SLIPSTREAM", "ACCELERATOR", "WEB"},
                                {"RAPID LOADER", "ACCELERATOR", "WEB"},
                                {"HIGH", "SPEED", "DIAL-UP"}};
      yes_follow.command = 6;
      yes_follow.follow_owner = true;
      DialogRule active;
      active.title_words = {{"APPLICATION ACTIVE"}};
      active.command = 6;
      DialogRule subsystem;
      subsystem.title_words = {{"16 BIT WINDOWS SUBSYSTEM"}};
      subsystem.command = 1;
      slip.dialogs = {yes_follow, active, subsystem};
    }

    CompetitorRow& quick = r[2];
    quick.name = "QuickCat Accelerator";
    quick.programs = {"iaclim.exe", "iaclim~1.exe"};
    quick.registry_word = "QuikCAT";
    quick.command = CompetitorRow::Command::kApplicationEntry;
    {
      DialogRule click;
      // In Answer this replaces any title_words test: the title must hold the application name
      // read from the registry.
      click.title_holds_app_name = true;
      click.class_words = {"MSIDIALOGCLOSECLASS", "MSIDIALOGNOCLOSECLASS"};
      click.action = A::kClickControl;
      // Answer clicks the first id in this list that the window actually has.
      click.controls = {1620, 1729, 1698, 1643};
      quick.dialogs = {click};
    }
    // Only this row also shows the error message box when its uninstaller cannot start.
    quick.message_when_not_started = true;
    return r;
  }();
  return rows;
}

// A relative or empty path, or one that canonical cannot resolve (for example a missing folder),
// gives false. For "/tmp/x": "/" and "/tmp" pass because they are root's, and /tmp is sticky and
// not the last folder; "/tmp/x" must be root's (or setup's own user's when setup is not root) and
// must not be group- or world-writable.
bool IsRootOnlyFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return false;
  const uid_t own = ::geteuid();
  auto owner_ok = [own](const struct stat& st) { return st.st_uid == 0 || (own != 0 && st.st_uid == own); };
  // Every folder from the root down, as named and as the links lead.
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return false;
  // Checking both forms means neither the spelled path nor the path its links lead to can pass
  // through a folder another user controls.
  for (const fs::path& path : {fs::path(folder).lexically_normal(), real}) {
    std::vector<fs::path> parts;
    for (const auto& part : path)
      if (!part.empty()) parts.push_back(part);
    fs::path walked;
    for (size_t i = 0; i < parts.size(); ++i) {
      walked /= parts[i];
      struct stat st {};
      if (::lstat(walked.c_str(), &st) != 0 || !owner_ok(st)) return false;
      // A link's own mode bits mean nothing. The folder it leads to is checked when the canonical
      // path is walked.
      if (S_ISLNK(st.st_mode)) continue;  // a link of root's in a folder only root writes
      if (!S_ISDIR(st.st_mode)) return false;
      const bool last = i + 1 == parts.size();
      // Above the folder a sticky folder (/tmp) keeps others from replacing what is ours.
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX))) return false;
    }
  }
  return true;
}

// The steps run in order: absolute path, unquoted ambiguity, mapping of a missing file, both
// folder checks, then owner and mode of the resolved file. The first one that fails gives the
// refusal.
std::optional<std::vector<std::string>> CheckUninstallCommand(std::vector<std::string> argv, bool quoted,
                                                               std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<std::vector<std::string>> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  // Every refusal goes through refuse, which fills `why` only when the caller gave one.
  if (argv.empty() || argv[0].empty()) return refuse("no uninstall command is recorded");
  std::string program = LinuxPath(argv[0]);
  if (program[0] != '/') return refuse(program + " is not a full path");
  // An unquoted "/opt/my prog/unins /S" must not run "/opt/my".
  if (!quoted && argv.size() > 1) {
    // Trace for argv {"/opt/my", "prog/unins"}: "/opt/my prog/unins" is checked first, then
    // "/opt/my prog". The loop stops at "/opt", which is no longer than "/opt/my", so only the
    // lengthened paths are checked.
    fs::path longer = program + " " + LinuxPath(argv[1]);
    std::error_code ec;
    for (; longer.string().size() > program.size(); longer = longer.parent_path()) {
      if (fs::exists(fs::symlink_status(longer, ec))) return refuse(program + " is ambiguous without quotes");
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    fs::path p(program);
    // A name that is not a regular file is looked up with FindMappedFile in its parent folder;
    // when nothing is found the command is refused.
    auto mapped = FindMappedFile(p.parent_path(), p.filename().string());
    if (!mapped) return refuse(program + " is no program file");
    program = mapped->string();
  }
  // The folder it was found in and the program a link leads to both lie where only
  // root writes; the real program runs, so nothing beside a link can steer it.
  if (!IsRootOnlyFolder(fs::path(program).parent_path().string()))
    return refuse(program + " lies in a folder that others than root may change");
  // Links are resolved here so that the folder of the file that will really run is checked as
  // well.
  const fs::path real = fs::canonical(program, ec);
  if (ec || !IsRootOnlyFolder(real.parent_path().string()))
    return refuse(program + " leads to a folder that others than root may change");
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(real.string() + " is no program file");
  // Root ownership is required only when setup runs as root; otherwise the mode check alone
  // applies.
  if (::geteuid() == 0 && st.st_uid != 0) return refuse(real.string() + " does not belong to root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse(real.string() + " may be changed by others");
  // The resolved path replaces argv[0], so the run does not go through a link that could be
  // changed after this check.
  argv[0] = real.string();
  return argv;
}

bool CompetitorDetector::IsRunning(const std::string& program_path) {
  // Rows without programs, such as Slipstream, are never found this way; they are found only in
  // the registry.
  if (done_ || row_.programs.empty() || !IsProgramNamed(program_path, row_.programs)) return false;
  const std::string path = LinuxPath(program_path);
  // The folder keeps its trailing slash. A path with no slash gives npos + 1 = 0, an empty folder,
  // which IsRootOnlyFolder then rejects.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  // An installation counts only where only root writes: a program another user put in
  // a folder of their own is no installation setup may act on.
  if (!IsRootOnlyFolder(folder)) return false;
  // The path and folder are stored only after the folder check has passed.
  program_path_ = path;
  folder_ = folder;
  return true;
}

bool CompetitorDetector::FindInRegistry(const std::string& subkey) {
  if (done_ || !Holds(Upper(subkey), row_.registry_word)) return false;
  // For the Propel row and the subkey "Propel" this reads "SOFTWARE\Propel\Propel Accelerator"; a
  // row with an empty folder_key reads the subkey itself. The match counts even when no value is
  // found.
  const std::string key = "SOFTWARE\\" + subkey + (row_.folder_key.empty() ? "" : "\\" + row_.folder_key);
  if (!row_.folder_value.empty()) {
    folder_ = LinuxPath(seams_.registry->GetString(key, row_.folder_value).value_or(""));
    if (row_.folder_separator && !folder_.empty() && folder_.back() != '/') folder_ += '/';
  }
  if (!row_.uninstall_value.empty()) uninstall_command_ = seams_.registry->GetString(key, row_.uninstall_value).value_or("");
  return true;
}

void CompetitorDetector::GetNameAndFolder(std::string& name, std::string& folder) {
  name = row_.name;
  folder = folder_;
}

std::optional<std::vector<std::string>> CompetitorDetector::Command(std::string& folder, std::string& why) {
  switch (row_.command) {
    case CompetitorRow::Command::kFolderProgram: {
      // The folder comes from IsRunning or the registry; without an absolute folder no program
      // path can be built.
      if (folder_.empty() || folder_[0] != '/') {
        why = "its folder is not known";
        return std::nullopt;
      }
      folder = folder_;
      // The path is built here rather than parsed from a command line, so it is passed as quoted
      // and the ambiguity check is skipped.
      return CheckUninstallCommand({(fs::path(folder_) / row_.program).string(), row_.program_switch}, true, &why);
    }
    case CompetitorRow::Command::kRegistryValue: {
      // The fallback key is read only when the matched subkey gave no command; the folder is
      // filled from it only when it is still empty.
      if (uninstall_command_.empty() && !row_.fallback_key.empty()) {
        uninstall_command_ = seams_.registry->GetString(row_.fallback_key, row_.uninstall_value).value_or("");
        if (folder_.empty()) {
          folder_ = LinuxPath(seams_.registry->GetString(row_.fallback_key, row_.folder_value).value_or(""));
          if (row_.folder_separator && !folder_.empty() && folder_.back() != '/') folder_ += '/';
        }
      }
      SplitCommandLine split = SplitWindowsCommandLine(uninstall_command_);
      auto argv = CheckUninstallCommand(split.argv, split.program_quoted, &why);
      // With no remembered folder, the folder of the checked program is used.
      if (argv) folder = folder_.empty() ? fs::path((*argv)[0]).parent_path().string() : folder_;
      return argv;
    }
    case CompetitorRow::Command::kApplicationEntry: {
      std::string app = seams_.registry->GetString("SOFTWARE\\Internet Accelerator\\AppNames", "ClientAppName")
                            .value_or(kQuickCatDefaultAppName);
      std::string line =
          seams_.registry->GetString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + app, "UninstallPath")
              .value_or(kQuickCatDefaultCommand);
      uninstall_command_ = line;
      SplitCommandLine split = SplitWindowsCommandLine(line);
      auto argv = CheckUninstallCommand(split.argv, split.program_quoted, &why);
      if (argv) folder = folder_.empty() ? fs::path((*argv)[0]).parent_path().string() : folder_;
      return argv;
    }
  }
  // This is reached only when the command value is none of the three enumerators.
  why = "no uninstall command is known";
  return std::nullopt;
}

// Said once: the competitor stays as it is and is not offered again in this run (asking
// again would find the same uninstaller that cannot start).
void CompetitorDetector::NotStarted(const std::string& why) {
  // Setting done_ keeps IsRunning and FindInRegistry from matching this competitor again in this
  // run.
  done_ = true;
  Notice(("setup: the uninstaller of " + row_.name + " cannot be started: " + why + "; " + row_.name +
          " stays installed and is not offered again")
             .c_str());
  // The message box appears only when the row asks for it and a UI exists; its answer is not used.
  if (row_.message_when_not_started && seams_.ui)
    seams_.ui->MessageBox(kMsgCompetitorUninstallError, SetupMessageText(kMsgCompetitorUninstallError),
                          GetBrand().GetProductName(), kMbOkCancel | kMbIconError);
}

// A rule matches when some title group has all of its words in the title and, when class words are
// given, one of them is in the class. Only the first matching rule acts.
bool CompetitorDetector::Answer(const DesktopWindow& window, const std::string& app_name,
                                std::optional<ProcessId>& follow) {
  const std::string title = Upper(window.title);
  const std::string window_class = Upper(window.window_class);
  for (const auto& rule : row_.dialogs) {
    bool title_ok = rule.title_words.empty();
    for (const auto& group : rule.title_words) {
      title_ok = title_ok || std::all_of(group.begin(), group.end(), [&](const std::string& w) { return Holds(title, w); });
    }
    if (rule.title_holds_app_name) title_ok = !app_name.empty() && Holds(title, app_name);
    bool class_ok = rule.class_words.empty();
    for (const auto& w : rule.class_words) class_ok = class_ok || Holds(window_class, w);
    if (!title_ok || !class_ok) continue;
    switch (rule.action) {
      case DialogRule::Action::kCommand:
        seams_.windows->SendCommand(window, rule.command);
        break;
      case DialogRule::Action::kPressButton: {
        auto button = std::find_if(window.controls.begin(), window.controls.end(), [&](const DesktopControl& c) {
          return Upper(c.control_class) == "BUTTON" && Holds(Upper(c.text), rule.button_text);
        });
        // When the matching rule finds no button, the result is false; later rules are not tried
        // for this window.
        if (button == window.controls.end()) return false;
        seams_.windows->SendCommand(window, static_cast<uint32_t>(button->id));
        break;
      }
      case DialogRule::Action::kClickControl: {
        auto control = std::find_if(rule.controls.begin(), rule.controls.end(), [&](int id) {
          return std::any_of(window.controls.begin(), window.controls.end(),
                             [&](const DesktopControl& c) { return c.id == id; });
        });
        if (control == rule.controls.end()) return false;
        seams_.windows->ClickControl(window, *control);
        break;
      }
    }
    // follow is set only after the rule's action has been sent.
    if (rule.follow_owner) follow = window.owner;
    return true;
  }
  return false;
}

void CompetitorDetector::Uninstall() {
  std::string folder, why;
  auto argv = Command(folder, why);
  if (!argv) return NotStarted(why);
  // The uninstaller's working folder is one only root writes.
  if (!IsRootOnlyFolder(folder)) folder = "/";
  auto started = seams_.runner->Start(*argv, folder);
  if (!started) return NotStarted((*argv)[0] + ": " + started.error().message());
  followed_ = *started;
  const std::string app_name =
      row_.command == CompetitorRow::Command::kApplicationEntry
          ? seams_.registry->GetString("SOFTWARE\\Internet Accelerator\\AppNames", "ClientAppName")
                .value_or(kQuickCatDefaultAppName)
          : std::string();
  // The uninstaller and every process it started: only their windows are answered.
  std::set<ProcessId> family = {followed_};
  // time_limit bounds the whole wait; a timeout returns without setting done_.
  const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(seams_.time_limit.count());
  for (;;) {
    Sleep(500);
    auto processes = seams_.processes->List();
    std::optional<ProcessId> second;
    // Passes repeat until none adds a process, so a child listed before its parent still joins.
    // With family {100}, 300 (parent 200) listed before 200 (parent 100): the first pass adds 200,
    // the second adds 300, the third adds nothing.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : processes) {
        if (family.count(p.parent_pid) && family.insert(p.pid).second) grew = true;
      }
    }
    for (const auto& p : processes) {
      // When several family processes run a second-stage program, the last one in the list is
      // taken.
      if (p.pid != followed_ && family.count(p.pid) && IsProgramNamed(p.program.string(), row_.second_stage))
        second = p.pid;
    }
    // At most one window is answered in each round; the next one waits for the following poll.
    for (const auto& window : seams_.windows->List()) {
      if (!family.count(window.owner)) continue;
      std::optional<ProcessId> follow;
      if (Answer(window, app_name, follow)) {
        if (follow && *follow != followed_) second = follow;
        break;
      }
    }
    // The wait of one second comes before Follow; followed_ changes only when Follow succeeds.
    if (second) {
      Sleep(1000);
      if (seams_.runner->Follow(*second)) followed_ = *second;
    }
    // Only the end of the process now followed completes the uninstall; the end of an earlier
    // stage does not.
    if (seams_.runner->HasEnded(followed_)) {
      done_ = true;
      return;
    }
    if (MonotonicMs() >= deadline) {
      Notice(("setup: the uninstaller of " + row_.name + " did not finish in time; setup stops waiting").c_str());
      return;
    }
  }
}

}  // namespace kv

#pragma once
// Other vendors' dial-up accelerators that cannot run beside the product. Each
// detector recognises one competitor by its running program or its registry key, and
// runs that product's own uninstaller while it answers the uninstaller's dialogs. The
// three competitors are rows of one table; one uninstall loop serves them all.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KvrSetup/CompetitorSeams.h"

namespace kv {

class CAcceleratorDetector {
 public:
  virtual ~CAcceleratorDetector() = default;
  // Runs the competitor's uninstaller and follows it until it ends (or its time is up).
  virtual void Uninstall() = 0;
  // True when the program path is the competitor's program in a folder only root
  // writes; remembers the folder.
  virtual bool IsRunning(const std::string& program_path) = 0;
  // True when a subkey of HKEY_LOCAL_MACHINE "SOFTWARE" is the competitor's; remembers
  // the folder and the uninstall command.
  virtual bool FindInRegistry(const std::string& subkey) = 0;
  virtual void GetNameAndFolder(std::string& name, std::string& folder) = 0;
};

// How a dialog of a followed uninstaller is answered.
struct DialogRule {
  // The upper-cased title holds every word of one of these groups.
  std::vector<std::vector<std::string>> title_words;
  // The title holds the competitor's application name (QuickCat).
  bool title_holds_app_name = false;
  // The upper-cased class holds one of these (empty: any class).
  std::vector<std::string> class_words;
  enum class Action { kCommand, kPressButton, kClickControl } action = Action::kCommand;
  uint32_t command = 0;                // kCommand
  std::string button_text;             // kPressButton: a "Button" control whose text holds this
  std::vector<int> controls;           // kClickControl: the first of these that exists
  bool follow_owner = false;           // the dialog's process is followed from now on
};

struct CompetitorRow {
  std::string name;
  std::vector<std::string> programs;        // IsRunning: program file names
  std::string registry_word;                // FindInRegistry: the subkey name holds it
  std::string folder_key;                   // below the subkey ("" the subkey itself)
  std::string folder_value;                 // "" no folder is remembered
  bool folder_separator = false;            // a '/' is appended when missing
  std::string uninstall_value;              // the command's value beside the folder
  std::string fallback_key;                 // where both are read when missing
  enum class Command { kFolderProgram, kRegistryValue, kApplicationEntry } command = Command::kFolderProgram;
  std::string program;                      // kFolderProgram: the program in the folder
  std::string program_switch;               // ... and its switch
  std::vector<DialogRule> dialogs;
  std::vector<std::string> second_stage;    // programs followed once they appear
  bool message_when_not_started = false;    // QuickCat's error message
};

// The three competitors, in the order they are looked for.
const std::vector<CompetitorRow>& CompetitorRows();

// QuickCat's application name when the registry does not give one.
inline constexpr const char* kQuickCatDefaultAppName = "quickcat.example";
inline constexpr const char* kQuickCatDefaultCommand = "MsiExec.exe /qf /I{83A018E4-8934-41F9-B9E7-C8ADFD52FA74}";

// True when `folder` (absolute) and every folder above it, as named and as its links
// lead, belong to root (or, when setup does not run as root, to the caller) and cannot
// be written by others; above the folder itself a sticky folder such as /tmp passes.
bool IsRootOnlyFolder(const std::string& folder);

// Checks a command before it runs as an uninstaller: argv[0] must be an absolute path
// to an existing regular file (a Windows name is mapped to the Linux file of that
// name) in a folder IsRootOnlyFolder accepts; a link is followed, and the program it
// leads to must lie in such a folder too and becomes argv[0]. The program is owned by
// root when setup runs as root and writable by nobody but its owner; an unquoted
// program followed by a word that would lengthen it into an existing path is
// ambiguous. The checked argv, or nothing (and `why`, when given, says why not).
std::optional<std::vector<std::string>> CheckUninstallCommand(std::vector<std::string> argv, bool quoted,
                                                               std::string* why = nullptr);

class CompetitorDetector : public CAcceleratorDetector {
 public:
  CompetitorDetector(const CompetitorRow& row, const CompetitorSeams& seams) : row_(row), seams_(seams) {}
  void Uninstall() override;
  bool IsRunning(const std::string& program_path) override;
  bool FindInRegistry(const std::string& subkey) override;
  void GetNameAndFolder(std::string& name, std::string& folder) override;

  bool Done() const { return done_; }
  // The user keeps this competitor: it reports no match from now on.
  void Decline() { done_ = true; }
  const std::string& Folder() const { return folder_; }
  const std::string& UninstallCommand() const { return uninstall_command_; }
  ProcessId FollowedPid() const { return followed_; }

 private:
  // The uninstaller's argv and folder; nothing when it cannot be started, and why.
  std::optional<std::vector<std::string>> Command(std::string& folder, std::string& why);
  // An uninstaller that cannot start: said once, with its reason; not offered again.
  void NotStarted(const std::string& why);
  // Answers one dialog of the family; the process to follow when the rule says so.
  bool Answer(const DesktopWindow& window, const std::string& app_name, std::optional<ProcessId>& follow);

  const CompetitorRow& row_;
  const CompetitorSeams& seams_;
  std::string program_path_;
  std::string folder_;
  std::string uninstall_command_;
  bool done_ = false;
  ProcessId followed_ = 0;
};

}  // namespace kv

/*
 * Finds one user's KvUi and KvClient processes by walking the process list. A process counts when
 * /proc shows it owned by that uid, its program sits in one of the given folders, and its name
 * matches. Find records which of the two ran and the session variables of the first KvUi seen.
 * StartAgain relaunches a program with those variables.
 */
#include "KvrSetup/RunningUserInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "KvrSetup/ProductFiles.h"
#include "KvrSetup/SetupRoutines.h"
#include "common/DesktopUser.h"
#include "platform/Notice.h"
#include "platform/Process.h"

namespace kv {
namespace {

enum class Program { kNone, kUi, kProxy };

// Which of the product's programs `entry` is, when it runs as `uid` from a folder of
// `folders`.
Program ProgramOf(const ProcessEntry& entry, uid_t uid, const std::vector<std::string>& folders) {
  struct stat st {};
  // A process that has already ended fails stat and is not counted.
  if (::stat(("/proc/" + std::to_string(entry.pid)).c_str(), &st) != 0 || st.st_uid != uid) return Program::kNone;
  const std::string path = entry.program.string();
  bool ours = false;
  // Folders are compared by SameFolder, so case and trailing '/' do not matter.
  for (const auto& folder : folders) ours = ours || (!folder.empty() && SameFolder(ParentFolderOf(path), folder));
  if (!ours) return Program::kNone;
  const std::string name = entry.program.filename().string();
  if (IsSameProgramName(name, "KvUi")) return Program::kUi;
  if (IsSameProgramName(name, "KvClient")) return Program::kProxy;
  return Program::kNone;
}

}  // namespace

RunningUserInterface RunningUserInterface::Find(uid_t uid, const std::vector<std::string>& folders) {
  RunningUserInterface found;
  for (const auto& entry : ListProcesses()) {
    switch (ProgramOf(entry, uid, folders)) {
      case Program::kUi:
        // Only the first KvUi found supplies the session.
        if (!found.ui_ran_) found.session_ = SessionVariablesOfProcess(entry.pid);
        found.ui_ran_ = true;
        break;
      case Program::kProxy: found.proxy_ran_ = true; break;
      case Program::kNone: break;
    }
  }
  return found;
}

bool RunningUserInterface::UiRunsNow(uid_t uid, const std::vector<std::string>& folders) {
  for (const auto& entry : ListProcesses())
    if (ProgramOf(entry, uid, folders) == Program::kUi) return true;
  return false;
}

bool RunningUserInterface::StartAgain(const SetupSession& session, const std::string& program) const {
  ProcessStart start;
  start.program = program;
  start.working_dir = ParentFolderOf(program);
  if (session.DesktopUser) {
    start.user = *session.DesktopUser;
    start.env = DesktopUserEnvironment(*session.DesktopUser);
  }
  // Applied after the desktop user's environment, so the recorded session values win on any shared
  // name.
  for (const auto& [name, value] : session_) start.env[name] = value;
  auto ui = Process::Start(start);
  if (!ui) {
    Notice(("setup: cannot start " + program + " again: " + ui.error().message()).c_str());
    return false;
  }
  return true;
}

}  // namespace kv

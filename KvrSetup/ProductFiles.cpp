#include "KvrSetup/ProductFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "KvrSetup/SetupRoutines.h"
#include "KvrSetup/SetupUi.h"
#include "common/Brand.h"
#include "common/DesktopUser.h"
#include "common/RestartExitCode.h"
#include "common/WindowsCommandLine.h"
#include "common/WindowsFileName.h"
#include "platform/Clock.h"
#include "platform/Com.h"
#include "platform/MessageChannel.h"
#include "platform/ModuleLoader.h"
#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::error_code Errno(int e) { return {e, std::generic_category()}; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Starts a command line in a folder. The user interface's jobs run with setup's own
// rights: as root, the job itself hands the desktop user's part to that user.
Result<Process> StartCommand(const SetupSession& session, const std::string& line, const std::string& folder) {
  SplitCommandLine split = SplitWindowsCommandLine(line);
  if (split.argv.empty() || split.argv[0].empty()) return Errno(ENOENT);
  ProcessStart start;
  start.program = split.argv[0];
  start.args.assign(split.argv.begin() + 1, split.argv.end());
  start.working_dir = folder;
  start.env = session.JobEnvironment;
  return Process::Start(start);
}

// The helper window of process `pid` exists (the program is ready for input).
bool HelperWindowOf(ProcessId pid) {
  const char* helper = GetBrand().GetHelperWindowName();
  auto window = MessageChannel::FindWindow(helper, helper);
  if (!window) return false;
  int owner = 0;
  auto text = MessageChannel::GetText(*window, std::chrono::milliseconds(500), &owner);
  return text && owner == pid;
}

// Waits for the process within `limit`, letting setup's windows draw meanwhile; false
// when it still runs.
bool WaitPumping(const SetupSession& session, Process& process, std::chrono::milliseconds limit) {
  if (!session.Ui) return process.Wait(limit) == WaitResult::kExited;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (process.Wait(std::chrono::milliseconds(50)) == WaitResult::kExited) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    session.Ui->Pump();
  }
}

}  // namespace

std::optional<std::string> WithDesktopChannel(const SetupSession& session, const std::function<std::string()>& fn) {
  if (!session.DesktopUser) return fn();
  // A user without a runtime folder runs no user interface: nothing to reach.
  if (!RuntimeFolderOfUser(*session.DesktopUser)) return std::nullopt;
  return RunAsUser(*session.DesktopUser, fn, kDesktopChannelLimit);
}

void BroadcastUiShutdown(const SetupSession& session) {
  const uint32_t message = MessageChannel::RegisterMessage(GetBrand().GetUiMessageName());
  for (int64_t code : {-101, -10}) {
    (void)WithDesktopChannel(session, [&] {
      (void)MessageChannel::Broadcast(message, code, 0);
      return std::string();
    });
    Sleep(1000);
  }
}

bool IsSafeListedName(std::string_view name) {
  return !name.empty() && SafeJoin("/", name).ok();
}

std::optional<fs::path> SafeSubfolder(const fs::path& target, std::string_view subfolder) {
  if (subfolder.empty()) return target;
  auto joined = SafeJoin(target, subfolder);
  if (!joined) return std::nullopt;
  return *joined;
}

bool NamesProductFile(std::string_view listed, std::string_view windows_name) {
  std::string mapped = fs::path(MapWindowsFileName(listed)).filename().string();
  return EqualNoCase(mapped, MapWindowsFileName(windows_name));
}

std::error_code CopyFileBeside(const fs::path& source, const fs::path& destination, const SetupSession& session) {
  if (session.CopyFault) {
    if (int err = session.CopyFault(destination)) return Errno(err);
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastErrno();
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::error_code ec = S_ISREG(st.st_mode) ? LastErrno() : Errno(EISDIR);
    ::close(in);
    return ec;
  }
  std::string temp = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    std::error_code ec = LastErrno();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = LastErrno();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ec = LastErrno();
        break;
      }
      done += w;
    }
    if (ec) break;
  }
  if (!ec && ::fchmod(out, st.st_mode & 0777) != 0) ec = LastErrno();
  if (::close(out) != 0 && !ec) ec = LastErrno();
  ::close(in);
  if (!ec && ::rename(temp.c_str(), destination.c_str()) != 0) ec = LastErrno();
  if (ec) ::unlink(temp.c_str());
  return ec;
}

void SetupSession::Fail(const std::string& reason) {
  Notice(("setup: " + reason).c_str());
  if (FailureReason.empty()) FailureReason = reason;
}

std::error_code MoveNoReplace(const fs::path& from, const fs::path& to, const SetupSession* session) {
  if (session && session->MoveFault) {
    if (int err = session->MoveFault(from)) return Errno(err);
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return LastErrno();
  return {};
}

bool RegisterProductFiles(SetupSession& session, const std::string& folder, const std::vector<std::string>& names,
                          bool reg) {
  auto find = [&](const std::string& name) -> std::optional<fs::path> {
    std::string bare = fs::path(MapWindowsFileName(name)).filename().string();
    if (!IsSafeListedName(bare)) return std::nullopt;
    return FindMappedFile(folder, bare);
  };
  if (!reg && !session.OldUiRemoved) {
    for (const auto& name : names) {
      if (!NamesProductFile(name, "KvUi.exe")) continue;
      auto path = find(name);
      if (!path) continue;
      if (!RunOldUiForRemoval(session, path->string())) return false;
      session.OldUiRemoved = true;
    }
  }
  for (const auto& name : names) {
    auto path = find(name);
    if (!path) continue;
    if (NamesProductFile(name, "KvrlnBrsrCtrl.dll")) {
      if (!RegisterComServer(path->string(), reg))
        Notice(("setup: the add-in " + path->string() + (reg ? " did not register" : " did not unregister")).c_str());
    } else if (NamesProductFile(name, "KvUi.exe") && (reg || !session.OldUiRemoved)) {
      // The install job's result is the installation's: a failed one fails setup.
      if (!RunUiProgram(session, path->string(), reg ? UiMode::kInstall : UiMode::kUninstall) && reg) return false;
      if (reg) Sleep(2000);
    }
  }
  return true;
}

bool RunUiProgram(const SetupSession& session, const std::string& program, UiMode mode, std::string_view extra) {
  std::string switches(mode == UiMode::kUninstall        ? kUiUninstallSwitches
                       : GetBrand().ShowsDisabledInstall() ? kUiDisabledInstallSwitches
                                                           : kUiInstallSwitches);
  if (mode == UiMode::kInstall && session.Ui && session.Ui->Unattended()) switches += kUiSilentSwitch;
  switches += extra;
  auto process = StartCommand(session, QuoteProgramForCommandLine(program, switches), ParentFolderOf(program));
  if (!process) {
    Notice(("setup: cannot start " + program + ": " + process.error().message()).c_str());
    return false;
  }
  if (mode != UiMode::kInstall) return true;
  const auto idle_until = std::chrono::steady_clock::now() + kUiInputIdleWait;
  bool idle = false;
  while (!idle && process->IsRunning() && std::chrono::steady_clock::now() < idle_until) {
    idle = HelperWindowOf(process->pid());
    if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WaitPumping(session, *process, session.UiWaitLimit)) {
    Notice(("setup: " + program + " did not finish its install job within " +
            std::to_string(session.UiWaitLimit.count() / 1000) + " s")
               .c_str());
    return false;
  }
  const int code = process->ExitCode().value_or(-1);
  if (code != 0) {
    Notice(("setup: the install job of " + program + " failed (exit " + std::to_string(code) +
            "); its messages are above")
               .c_str());
    return false;
  }
  return true;
}

bool RunOldUiForRemoval(const SetupSession& session, const std::string& path) {
  std::string program = path;
  std::string switches(kUiUninstallSwitches);
  auto ui_in = [](const std::string& folder) {
    auto found = FindMappedFile(folder, "KvUi.exe");
    return found ? found->string() : MappedPath(folder, "KvUi.exe").string();
  };
  if (session.RunningElsewhere && !session.RunningFolder.empty()) {
    program = ui_in(session.RunningFolder);
  } else if (!session.InstalledFolder.empty()) {
    program = ui_in(session.InstalledFolder);
    switches += kUiUpgradeSwitch;
  }
  const std::string folder = ParentFolderOf(program);
  auto process = StartCommand(session, QuoteProgramForCommandLine(program, switches), folder);
  if (!process) {
    Notice(("setup: cannot start " + program + " to remove it: " + process.error().message()).c_str());
    return false;
  }
  if (!WaitPumping(session, *process, session.UiWaitLimit)) {
    Notice(("setup: " + program + " did not finish removing itself").c_str());
    return false;
  }
  const int code = process->ExitCode().value_or(-1);
  if (code == kRestartWithAutomationExitCode) {
    auto again = StartCommand(session, QuoteProgramForCommandLine(program, kUiAutomationSwitch), folder);
    if (!again) Notice(("setup: cannot start " + program + " again: " + again.error().message()).c_str());
    return true;
  }
  if (code != 0) Notice(("setup: " + program + " refused to remove the installed copy (exit " +
                         std::to_string(code) + ")").c_str());
  return code == 0;
}

bool RegisterComServer(const std::string& path, bool reg) {
  auto module = LoadModule(path);
  if (!module) return false;
  using Entry = HRESULT (*)();
  auto entry = reinterpret_cast<Entry>(GetModuleProc(*module, reg ? "DllRegisterServer" : "DllUnregisterServer"));
  HRESULT hr = entry ? entry() : E_FAIL;
  FreeModule(*module);
  return entry && hr >= 0;
}

void DeleteProductFiles(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> all = names;
  all.emplace_back("cfg.cfg");
  all.emplace_back("KvUi.GID");
  for (const auto& name : all) {
    if (!IsSafeListedName(name)) continue;
    if (auto found = FindMappedFile(folder, name)) DeleteFileOrFolder(found->string());
  }
  ::rmdir(folder.c_str());
}

}  // namespace kv

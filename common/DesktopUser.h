#pragma once
// Root acting for a desktop user (setup, the install and uninstall jobs run with sudo or
// pkexec): who that user is, the environment a program of that user gets, and work
// done as that user in a child process, so that root never makes a file in the user's
// runtime folder or home.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kv {

// The desktop user root runs for: SUDO_UID, else PKEXEC_UID (a user other than root);
// nothing when this process does not run as root.
std::optional<uid_t> DesktopUserOfRoot();

// The environment changes for a program started as `uid` from root's environment: the
// user's runtime folder and session bus (when the user has a session), root's own
// folders, authority file and sudo/pkexec variables removed. HOME, USER and LOGNAME come
// with the user (platform/Process.h).
std::map<std::string, std::optional<std::string>> DesktopUserEnvironment(uid_t uid);

// The variables that tie a program to the user's desktop session: where it shows its
// windows. Setup takes them from the user interface it stops and hands them to its
// jobs as KV_SESSION_<name>; the job starts the user interface with them, so that it
// comes back where it was, also when setup itself ran without a display (ssh).
inline constexpr const char* kSessionVariables[] = {"DISPLAY",          "WAYLAND_DISPLAY",     "XAUTHORITY",
                                                    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "QT_QPA_PLATFORM"};
inline constexpr const char* kSessionHandOverPrefix = "KV_SESSION_";

// The session variables that are set in the environment of process `pid` (nothing
// when it cannot be read).
std::map<std::string, std::string> SessionVariablesOfProcess(int pid);
// The environment changes that hand `session` on to a job.
std::map<std::string, std::optional<std::string>> SessionHandOver(const std::map<std::string, std::string>& session);
// In the job: the environment changes for the user interface it starts (each variable
// handed over, under its own name); none when nothing was handed over.
std::map<std::string, std::optional<std::string>> HandedOverSession();

// Runs `work` in a child process that has dropped to `uid` (its groups too) and uses
// that user's runtime folder; the child's answer (the text `work` returns) comes back.
// Nothing when the child could not be started or did not answer within `limit`; it is
// killed then. Only root may run work as another user. The child is a fork that runs
// on without exec: in a process with other threads it can hang on a lock that one of
// them held at the fork (the sanitizer's allocator), so nothing means "not known",
// never "none".
std::optional<std::string> RunAsUser(uid_t uid, const std::function<std::string()>& work,
                                     std::chrono::milliseconds limit);

}  // namespace kv

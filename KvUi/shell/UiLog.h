#pragma once
// The user interface's log, "logs/KvUi.log" in the data folder (private to the user):
// why the program did not do what its user expects (it cannot start, it has no tray),
// and the platform's notices. Kept small: a full file is moved to "KvUi.log.1".
#include <filesystem>
#include <string_view>

namespace kv {

// The log file.
std::filesystem::path UiLogFile();
// Appends one stamped line; a log that cannot be written loses it.
void UiLog(std::string_view line);
// The same, and on stderr: what a user who started the program from a terminal must see.
void UiReport(std::string_view line);
// Hands the platform's notices to the log (stderr keeps them as well).
void RouteNoticesToUiLog();

}  // namespace kv

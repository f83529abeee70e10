#pragma once
// "w.ini": files that an installation or removal could not replace or delete at once.
// Its "rename" section lists "target=source" lines ("NUL=source" deletes), its "DIRNUL"
// section folders to remove. It lives in the user's state folder, which only setup and
// the product's own actions write (NextBootOperations::RenameListFile). These put the
// list into the computer's own list of operations for the next start
// (common/NextBootOperations.h), by the way of the Windows version the code sees; a line
// that names anything but the product's own files is not queued.
#include <filesystem>

namespace kv {

// The pending-renames file.
std::filesystem::path PendingRenamesFile();

// Queues the operations of `w_ini` (and the deletion of `w_ini` itself) for the next
// start of the computer. False when the list could not be written or a line was refused.
bool CommitPendingRenames(const std::filesystem::path& w_ini);

// True when "w.ini" exists, after its operations were queued.
bool ScheduleRestartRenames();

}  // namespace kv

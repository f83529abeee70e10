#pragma once
// Where the product keeps things on disk. With KV_ROOT set, every place lies below it:
//   $KV_ROOT/data     data folder (Cfg.cfg, db.def, Av, logs ...)
//   $KV_ROOT/machine  machine-wide state (HKEY_LOCAL_MACHINE stores)
//   $KV_ROOT/user     per-user state (HKEY_CURRENT_USER store)
//   $KV_ROOT/run/user, $KV_ROOT/run/global   runtime folders of named objects
// Without it, the XDG folders of the user running the program are used, and the
// machine-wide places that scripts/install-machine made as root (/var/lib/<id>,
// /run/<id>) when they are there.
//
// Who may write what. Every per-user place is private: folders 0700, files 0600, and
// a per-user folder that exists with another owner or a looser mode is refused. The
// machine-wide state folder counts as installed only when root owns it and its
// "product" subfolder and neither is writable by others (MachineWideInstalled());
// without it HKEY_LOCAL_MACHINE is a private file of the running user.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Result.h"

namespace kv {

// "tolvenmarkgate_accel": the product id, also the name of every product folder.
KV_PLATFORM_API const char* ProductId();

// The value of KV_ROOT, or empty when unset.
KV_PLATFORM_API std::string RootOverride();

// The data folder (the place of the files "beside the program"). Created on demand.
KV_PLATFORM_API std::filesystem::path DataFolder();
// The data folder when it exists, else nothing; never creates it (for code that runs
// inside other people's programs).
KV_PLATFORM_API std::optional<std::filesystem::path> FindDataFolder();
// Machine-wide state: the machine hive of HKEY_LOCAL_MACHINE (root-owned, world-
// readable when installed). Created on demand (private) when not installed.
KV_PLATFORM_API std::filesystem::path MachineStateFolder();
// True when the machine-wide places were installed as root (see above).
KV_PLATFORM_API bool MachineWideInstalled();
// The product hive's folder: root and the product's group, group-writable, when
// installed; else the same private folder as MachineStateFolder().
KV_PLATFORM_API std::filesystem::path ProductStateFolder();
// Per-user state (the HKEY_CURRENT_USER store). Created on demand.
KV_PLATFORM_API std::filesystem::path UserStateFolder();
// Where UserStateFolder() is, without making it.
KV_PLATFORM_API std::filesystem::path UserStateFolderPlace();
// Runtime folder of named objects: per-user (mode 0700, owned by the caller) or
// machine-wide ("Global\" names). The per-user folder is $XDG_RUNTIME_DIR/<id>; else
// /run/user/<uid>/<id> when that session folder is the user's own and private; else
// <home>/.cache/<id>/run in the user's own home (a place nobody else can take first);
// only without a home of the user's own ${TMPDIR:-/tmp}/<id>-<uid>. It is created
// private and refused (EACCES) when it exists with another owner, a looser mode or as a
// link. The machine-wide folder is the one root made (/run/<id>, or $KV_ROOT/run/global
// owned by root); without it, a private "global" folder of the caller's own. Created on
// demand.
KV_PLATFORM_API Result<std::filesystem::path> CheckedRuntimeFolder(bool machine_wide);
// The same; an empty path when refused.
KV_PLATFORM_API std::filesystem::path RuntimeFolder(bool machine_wide);
// The path of the runtime folder whether or not it is usable (for messages).
KV_PLATFORM_API std::filesystem::path RuntimeFolderPlace(bool machine_wide);
// Why the runtime folder cannot be used, naming it and saying what to do; empty when it
// can be used.
KV_PLATFORM_API std::string RuntimeFolderProblem(bool machine_wide);
// Where "Global\" named objects live for this process. `root_objects`: the machine-wide
// folder that root made, where this process looks up root's objects (set only for a
// process that is not root). `own`: where this process creates its own: for root the
// machine-wide folder, for another user a private "global" folder of the user's own
// (the machine-wide place of CheckedRuntimeFolder when root made none). Created on demand;
// when the own folder cannot be used, `own` is empty and `own_error` says why (root's
// objects are still found).
struct GlobalObjectFolders {
  std::optional<std::filesystem::path> root_objects;
  std::filesystem::path own;
  std::error_code own_error;
};
KV_PLATFORM_API Result<GlobalObjectFolders> FindGlobalObjectFolders();
// The per-user runtime folder of another user's programs (root acting for a desktop
// user): the place above for that user (its session folder, else its home from the
// account database, else ${TMPDIR:-/tmp}/<id>-<uid>). Never created or re-owned: ENOENT
// when it is not there, EACCES when it is not a real folder owned by that user and
// private to it.
KV_PLATFORM_API Result<std::filesystem::path> RuntimeFolderOfUser(uid_t uid);
// While set, this process's per-user runtime folder (windows, broadcasts, plain-named
// objects) is that of `uid` as RuntimeFolderOfUser gives it; nullopt: its own again.
// Only root may set another user (EPERM). Returns the previous setting through `previous`.
KV_PLATFORM_API std::error_code UseRuntimeFolderOfUser(std::optional<uid_t> uid,
                                                       std::optional<uid_t>* previous = nullptr);
// Checks a folder that must be private to the caller: a real folder (not a link)
// owned by the effective user with no rights for group or others. EACCES otherwise.
KV_PLATFORM_API std::error_code CheckPrivateFolder(const std::filesystem::path& folder);

// The running program's file and its folder (from /proc/self/exe).
KV_PLATFORM_API std::filesystem::path ProgramPath();
KV_PLATFORM_API std::filesystem::path ProgramFolder();
// The folder holding the product's programs (bin) and libraries (lib) of this build:
// the program folder's parent when it is a "bin" folder, else the program folder.
KV_PLATFORM_API std::filesystem::path InstallFolder();

// A relative path as the product names it ("logs\cplog.txt"): '\' becomes '/'. A name
// starting with '/' is used as it is; any other is joined below the data folder.
KV_PLATFORM_API std::filesystem::path ResolveProductPath(std::string_view name);

// Joins a name that came from outside (the service, a downloaded list) below a folder.
// Refused (EINVAL) when the result could leave the folder: an empty name, an absolute
// name, a drive form ("C:..."), a ".." component, or a NUL byte. '\' counts as '/'.
KV_PLATFORM_API Result<std::filesystem::path> SafeJoin(const std::filesystem::path& folder,
                                                       std::string_view name);

// True when the name is one bare file name (no folder part at all) that SafeJoin accepts.
KV_PLATFORM_API bool IsBareFileName(std::string_view name);

// Replaces a file by writing a temporary file beside it and renaming it over the old
// one, so that a failed write never loses the previous contents. The new file keeps
// the mode of the file it replaces; a new file is 0600.
KV_PLATFORM_API std::error_code WriteFileAtomically(const std::filesystem::path& file,
                                                    std::string_view bytes);

}  // namespace kv

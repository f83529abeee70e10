// Removing the installed files: at once where possible, else scheduled in the rename
// list ("w.ini", NextBootOperations::RenameListFile) for the next start. Folders are walked without following symbolic links, so a link
// planted in one removes only the link.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstring>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/InstallParts.h"
#include "common/ProductLayout.h"
#include "common/CIniFile.h"
#include "common/DownloadedFiles.h"
#include "common/NextBootOperations.h"
#include "common/SetupFolder.h"
#include "common/WindowsFileName.h"
#include "platform/Paths.h"
#include "platform/Notice.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

enum class Place { kProgram, kData };

struct InstalledFile {
  const char* name;
  Place place;
};

constexpr InstalledFile kInstalledFiles[] = {
    {"KvrlnBrsrCtrl.dll", Place::kProgram}, {"KvClient.exe", Place::kProgram},
    {"Cfg.cfg", Place::kData},              {"logs\\cplog3.txt", Place::kData},
    {"logs\\cplog2.txt", Place::kData},     {"logs\\cplog1.txt", Place::kData},
    {"logs\\cplog.txt", Place::kData},      {"Firewall.log", Place::kData},
    {"dump.txt", Place::kData},             {"msmsgs.log", Place::kData},
    {"KvLsp.log", Place::kData},            {"kvrutils.dll", Place::kProgram},
    {"sporder.dll", Place::kProgram},       {"kvrclnt.dll", Place::kProgram},
    {"KvUi.chm", Place::kProgram},          {"KvUi.hlp", Place::kProgram},
    {"KvUi.cnt", Place::kProgram},          {"Kvlsp.dll", Place::kProgram},
    {"kvputils.dll", Place::kProgram},      {"KvUi.exe", Place::kProgram},
    {"db.def", Place::kData},
    // What else setup installs here: the Winsock stand-in, the platform library, the
    // add-in's download dialog, the antivirus engines and the help pages.
    {"kvws2.dll", Place::kProgram},         {"kvws2core.dll", Place::kProgram},
    {"kvws2solo.dll", Place::kProgram},
    {"KvrlnDownloadDialog.dll", Place::kProgram},
    {"kvplatform.dll", Place::kProgram},
    {"KvUiWeb.dll", Place::kProgram},       {"KvUiDownload.dll", Place::kProgram},
    {"KvUiPassword.dll", Place::kProgram},
    {"css3rdem.dll", Place::kProgram},      {"css3rdem-clamav.dll", Place::kProgram},
    {"help\\index.html", Place::kProgram},
};

// Folders of the program folder that setup makes.
constexpr const char* kProgramFolders[] = {"help", "logs"};

bool ContainsNoCase(const std::string& text, const char* word) {
  size_t n = std::strlen(word);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, word, n) == 0) return true;
  return false;
}

using FileId = std::pair<dev_t, ino_t>;

// The files that running processes other than this one hold open (those this user
// may look into): a proxy started from the build for the same user shares the data
// folder and writes its log there.
std::set<FileId> FilesHeldOpen() {
  std::set<FileId> held;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return held;
  while (dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) continue;
    while (dirent* f = ::readdir(dir)) {
      struct stat st;
      if (f->d_name[0] != '.' && ::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        held.insert({st.st_dev, st.st_ino});
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return held;
}

class Remover {
 public:
  // `queue`: what cannot go at once waits in the rename list for the next start (the
  // user's own list, which that user's next start of KvUi carries out); without it, it
  // is reported in `left` (nothing of the product runs as root to carry out root's).
  Remover(const std::filesystem::path& renameList, bool upgrade, bool queue,
          const std::function<int(const std::filesystem::path&)>& hook)
      : renameList_(renameList), upgrade_(upgrade), queue_(queue), hook_(hook) {}

  // Files that stay because a running program holds them open.
  void Keep(std::set<FileId> files) { keep_ = std::move(files); }

  // Deletes one file (a link is deleted, never followed).
  void RemoveFile(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && Kept(path, st)) return;
    int err = Injected(path);
    if (!err && ::unlink(path.c_str()) != 0) err = errno;
    Failed(path, err, false);
  }

  // Deletes a folder with everything in it, depth first.
  void RemoveFolder(const std::filesystem::path& path) {
    int err = Injected(path);
    if (err) return Failed(path, err, true);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Failed(path, errno, true);
    if (!S_ISDIR(st.st_mode)) return RemoveFile(path);  // a link in place of the folder
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Failed(path, errno, true);
    const bool kept = EmptyFolder(fd, path);
    ::close(fd);
    if (kept) return;
    err = Injected(path);
    if (!err && ::rmdir(path.c_str()) != 0) err = errno;
    Failed(path, err, true);
  }

  RemovalLists lists;
  std::vector<std::string> left;

 private:
  int Injected(const std::filesystem::path& path) const { return hook_ ? hook_(path) : 0; }

  bool Kept(const std::filesystem::path& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !keep_.count({st.st_dev, st.st_ino})) return false;
    Notice(("uninstall: kept " + path.string() + ": a running program still writes it").c_str());
    return true;
  }

  // True when something stays in the folder (a file a running program holds).
  bool EmptyFolder(int dirFd, const std::filesystem::path& path) {
    bool kept = false;
    int listFd = ::dup(dirFd);
    if (listFd < 0) return kept;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      ::close(listFd);
      return kept;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::filesystem::path child = path / name;
      struct stat st;
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Failed(child, errno, false);
        continue;
      }
      bool isDir = S_ISDIR(st.st_mode);
      if (Kept(child, st)) {
        kept = true;
        continue;
      }
      int err = Injected(child);
      if (!err && isDir) {
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          err = errno;
        } else {
          const bool keptBelow = EmptyFolder(sub, child);
          ::close(sub);
          if (keptBelow) {
            kept = true;
            continue;
          }
          err = Injected(child);
        }
      }
      if (!err && ::unlinkat(dirFd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) err = errno;
      Failed(child, err, isDir);
    }
    return kept;
  }

  void Failed(const std::filesystem::path& path, int err, bool folder) {
    if (err == 0 || err == ENOENT || upgrade_) return;
    if (queue_) return RemoveOnRestart(path, renameList_, lists, folder);
    left.push_back(path.string() + ": " + std::strerror(err));
    Notice(("uninstall: cannot remove " + left.back()).c_str());
  }

  std::filesystem::path renameList_;
  bool upgrade_;
  bool queue_;
  std::set<FileId> keep_;
  const std::function<int(const std::filesystem::path&)>& hook_;
};

}  // namespace

void RemoveOnRestart(const std::filesystem::path& path, const std::filesystem::path& renameList,
                     RemovalLists& lists, bool folder) {
  bool nt = ProductSettings::Load().windowsVersion.IsNt();
  if (!nt && folder) {
    if (std::find(lists.folders.begin(), lists.folders.end(), path.string()) == lists.folders.end())
      lists.folders.push_back(path.string());
    return;
  }
  std::string line = "NUL=" + path.string();
  if (std::find(lists.files.begin(), lists.files.end(), line) != lists.files.end()) return;
  lists.files.push_back(line);
  // Every line goes into the "rename" section, also when other sections follow it, and
  // lines that were there before stay.
  CIniFile(renameList).AppendString("rename", "NUL", path.c_str());
}

void CModel::RemoveInstalledFiles() {
  const bool upgrade = app_ && ContainsNoCase(app_->GetCommandLine(), "/upgrade");
  const unsigned parts = GetInstallParts();
  const std::filesystem::path program = GetProgramFolder();
  const ProductLayout layout = ProductLayoutOfProgramFolder(program);
  const std::filesystem::path data = GetDataFolder();
  const std::filesystem::path renameList = NextBootOperations::RenameListFile();
  // Root's job alone (the machine's part) queues nothing: no program of the product
  // runs as root to carry it out.
  Remover remover(renameList, upgrade, parts != kMachinePart, removeHook_);
  leftBehind_.clear();

  // The program files are root's (the machine's part), and go only from the folder that
  // setup filled: a build tree registered where it lies keeps them. In an upgrade they
  // stay: setup backs them up and puts the new ones in their place, and a failed
  // upgrade gives the old ones back.
  if ((parts & kMachinePart) && !upgrade && IsSetupFolder(program)) {
    for (const auto& file : kInstalledFiles) {
      if (file.place != Place::kProgram) continue;
      const std::filesystem::path path = layout.File(file.name);
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) remover.RemoveFile(path);
    }
    for (const char* name : kProgramFolders) {
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(program / name, ec)))
        remover.RemoveFolder(program / name);
    }
    // The folder goes at once when nothing else is left in it; it is never left to the
    // next start, where it could take a later installation with it.
    ::rmdir(program.c_str());
  }
  leftBehind_ = remover.left;
  if (!(parts & kUserPart)) return;

  remover.Keep(FilesHeldOpen());
  for (const auto& file : kInstalledFiles) {
    if (file.place != Place::kData) continue;
    if (auto found = FindMappedFile(data, file.name)) remover.RemoveFile(*found);
  }
  // The scanner's logs and quarantine survive an upgrade, so "Undo Last" still works.
  if (!upgrade) {
    for (const char* name : {"removal.log", "restore.log"})
      if (auto found = FindMappedFile(data, name)) remover.RemoveFile(*found);
  }

  // Downloads live in folders of their own, under the product's names.
  for (const char* name : {"logs", "Quarantine", kUpdatesFolder, kMenuIconFolder}) {
    if (upgrade && std::strcmp(name, "Quarantine") == 0) continue;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(data / name, ec))) remover.RemoveFolder(data / name);
  }

  if (!ProductSettings::Load().windowsVersion.IsNt() && !upgrade) {
    CIniFile list(renameList);
    for (const auto& folder : remover.lists.folders) list.WriteString("DIRNUL", folder.c_str(), "1");
  }
}

}  // namespace kv

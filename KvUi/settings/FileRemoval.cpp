// Removing the installed files: at once where possible, else scheduled in the rename
// list ("w.ini", NextBootOperations::RenameListFile) for the next start. Folders are walked without following symbolic links, so a link
// planted in one removes only the link.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/InstallParts.h"
#include "common/ProductLayout.h"
#include "common/CIniFile.h"
#include "common/DownloadedFiles.h"
#include "common/NextBootOperations.h"
#include "common/WindowsFileName.h"
#include "platform/Paths.h"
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
    // antivirus engines and the help pages.
    {"kvws2.dll", Place::kProgram},         {"kvws2core.dll", Place::kProgram},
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

class Remover {
 public:
  Remover(const std::filesystem::path& renameList, bool upgrade,
          const std::function<int(const std::filesystem::path&)>& hook)
      : renameList_(renameList), upgrade_(upgrade), hook_(hook) {}

  // Deletes one file (a link is deleted, never followed).
  void RemoveFile(const std::filesystem::path& path) {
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
    EmptyFolder(fd, path);
    ::close(fd);
    err = Injected(path);
    if (!err && ::rmdir(path.c_str()) != 0) err = errno;
    Failed(path, err, true);
  }

  RemovalLists lists;

 private:
  int Injected(const std::filesystem::path& path) const { return hook_ ? hook_(path) : 0; }

  void EmptyFolder(int dirFd, const std::filesystem::path& path) {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      ::close(listFd);
      return;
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
      int err = Injected(child);
      if (!err && isDir) {
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          err = errno;
        } else {
          EmptyFolder(sub, child);
          ::close(sub);
          err = Injected(child);
        }
      }
      if (!err && ::unlinkat(dirFd, name.c_str(), isDir ? AT_REMOVEDIR : 0) != 0) err = errno;
      Failed(child, err, isDir);
    }
  }

  void Failed(const std::filesystem::path& path, int err, bool folder) {
    if (err == 0 || err == ENOENT || upgrade_) return;
    RemoveOnRestart(path, renameList_, lists, folder);
  }

  std::filesystem::path renameList_;
  bool upgrade_;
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
  Remover remover(renameList, upgrade, removeHook_);

  // The program files are root's (the machine's part). In an upgrade they stay: setup
  // backs them up and puts the new ones in their place, and a failed upgrade gives the
  // old ones back.
  if ((parts & kMachinePart) && !upgrade) {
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
  if (!(parts & kUserPart)) return;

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

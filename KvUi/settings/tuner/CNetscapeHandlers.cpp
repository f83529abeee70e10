/*
 * Finds the profile folders of two browser handlers and edits the proxy prefs in each of them.
 * CNetscape4Handler collects folders from per-user registry entries, from mail-server pop-state
 * paths and, for "4.7" versions, from the Users folder beside the installation. CMozillaHandler
 * cuts profile paths out of the first bytes of each registry.dat file. Both pass their folder
 * list, with repeats removed, to ApplyProxyPrefs or RestoreProxyPrefs. Each constructor calls
 * ReadVersion, which sets rawVersion_, present_ and caption_; Apply and Restore rely on those
 * values later.
 */
#include "KvUi/settings/tuner/CNetscapeHandlers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#include "KvUi/settings/tuner/MozillaPrefs.h"
#include "KvUi/settings/tuner/TunerSystem.h"
#include "common/NextBootOperations.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

// Only this many leading bytes of a registry.dat file are read and searched, so profile entries
// further in are never seen.
constexpr size_t kRegistryDatBytes = 5000;

// Uppercases each byte through unsigned char, so bytes above 127 reach toupper as valid values.
// The copy has the same length, so offsets found in it match the original text.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns an empty string when the key cannot be opened or the value is missing or unreadable, so
// callers treat empty as absent.
std::string StringValue(RegistryHive hive, const std::string& path, const char* name) {
  auto key = RegistryKey::Open(hive, path);
  if (!key.ok()) return {};
  auto v = key->GetString(name);
  return v.ok() ? *v : std::string();
}

// Loads the product settings on every call, so each folder edit uses the port as currently stored.
uint16_t Port() { return ProductSettings::Load().proxyPort; }

// Edits every folder; true when at least one was changed.
bool ApplyFolders(CBrowserHandler& h, const std::vector<fs::path>& folders) {
  bool changed = false;
  for (const auto& f : folders) {
    // Each folder's outcome is handled separately. An open or write failure adds #300 and a
    // running browser adds #301. A skipped folder (no prefs.js, or a backup already there) adds
    // nothing and does not count as changed.
    switch (ApplyProxyPrefs(f, Port())) {
      case PrefsEdit::kApplied: changed = true; break;
      case PrefsEdit::kOpenFailed: h.AddCode("#300"); break;
      case PrefsEdit::kInUse: h.AddCode("#301"); break;
      case PrefsEdit::kSkipped: break;
    }
  }
  return changed;
}

// Drops later repeats and keeps the first occurrence of each path in its original order.
void Dedupe(std::vector<fs::path>& v) {
  std::set<fs::path> seen;
  std::erase_if(v, [&](const fs::path& p) { return !seen.insert(p).second; });
}

}  // namespace

// Backslashes become '/' unless the text starts with '/', then ProfileFolder drops one trailing
// blank. For example, "C:\Users\p " becomes "C:/Users/p".
fs::path FolderFromStored(std::string_view text) {
  std::string s(text);
  if (s.empty() || s.front() != '/') std::replace(s.begin(), s.end(), '\\', '/');
  return ProfileFolder(s);
}

// Navigator 4

CNetscape4Handler::CNetscape4Handler() { ReadVersion(); }

bool CNetscape4Handler::ReadVersion() {
  // The version text is cut to 127 characters. An empty result (missing key or value) marks the
  // handler absent and leaves caption_ unchanged.
  rawVersion_ = StringValue(RegistryHive::LocalMachine, kNavigatorKey, "CurrentVersion").substr(0, 127);
  present_ = !rawVersion_.empty();
  if (present_) caption_ = "Netscape Navigator " + rawVersion_;
  return present_;
}

std::vector<fs::path> CNetscape4Handler::ProfileFolders() const {
  std::vector<fs::path> out;
  // Each subkey of Users is one user. A missing or empty DirRoot skips that user without affecting
  // the rest.
  const std::string users = std::string(kNavigatorKey) + "\\Users";
  if (auto key = RegistryKey::Open(RegistryHive::LocalMachine, users); key.ok()) {
    if (auto names = key->SubKeyNames(); names.ok()) {
      for (const auto& n : *names) {
        std::string dir = StringValue(RegistryHive::LocalMachine, users + "\\" + n, "DirRoot");
        if (!dir.empty()) out.push_back(FolderFromStored(dir));
      }
    }
  }
  // Mail servers keep their pop state two levels below the profile.
  const std::string biff = std::string(kNavigatorKey) + "\\biff\\users";
  // These entries come from the current user's hive, unlike the machine-wide Users list above. Any
  // key that fails to open only skips its own branch.
  if (auto key = RegistryKey::Open(RegistryHive::CurrentUser, biff); key.ok()) {
    if (auto names = key->SubKeyNames(); names.ok()) {
      for (const auto& user : *names) {
        const std::string servers = biff + "\\" + user + "\\servers";
        auto skey = RegistryKey::Open(RegistryHive::CurrentUser, servers);
        if (!skey.ok()) continue;
        auto snames = skey->SubKeyNames();
        if (!snames.ok()) continue;
        for (const auto& server : *snames) {
          std::string pop = StringValue(RegistryHive::CurrentUser, servers + "\\" + server, "popstatePath");
          if (pop.empty()) continue;
          fs::path p = FolderFromStored(pop);
          // Two parent steps, each taken only when a parent exists. For example, "/x/prof/a/b"
          // becomes "/x/prof".
          if (p.has_parent_path()) p = p.parent_path();
          if (p.has_parent_path()) p = p.parent_path();
          out.push_back(p);
        }
      }
    }
  }
  // Only versions whose text begins with "4.7" also scan the Users folder next to the installation
  // folder.
  if (rawVersion_.starts_with("4.7")) {
    std::string install =
        StringValue(RegistryHive::LocalMachine, std::string(kNavigatorKey) + "\\" + rawVersion_ + "\\Main", "Install Directory");
    if (!install.empty()) {
      fs::path dir = FolderFromStored(install);
      // A trailing separator leaves an empty filename, so it is stripped first. For example,
      // "/opt/ns/prog/" becomes "/opt/ns/prog", and the folder scanned is "/opt/ns/Users".
      if (dir.filename().empty()) dir = dir.parent_path();
      // Errors end the scan quietly. A missing Users folder sets ec, so the loop never runs, and
      // entries whose is_directory check fails are left out.
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir.parent_path() / "Users", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        if (it->is_directory(ec)) out.push_back(it->path());
      }
    }
  }
  // The same profile can be named by DirRoot, by a pop-state path and by the Users scan, so
  // repeats are removed here.
  Dedupe(out);
  return out;
}

bool CNetscape4Handler::Apply() {
  // When no folder changed, #500 is added. The result is true either way, so ApplyHandlers never
  // rolls this handler back.
  if (!ApplyFolders(*this, ProfileFolders())) AddCode("#500");
  return true;
}

bool CNetscape4Handler::Restore() {
  // The result of RestoreProxyPrefs is ignored. Folders without both prefs.js and the backup are
  // left alone.
  for (const auto& f : ProfileFolders()) RestoreProxyPrefs(f);
  return true;
}

// Netscape 6/7 and Mozilla

CMozillaHandler::CMozillaHandler() { ReadVersion(); }

bool CMozillaHandler::ReadVersion() {
  rawVersion_ = StringValue(RegistryHive::LocalMachine, kNetscape6Key, "CurrentVersion").substr(0, 127);
  present_ = !rawVersion_.empty();
  if (present_) caption_ = "Netscape " + rawVersion_;
  return present_;
}

// strtod reads the leading number, so "6.05" falls in [6.0, 6.1). prefixed("6.1") accepts "6.1"
// and "6.1.2" but not "6.15", because a digit follows. "6.2" and "7.0" need only the prefix, so
// "6.2.1" and "7.02" pass.
bool CMozillaHandler::IsKnownVersion(std::string_view v) {
  auto prefixed = [&](std::string_view p) {
    return v.starts_with(p) && (v.size() == p.size() || !std::isdigit(static_cast<unsigned char>(v[p.size()])));
  };
  const double n = std::strtod(std::string(v).c_str(), nullptr);
  return (n >= 6.0 && n < 6.1) || prefixed("6.1") || v.starts_with("6.2") || v.starts_with("7.0");
}

std::vector<fs::path> CMozillaHandler::RegistryFiles() const {
  std::vector<fs::path> out;
  const fs::path windows = NextBootOperations::WindowsFolder();
  // Classes 3 and 4 take the AppData folder from Shell Folders. Any other class uses Application
  // Data inside the Windows folder.
  const int os = GetOSClass();
  if (os == 3 || os == 4) {
    std::string appData = StringValue(RegistryHive::CurrentUser, kShellFoldersKey, "AppData");
    if (!appData.empty()) out.push_back(FolderFromStored(appData) / "Mozilla" / "registry.dat");
  } else {
    out.push_back(windows / "Application Data" / "Mozilla" / "registry.dat");
  }
  std::error_code ec;
  std::vector<fs::path> users;
  // Every subfolder of Profiles counts as one user. Sorting fixes the output order whatever order
  // the directory lists them in.
  for (auto it = fs::directory_iterator(windows / "Profiles", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) users.push_back(it->path());
  }
  std::sort(users.begin(), users.end());
  for (const auto& u : users) out.push_back(u / "Application Data" / "Mozilla" / "registry.dat");
  return out;
}

std::vector<std::string> CMozillaHandler::ProfilesInRegistryDat(std::string_view bytes, std::string_view ownFolder) {
  // NUL bytes become spaces so the data can be searched as text.
  std::string text(bytes.substr(0, kRegistryDatBytes));
  std::replace(text.begin(), text.end(), '\0', ' ');
  const std::string upper = Upper(text);
  const std::string own = Upper(ownFolder);
  std::vector<std::string> out;
  // cut takes the original-case text from `from` up to and including the next ".SLT" in any case,
  // and adds it once. When no ".SLT" follows, nothing is added.
  auto cut = [&](size_t from) {
    size_t end = upper.find(".SLT", from);
    if (end == std::string::npos) return;
    std::string path = text.substr(from, end + 4 - from);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  };
  if (!own.empty()) {
    // Each place where the file's own folder appears starts a candidate. Searching again from p +
    // 1 also finds overlapping matches.
    for (size_t p = upper.find(own); p != std::string::npos; p = upper.find(own, p + 1)) cut(p);
  }
  // After "YES", one separator byte is skipped: in "YES C:\P\x.slt" the cut starts at 'C' and
  // yields "C:\P\x.slt". The bounds check ignores a "YES" at the very end.
  for (size_t p = upper.find("YES"); p != std::string::npos; p = upper.find("YES", p + 1)) {
    if (p + 4 <= upper.size()) cut(p + 4);
  }
  return out;
}

std::vector<fs::path> CMozillaHandler::ProfileFolders() const {
  std::vector<fs::path> out;
  for (const auto& file : RegistryFiles()) {
    // A file that cannot be opened is skipped. gcount trims the buffer when the file is shorter
    // than 5000 bytes.
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string bytes(kRegistryDatBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    for (const auto& p : ProfilesInRegistryDat(bytes, file.parent_path().string())) out.push_back(FolderFromStored(p));
  }
  Dedupe(out);
  return out;
}

bool CMozillaHandler::Apply() {
  // An unknown version is left untouched and still counts as success.
  if (!IsKnownVersion(rawVersion_)) return true;
  auto folders = ProfileFolders();
  // Finding no folder adds #600. Otherwise the per-folder codes come from ApplyFolders, and no
  // #500 is added when nothing changed.
  if (folders.empty()) {
    AddCode("#600");
    return true;
  }
  ApplyFolders(*this, folders);
  return true;
}

bool CMozillaHandler::Restore() {
  // The same version gate as Apply, so a handler skipped on apply is skipped here too.
  if (!IsKnownVersion(rawVersion_)) return true;
  for (const auto& f : ProfileFolders()) RestoreProxyPrefs(f);
  return true;
}

}  // namespace kv

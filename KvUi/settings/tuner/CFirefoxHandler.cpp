/*
 * Finds the Firefox profiles listed in profiles.ini under the roots from ProfilesRoots and hands
 * each one to the shared Mozilla preference edits. ReadVersion decides whether the handler counts
 * as present and takes the caption from the first compatibility.ini that has LastVersion. Apply
 * and Restore each walk ProfileFolders again, so any profile added in between is included.
 */
#include "KvUi/settings/tuner/CFirefoxHandler.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "KvUi/settings/tuner/MozillaPrefs.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxIniBytes = 1 << 20;

// Reads at most 1 MiB; a missing file yields an empty text, which parses to no profiles and no
// version.
std::string ReadSmall(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s(kMaxIniBytes, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// A trailing '\r' is dropped as well, so CRLF files compare equal.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `name` in the first section holding it.
std::string IniValue(std::string_view text, std::string_view name) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = Trim(line);
    size_t eq = l.find('=');
    // Section headers are not checked: the first "LastVersion=" line anywhere matches, and lines
    // without '=' are skipped.
    if (eq != std::string_view::npos && Trim(l.substr(0, eq)) == name) return std::string(Trim(l.substr(eq + 1)));
  }
  return {};
}

}  // namespace

std::vector<fs::path> CFirefoxHandler::ProfilesRoots() {
  const char* home = std::getenv("HOME");
  // An empty or unset HOME falls back to the passwd entry of the current user.
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (struct passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path.
  const fs::path configRoot = config && *config == '/' ? fs::path(config) : fs::path(h) / ".config";
  return {fs::path(h) / ".mozilla" / "firefox", configRoot / "mozilla" / "firefox"};
}

std::vector<fs::path> CFirefoxHandler::ParseProfilesIni(std::string_view text, const fs::path& root) {
  std::vector<fs::path> out;
  bool inProfile = false;
  std::string path;
  bool relative = true;
  // Runs at each section header and at the end. A [Profile...] section with a Path adds root/Path,
  // or Path itself when IsRelative=0, once per path; then Path and IsRelative reset. For example,
  // Path=x.default under R gives R/x.default.
  auto flush = [&] {
    if (inProfile && !path.empty()) {
      fs::path p = relative ? root / path : fs::path(path);
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    path.clear();
    relative = true;
  };
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    std::string_view l = Trim(raw);
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      flush();
      inProfile = l.starts_with("[Profile");
      continue;
    }
    size_t eq = l.find('=');
    if (!inProfile || eq == std::string_view::npos) continue;
    std::string_view key = Trim(l.substr(0, eq)), value = Trim(l.substr(eq + 1));
    if (key == "Path") path = value;
    if (key == "IsRelative") relative = value != "0";
  }
  flush();
  return out;
}

std::vector<fs::path> CFirefoxHandler::ProfileFolders() const {
  std::vector<fs::path> out;
  for (const fs::path& root : ProfilesRoots()) {
    for (auto& f : ParseProfilesIni(ReadSmall(root / "profiles.ini"), root))
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

CFirefoxHandler::CFirefoxHandler() { ReadVersion(); }

bool CFirefoxHandler::ReadVersion() {
  present_ = false;
  applies_ = (ProductSettings::Load().desktopTargets & kDesktopBrowserProxy) != 0;
  auto folders = ProfileFolders();
  std::error_code ec;
  const bool recorded = std::any_of(folders.begin(), folders.end(),
                                    [&](const fs::path& f) { return fs::exists(f / kPrefsBackup, ec); });
  // No profiles means absent; with the switch off, the handler counts only when some profile keeps
  // a prefs backup to restore.
  if (folders.empty() || (!applies_ && !recorded)) return false;
  present_ = true;
  for (const auto& f : folders) {
    std::string v = IniValue(ReadSmall(f / "compatibility.ini"), "LastVersion");
    if (v.empty()) continue;
    // The version ends at the first '_' and after 127 characters, so "115.0_x" becomes "115.0".
    rawVersion_ = v.substr(0, std::min<size_t>(v.find('_'), 127));
    caption_ = "Firefox " + rawVersion_;
    break;
  }
  return present_;
}

bool CFirefoxHandler::Apply() {
  if (!applies_) return true;
  const uint16_t port = ProductSettings::Load().proxyPort;
  for (const auto& f : ProfileFolders()) {
    // Failures only add codes (#300 open failed, #301 in use), and the run still reports success.
    switch (ApplyProxyPrefs(f, port)) {
      case PrefsEdit::kOpenFailed: AddCode("#300"); break;
      case PrefsEdit::kInUse: AddCode("#301"); break;
      default: break;
    }
  }
  return true;
}

bool CFirefoxHandler::Restore() {
  for (const auto& f : ProfileFolders()) RestoreProxyPrefs(f);
  return true;
}

}  // namespace kv

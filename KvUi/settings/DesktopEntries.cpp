/*
 * Builds the per-user XDG entries under the configuration folder, the autostart file and the
 * environment.d LD_PRELOAD file, and names the proxy entry's path too. Each write first creates
 * the entry's parent folders; each removal treats an absent file as removed.
 */
#include "KvUi/settings/DesktopEntries.h"

#include <cstdlib>
#include <system_error>

#include "common/Brand.h"
#include "common/UserConfigFolder.h"
#include "platform/Paths.h"

namespace kv {
namespace {

bool WriteEntry(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return false;
  // The result of WriteFileAtomically is negated, so a true result from it counts as failure here.
  return !WriteFileAtomically(file, text);
}

bool RemoveEntry(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // With an error code, removing a file that does not exist sets no error, so a missing entry
  // counts as removed.
  return !ec;
}

}  // namespace

std::filesystem::path AutostartEntryPath() {
  return UserConfigFolder() / "autostart" / (std::string(GetBrand().GetProductId()) + ".desktop");
}

std::filesystem::path PreloadEntryPath() {
  return UserConfigFolder() / "environment.d" / ("61-" + std::string(GetBrand().GetProductId()) + "-preload.conf");
}

std::filesystem::path ProxyEntryPath() {
  return UserConfigFolder() / "environment.d" / ("60-" + std::string(GetBrand().GetProductId()) + "-proxy.conf");
}

std::string QuoteDesktopExecArgument(const std::string& argument) {
  // An empty argument is never plain and comes out as two double quotes.
  bool plain = !argument.empty();
  for (char c : argument) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`%=").find(c) != std::string_view::npos) plain = false;
  }
  if (plain) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // '%' is doubled instead of escaped, because a single '%' starts a field code on an Exec line.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

bool WriteAutostartEntry(const std::filesystem::path& program) {
  const std::string p = program.string();
  if (p.find_first_of("\r\n") != std::string::npos) return false;
  // The key file's own escapes come on top of the Exec quoting: each '\' doubles.
  std::string exec;
  // For /opt/a b/KvUi this yields "/opt/a b/KvUi" /Automation in double quotes; a backslash
  // escaped once by the quoting is doubled again here.
  for (char c : QuoteDesktopExecArgument(p) + " /Automation") {
    exec += c;
    if (c == '\\') exec += '\\';
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(GetBrand().GetProductName()) +
                     "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteEntry(AutostartEntryPath(), text);
}

bool WritePreloadEntry(const std::filesystem::path& library) {
  const std::string p = library.string();
  // ':' is refused because LD_PRELOAD separates libraries with it.
  if (p.empty() || p[0] != '/' || p.find_first_of("\r\n$\\\"' :") != std::string::npos) return false;
  return WriteEntry(PreloadEntryPath(), "LD_PRELOAD=" + p + "\n");
}

bool RemoveAutostartEntry() { return RemoveEntry(AutostartEntryPath()); }
bool RemovePreloadEntry() { return RemoveEntry(PreloadEntryPath()); }

}  // namespace kv

#pragma once
// The real desktop entries that installation makes when "DesktopTargets" asks for
// them: an XDG autostart entry that starts the user interface at login (0x2), and the
// per-user environment.d entry that preloads the Winsock stand-in into the user's
// programs (0x4). Both live in the user's own configuration folder ($XDG_CONFIG_HOME,
// else ~/.config); never /etc/ld.so.preload.
#include <filesystem>
#include <string>

namespace kv {

// $XDG_CONFIG_HOME/autostart/<product id>.desktop
std::filesystem::path AutostartEntryPath();
// $XDG_CONFIG_HOME/environment.d/61-<product id>-preload.conf
std::filesystem::path PreloadEntryPath();
// $XDG_CONFIG_HOME/environment.d/60-<product id>-proxy.conf: the session's proxy
// variables, which the browser tuner writes (bit 0x1).
std::filesystem::path ProxyEntryPath();

// An entry that runs `program` with "/Automation". False when it cannot be written.
bool WriteAutostartEntry(const std::filesystem::path& program);
// "LD_PRELOAD=<library>". False when it cannot be written or the path cannot stand
// in such a line (a line break, or characters the environment.d syntax expands).
bool WritePreloadEntry(const std::filesystem::path& library);
// Each true when the entry is gone (also when there was none).
bool RemoveAutostartEntry();
bool RemovePreloadEntry();

// `argument` quoted for a desktop entry's Exec line.
std::string QuoteDesktopExecArgument(const std::string& argument);

}  // namespace kv

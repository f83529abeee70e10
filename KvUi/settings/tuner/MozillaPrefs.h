#pragma once
// The proxy lines of a Mozilla-family profile's "prefs.js": the apply keeps a copy of
// the file as "prefs.kvr" and appends three user_pref lines; the restore puts the three
// network.proxy prefs back as the copy had them, keeping every other change made since.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

inline constexpr const char* kPrefsFile = "prefs.js";
inline constexpr const char* kPrefsBackup = "prefs.kvr";

enum class PrefsEdit {
  kApplied,
  kSkipped,       // no prefs.js, or prefs.kvr already beside it
  kOpenFailed,    // "#300"
  kInUse,         // "#301": a running browser holds the profile
};

// A folder name as stored by the browsers: a trailing blank dropped.
std::filesystem::path ProfileFolder(std::string_view name);

PrefsEdit ApplyProxyPrefs(const std::filesystem::path& folder, uint16_t port);
// Acts only when both files exist; true when it did.
bool RestoreProxyPrefs(const std::filesystem::path& folder);

// Whether a running browser holds the profile: its "lock" link names a live process,
// or another process holds a lock on ".parentlock".
bool IsProfileInUse(const std::filesystem::path& folder);

// The three lines the apply appends, each ending in CR LF.
std::string ProxyPrefLines(uint16_t port);
// The user_pref/pref lines of `text` that set one of the three proxy prefs.
bool IsProxyPrefLine(std::string_view line);

}  // namespace kv

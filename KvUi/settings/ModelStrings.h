#pragma once
// The texts of the string table that the settings model uses, by their ids.
namespace kv::model_strings {

inline constexpr const char* kNotInstalled = "Not installed";       // 1031
inline constexpr const char* kSpeedFormat = "%d kbps";              // 1083
inline constexpr const char* kCheckLater = "Check later";           // 1131
inline constexpr const char* kBroadband = "broadband";              // 1132
inline constexpr const char* kDisabled = "Disabled";                // 1151
inline constexpr const char* kEnabled = "Enabled";                  // 1152
inline constexpr const char* kShowFullQuality = "Show with Full Quality";  // 1162

}  // namespace kv::model_strings

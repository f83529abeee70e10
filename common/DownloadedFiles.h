#pragma once
// Files downloaded from the service. Each kind has a folder of its own below the data
// folder and a name the product makes; a name that the service gives (the last part of
// an address) never chooses a file.
namespace kv {

// The extra tray-menu item's icon ([Interaction] MenuIcon).
inline constexpr const char* kMenuIconFolder = "menuicon";
inline constexpr const char* kMenuIconFile = "menuicon/icon";
// The program update ([Miscellaneous] VersionUpgrade).
inline constexpr const char* kUpdatesFolder = "updates";
inline constexpr const char* kUpdateProgramFile = "updates/update";

}  // namespace kv

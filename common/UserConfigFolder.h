#pragma once
// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config from $HOME or, without one, from the account database; empty when neither
// names a home.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kv {

inline std::filesystem::path UserConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".config";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir) / ".config";
  return {};
}

}  // namespace kv

#pragma once
// The environment that the running desktop session hands to the programs it starts:
// the systemd user manager's and the D-Bus session bus's activation environment. At
// login both take what the user's environment.d entries say, the product's proxy and
// preload entries among them; the uninstall takes the product's values out of both at
// once, so that programs started from the desktop afterwards go to the web directly
// and load nothing of the product. Programs already running keep their environment.
//
// Each manager is reached with its own command, run as the user: `systemctl --user`
// (show-environment, unset-environment, set-environment) and, for each session bus of
// the user, `dbus-update-activation-environment` (which can only set: a variable of the
// product becomes empty there, which the programs take as unset). The buses are found
// however the session started them: the one of the runtime folder and every one named
// in the environment of the user's processes (dbus-launch puts its bus anywhere). What
// a bus hands out now is read from a program the bus starts for the purpose, so that a
// value the user set later stays. A manager that does not run is passed over.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class SessionEnvironment {
 public:
  // What one command may take.
  static constexpr std::chrono::milliseconds kCommandLimit{10000};
  static constexpr const char* kPreloadVariable = "LD_PRELOAD";

  // The variables of an environment.d entry ("NAME=value" lines).
  static std::map<std::string, std::string> ReadEntry(const std::filesystem::path& file);

  // The changes that take `product` (variable -> the product's value) out of an
  // environment: a variable holding the product's value goes (nullopt); the preload
  // list loses the product's library and keeps the others'. Variables that hold
  // something else stay as they are. With `current` unknown, every variable of the
  // product is taken to hold the product's value, and so is one `current` lacks when
  // `absent_is_ours` (the bus daemon's environment as it started, which later updates
  // may have changed).
  static std::map<std::string, std::optional<std::string>> Withdrawal(
      const std::optional<std::map<std::string, std::string>>& current, const std::map<std::string, std::string>& product,
      bool absent_is_ours = false);

  // Takes `product` out of the session's managers. The managers that were reached
  // ("systemd"; "dbus" when every session bus found took the change).
  static std::vector<std::string> Withdraw(const std::map<std::string, std::string>& product);
};

}  // namespace kv

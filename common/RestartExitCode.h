#pragma once

namespace kv {

// The exit code with which the user interface, started by setup, asks setup to start it
// again with "/AUTOMATION" (890 cut to the 8 bits a Linux exit code keeps).
inline constexpr int kRestartWithAutomationExitCode = 890 & 0xFF;

}  // namespace kv

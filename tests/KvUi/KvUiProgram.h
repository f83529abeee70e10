#pragma once
// The real KvUi program (build/bin/KvUi) for a test: an installed and enabled product
// under the test's KV_ROOT, free proxy ports, scripted prompts; the KvClient it starts
// from its program folder is found by that KV_ROOT.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

inline std::filesystem::path BinDir() { return std::filesystem::path(KV_BINARY_DIR) / "bin"; }

// The process of that name started under the given KV_ROOT (other tests run copies of
// their own); 0 when none.
inline kv::ProcessId ProgramOfRoot(const std::string& name, const std::string& root) {
  for (const auto& p : kv::FindProcessesByName(name)) {
    // The process may end while it is read.
    const int fd = ::open(("/proc/" + std::to_string(p.pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string env;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (env.find(std::string("KV_ROOT=") + root + '\0') != std::string::npos) return p.pid;
  }
  return 0;
}

// The proxy of the given KV_ROOT; 0 when none.
inline kv::ProcessId ProxyOfRoot(const std::string& root) { return ProgramOfRoot("KvClient", root); }

// The KvUi of the given KV_ROOT once its helper window is up (at most `limit`); 0 when none.
// The caller's KV_ROOT is that root, so that the window is looked for in its runtime folder.
inline kv::ProcessId RunningUiOfRoot(const std::string& root, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (kv::ProcessId pid = ProgramOfRoot("KvUi", root)) {
      for (const auto& w : kv::MessageChannel::EnumWindows())
        if (w.owner_pid == pid && w.window_class == kv::GetBrand().GetHelperWindowName()) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return 0;
}

// Stops that KvUi the way setup does (the stop code to its helper window); true when it
// ended within `limit`. The caller's KV_ROOT is that root.
inline bool StopUiOfRoot(kv::ProcessId pid, std::chrono::milliseconds limit) {
  const uint32_t message = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  for (const auto& w : kv::MessageChannel::EnumWindows())
    if (w.owner_pid == pid) (void)kv::MessageChannel::Post(w.id, message, -10, 0);
  if (kv::WaitForProcessExit(pid, limit) == kv::WaitResult::kExited) return true;
  (void)kv::TerminateProcess(pid, std::chrono::seconds(2));
  return false;
}

// Initialises the store of the current KV_ROOT and marks the product installed and
// enabled for this user. Empty on success.
inline std::string PrepareInstalledProduct() {
  kv::ProcessStart init;
  init.program = BinDir() / "kvinitstore";
  auto ip = kv::Process::Start(init);
  if (!ip.ok()) return "cannot start kvinitstore";
  if (ip->Wait(std::chrono::seconds(60)) != kv::WaitResult::kExited || ip->ExitCode() != 0) return "kvinitstore failed";
  const std::string key = std::string("SOFTWARE\\") + kv::ProductId();
  kv::CUiRegistry machine(0);
  if (!machine.Open(key, true)) return "cannot open the machine key";
  machine.SetString("Status", "Ok");  // installed
  kv::CUiRegistry user(2);
  if (!user.Open(key, true)) return "cannot open the user key";
  user.SetString("State", "Enabled");  // enabled for this user
  return {};
}

// The start of KvUi /AUTOMATION below `root` with the proxy on `port`; `env` is applied last.
inline kv::ProcessStart RealKvUi(const std::filesystem::path& root, int port,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::ofstream(root / "answers.txt") << "";
  kv::ProcessStart s;
  s.program = BinDir() / "KvUi";
  s.args = {"/AUTOMATION"};
  s.env = {{"KV_ROOT", root.string()},
           {"QT_QPA_PLATFORM", "offscreen"},
           {"KV_PROMPT_ANSWERS", (root / "answers.txt").string()},
           {"KV_PROXY_PORT", std::to_string(port)},
           {"KV_PASSTHROUGH_PORT", std::to_string(FreeTcpPort())},
           {"KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html"},
           {"http_proxy", std::nullopt},
           {"all_proxy", std::nullopt}};
  for (const auto& [k, v] : env) s.env[k] = v;
  return s;
}

// Ends KvUi and the proxy of `root` that a test left running.
struct KvUiStopper {
  kv::Process& p;
  std::string root;
  ~KvUiStopper() {
    (void)p.Terminate(1, std::chrono::seconds(2));
    if (kv::ProcessId pid = ProxyOfRoot(root)) (void)kv::TerminateProcess(pid, std::chrono::seconds(2));
  }
};

}  // namespace kvtest

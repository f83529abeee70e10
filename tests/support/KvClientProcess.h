#pragma once
// Starts the proxy program build/bin/KvClient for a test: its own fresh KV_ROOT
// (kept when the test failed), free ports for both listeners, no *_proxy variables,
// its log on and flushed. Ready when a connect to its browser port succeeds and the
// proxy listens on its pass-through port too (it opens that one last, after its
// modules and filters are built); stopped with "KelvarionExit", then SIGKILL after a
// deadline.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/TestSupport.h"

namespace kv {
class Process;
}

namespace kvtest {

class KvClientProcess {
 public:
  struct Options {
    // Extra environment (a value sets, nullopt removes); applied last.
    std::map<std::string, std::optional<std::string>> env;
    // Files written below the proxy's KV_ROOT before it starts (path relative to the
    // root, such as "data/Cfg.cfg"; folders are made as needed).
    std::map<std::string, std::string> files;
    // Wait until the browser port takes connections and the pass-through port listens.
    bool wait_ready = true;
    std::chrono::milliseconds ready_timeout{kPeerWait};
    // Writes the initial parental-control store (switched off, intact) as setup does,
    // so that the proxy's fail-closed parental check lets requests pass.
    bool initial_parental_store = true;
    // Called with the fresh KV_ROOT before the proxy starts (to place files there).
    std::function<void(const std::filesystem::path&)> prepare;
    // The proxy's standard error goes to a file below its root (StderrText).
    bool capture_stderr = false;
  };

  KvClientProcess();
  // Stops a proxy that still runs (exit event, then SIGKILL).
  ~KvClientProcess();
  KvClientProcess(const KvClientProcess&) = delete;
  KvClientProcess& operator=(const KvClientProcess&) = delete;

  static std::filesystem::path ProgramPath();

  // Starts the proxy; retries with new ports when a port was taken meanwhile.
  // Returns an empty string on success, else what went wrong.
  std::string Start(const Options& options);
  std::string Start() { return Start(Options{}); }

  // True once a connect to the browser port succeeds and a listening socket of the
  // proxy holds the pass-through port (polled, never a fixed sleep). The pass-through
  // port is not probed with a connect: that would show in the proxy as a connection.
  bool WaitReady(std::chrono::milliseconds timeout);
  // True when a socket of the proxy process listens on the TCP port.
  bool ListensOn(int port) const;

  // Sets "KelvarionExit" and waits up to the deadline for the exit; SIGKILL after it.
  // The exit code, or nothing when the proxy had to be killed.
  std::optional<int> Stop(std::chrono::milliseconds deadline = kPeerWait);
  // SIGKILL at once; waits for the end.
  void Kill();
  // Waits for the proxy to end by itself; its exit code, or nothing on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool IsRunning();

  // Sets / opens a named event of the proxy's KV_ROOT from this process.
  std::error_code SetEvent(const std::string& name);
  bool EventExists(const std::string& name);

  int proxy_port() const { return proxy_port_; }
  int pass_through_port() const { return pass_through_port_; }
  const std::filesystem::path& root() const { return root_->path(); }
  int pid() const;
  // The proxy's log file ("" when none).
  std::string LogText() const;
  // What the proxy wrote on standard error (with Options::capture_stderr).
  std::string StderrText() const;

  // Runs fn with KV_ROOT pointing at the proxy's root (and restores it).
  template <typename F>
  auto WithRoot(F&& fn) {
    RootSwap swap(root_->str());
    return fn();
  }

 private:
  class RootSwap {
   public:
    explicit RootSwap(const std::string& root);
    ~RootSwap();

   private:
    std::optional<std::string> old_;
  };

  std::unique_ptr<TempDir> root_;
  std::unique_ptr<kv::Process> process_;
  int proxy_port_ = -1;
  int pass_through_port_ = -1;
};

// A blocking connect to 127.0.0.1:port with a time-out; the socket (caller closes) or -1.
int ConnectLoopback(int port, std::chrono::milliseconds timeout, unsigned source_address = 0x7F000001u);
// Sends the bytes to 127.0.0.1:port and reads until the peer closes (or 10 s pass);
// "(no connection)" when nothing listens.
std::string ExchangeLoopback(int port, const std::string& request);

}  // namespace kvtest

#pragma once
// Outside peers of the routing tests, each a real process on loopback: Python's HTTP
// server as the origin and the accelerator service stand-in (tools/kv_accel_server.py).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace routetest {

std::string ReadFile(const std::string& path);
// A stored configuration ("Cfg.cfg" text) that names the accelerator server at
// 127.0.0.1:accel_port, HandleProxy 2, request headers compressed (or not).
std::string AcceleratedConfig(int accel_port, bool compressed_headers = true);
// Writes a configuration text as the product stores it (nibble-swapped) in the data
// folder below root.
void StoreConfig(const std::string& root, const std::string& config);
// Runs a shell command line without *_proxy variables; its exit status, or -1 when it
// ran past the time-out (it is killed then).
int RunShell(const std::string& command, std::chrono::milliseconds timeout);
bool HasProgram(const std::string& name);
std::string ShellQuote(const std::string& s);
// Sends everything; false on a failed send.
bool SendAll(int fd, std::string_view bytes);
// Reads until the text holds `count` copies of needle, the peer closes, or 10 s pass.
std::string ReadUntilCopies(int fd, std::string_view needle, int count);

// A process whose standard output goes to a file; ended with the object.
class PeerProcess {
 public:
  PeerProcess(const std::string& tag, const std::vector<std::string>& command);
  ~PeerProcess();
  // Waits until the output holds a line starting with prefix; the number after it.
  int WaitNumberAfter(const std::string& prefix, std::chrono::milliseconds timeout);
  const kvtest::TempDir& dir() const { return dir_; }

 private:
  kvtest::TempDir dir_;
  std::optional<kv::Process> process_;
};

// Python's http.server over a folder of its own.
class PythonOrigin {
 public:
  explicit PythonOrigin(const std::string& bind = "127.0.0.1");
  int port() const { return port_; }
  std::string root() const { return root_.str(); }

 private:
  kvtest::TempDir root_{"route-origin-root"};
  std::unique_ptr<PeerProcess> process_;
  int port_ = -1;
};

// The accelerator service stand-in, fetching every request from the origin port (from
// the host and port its URL names when origin_port is 0).
class AccelServer {
 public:
  explicit AccelServer(int origin_port, const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  std::string record() const { return record_; }
  // One line per recorded request: the field's value.
  std::vector<std::string> Field(const std::string& name) const;

 private:
  kvtest::TempDir record_dir_{"route-accel-record"};
  std::unique_ptr<PeerProcess> process_;
  std::string record_;
  int port_ = -1;
};

}  // namespace routetest

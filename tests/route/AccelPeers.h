#pragma once
// Outside peers of the routing tests, each a real process on loopback: Python's HTTP
// server as the origin and the accelerator service stand-in (tools/kv_accel_server.py).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace routetest {

std::string ReadFile(const std::string& path);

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
  PythonOrigin();
  int port() const { return port_; }
  std::string root() const { return root_.str(); }

 private:
  kvtest::TempDir root_{"route-origin-root"};
  std::unique_ptr<PeerProcess> process_;
  int port_ = -1;
};

// The accelerator service stand-in, fetching every request from the origin port.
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

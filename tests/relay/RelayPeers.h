#pragma once
// Real peers of the relay tests: the Python origin (tests/relay/relay_origin.py), nginx
// on a loopback port with its own configuration, pid, logs and temporary paths, and
// curl / wget runs with their outputs in files.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace relaytest {

// Runs a shell command line; its exit status, or -1 when it ran past the time-out
// (it is killed then).
int RunShell(const std::string& command, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
bool HasProgram(const std::string& name);

// A started peer process ended with the object.
class Peer {
 public:
  virtual ~Peer();
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }
  const kvtest::TempDir& dir() const { return *dir_; }

 protected:
  bool WaitListening(std::chrono::milliseconds timeout);
  std::unique_ptr<kvtest::TempDir> dir_;
  std::optional<kv::Process> process_;
  int port_ = -1;
};

class PythonOrigin : public Peer {
 public:
  PythonOrigin();
};

class NginxOrigin : public Peer {
 public:
  NginxOrigin();
  // Folder of the files it serves.
  std::string root() const;
};

// What one curl run gave.
struct CurlResult {
  int exit_code = -1;
  std::string status;  // "%{http_code}"
  std::string body;
};

// curl with the given arguments and URL; through the proxy when proxy_port > 0.
CurlResult Curl(const std::string& args, const std::string& url, int proxy_port, const std::string& work,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace relaytest

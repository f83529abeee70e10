/*
 * Runs Python's http.server on a loopback port, serving a fresh temporary folder, as an origin for
 * end-to-end tests. The constructor tries up to three free ports. It keeps a port only once a
 * connect succeeds and the server is still running. If it never gets that far, or a start fails,
 * port() stays -1, so callers should check it before building addresses with Url().
 */
#pragma once
// Python's HTTP server as the origin of the end-to-end tests.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Process.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace localtest {

using namespace std::chrono_literals;

// Python's HTTP server on a free loopback port, serving a folder.
class Origin {
 public:
  Origin() {
    for (int attempt = 0; attempt < 3 && port_ < 0; ++attempt) {
      const int port = kvtest::FreeTcpPort();
      kv::ProcessStart s;
      s.program = "/usr/bin/python3";
      s.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
      s.working_dir = dir_.path();
      auto p = kv::Process::Start(s);
      if (!p) return;
      process_ = std::make_unique<kv::Process>(std::move(*p));
      auto accepts = [&] {
        const int fd = kvtest::ConnectLoopback(port, 200ms);
        // A failed connect counts as done once the server has exited, which ends the wait early;
        // the IsRunning check after WaitUntil then drops this port.
        if (fd < 0) return !process_->IsRunning();
        ::close(fd);
        return true;
      };
      if (kvtest::WaitUntil(accepts, kvtest::kPeerWait) && process_->IsRunning()) {
        port_ = port;
      } else {
        (void)process_->Terminate(1, 0ms);
      }
    }
  }
  ~Origin() {
    if (process_) (void)process_->Terminate(0, 2000ms);
  }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  kvtest::TempDir dir_{"local-origin"};
  std::unique_ptr<kv::Process> process_;
  int port_ = -1;
};

}  // namespace localtest

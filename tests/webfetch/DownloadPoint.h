#pragma once
// Starts the service's download point (tools/downloadpoint/kv_download_point.py) on a
// free loopback port for one test: files go into its folder, scripted failures into
// its script file, and every request it saw can be read back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class DownloadPoint {
 public:
  // With a certificate and key (PEM files) the point speaks https.
  explicit DownloadPoint(const std::string& tls_cert = {}, const std::string& tls_key = {})
      : dir_("kvdlpoint"), https_(!tls_cert.empty()) {
    std::filesystem::create_directories(Root());
    kv::ProcessStart s;
    s.program = "/usr/bin/python3";
    s.args = {std::string(KV_SOURCE_DIR) + "/tools/downloadpoint/kv_download_point.py",
              "--root", Root().string(),
              "--port-file", (dir_.path() / "port").string(),
              "--script", (dir_.path() / "script.json").string(),
              "--log", (dir_.path() / "requests.log").string()};
    if (https_) s.args.insert(s.args.end(), {"--tls-cert", tls_cert, "--tls-key", tls_key});
    auto p = kv::Process::Start(s);
    if (!p) return;
    process_.emplace(std::move(*p));
    WaitUntil([&] { return ReadPort() > 0 || !process_->IsRunning(); }, kPeerWait);
    port_ = ReadPort();
  }
  ~DownloadPoint() {
    if (process_) (void)process_->Terminate(0, std::chrono::milliseconds(2000));
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::filesystem::path Root() const { return dir_.path() / "files"; }
  std::string Url(const std::string& path) const {
    return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream f(Root() / name, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  // JSON text: {"/path": ["mode", ...]} (modes: tools/downloadpoint/kv_download_point.py).
  void Script(const std::string& json) const {
    auto tmp = dir_.path() / "script.tmp";
    { std::ofstream f(tmp, std::ios::trunc); f << json; }
    std::filesystem::rename(tmp, dir_.path() / "script.json");
  }
  // The request lines seen so far (one JSON object a line).
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream f(dir_.path() / "requests.log");
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }

 private:
  int ReadPort() const {
    std::ifstream f(dir_.path() / "port");
    int p = 0;
    f >> p;
    return p;
  }

  TempDir dir_;
  bool https_ = false;
  std::optional<kv::Process> process_;
  int port_ = 0;
};

}  // namespace kvtest

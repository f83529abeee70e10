#pragma once
// Runs the shell's receiving harness (tests/KvUiHarness) as a real process with its own
// KV_ROOT and scripted prompts, reads what it logged, and talks to it with kvpost.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

class UiHarness {
 public:
  static std::filesystem::path ProgramPath() { return std::filesystem::path(KV_BINARY_DIR) / "tests" / "KvUiHarness"; }

  // Starts the harness below `root`; the answers file is written first. Empty on success.
  std::string Start(const std::filesystem::path& root, const std::vector<std::string>& args, const std::string& answers,
                    const std::map<std::string, std::string>& env = {},
                    const std::filesystem::path& program = ProgramPath()) {
    root_ = root;
    const auto answers_file = root / ("answers-" + std::to_string(++count_) + ".txt");
    std::ofstream(answers_file) << answers;
    kv::ProcessStart s;
    s.program = program;
    s.args = args;
    s.env["KV_ROOT"] = root.string();
    s.env["KV_PROMPT_ANSWERS"] = answers_file.string();
    s.env["QT_QPA_PLATFORM"] = "offscreen";
    for (const auto& [k, v] : env) s.env[k] = v;
    auto p = kv::Process::Start(s);
    if (!p.ok()) return "cannot start the harness: " + p.error().message();
    process_ = std::make_unique<kv::Process>(std::move(*p));
    return {};
  }

  ~UiHarness() {
    if (process_ && process_->IsRunning()) (void)process_->Terminate(1, std::chrono::milliseconds(2000));
  }

  kv::Process& process() { return *process_; }

  std::vector<std::string> Lines() const {
    std::ifstream in(root_ / "harness.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines starting with `prefix`.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::string Find(const std::string& prefix) const {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
  bool WaitCount(const std::string& prefix, size_t n,
                 std::chrono::milliseconds timeout = kPeerWait) const {
    return WaitUntil([&] { return Count(prefix) >= n; }, timeout);
  }
  std::string Log() const {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

  // Runs kvpost against this harness's root; its exit status, its output in `out`.
  int Kvpost(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::string cmd = "KV_ROOT='" + root_.string() + "' '" + (std::filesystem::path(KV_BINARY_DIR) / "bin" / "kvpost").string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int status = ::pclose(f);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<kv::Process> process_;
  int count_ = 0;
};

}  // namespace kvtest

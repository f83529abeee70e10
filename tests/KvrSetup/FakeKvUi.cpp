// Plays KvUi for setup's tests. Environment:
//   KVTEST_FAKE_RECORD  file that gets one line per start: "<args>|<folder>|<uid>|<check>|<tag>",
//                       the tag being what follows a '#' at the end of the program file
//                       (tests append "#v1" to tell copies apart), else "-"
//   KVTEST_FAKE_CHECK   a path whose existence the line records ("yes"/"no")
//   KVTEST_FAKE_EXIT    "<text>=<code>;..." the first text found in the arguments gives the
//                       exit code (default 0)
//   KVTEST_FAKE_WINDOW  "1": owns the helper window while it runs
//   KVTEST_FAKE_HOLD_MS how long it runs before it exits (default 0)
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/Brand.h"
#include "platform/MessageChannel.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Tag() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  char tail[16] = {};
  off_t size = ::lseek(fd, 0, SEEK_END);
  ssize_t n = size >= 16 ? ::pread(fd, tail, sizeof tail, size - 16) : -1;
  ::close(fd);
  std::string text(tail, n > 0 ? static_cast<size_t>(n) : 0);
  size_t hash = text.rfind('#');
  if (hash == std::string::npos) return "-";
  std::string tag = text.substr(hash + 1);
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "-";
  }
  return tag.empty() ? "-" : tag;
}

int ExitCodeFor(const std::string& args) {
  std::string rules = Env("KVTEST_FAKE_EXIT");
  size_t pos = 0;
  while (pos < rules.size()) {
    size_t end = rules.find(';', pos);
    if (end == std::string::npos) end = rules.size();
    std::string rule = rules.substr(pos, end - pos);
    size_t eq = rule.rfind('=');
    if (eq != std::string::npos && args.find(rule.substr(0, eq)) != std::string::npos)
      return std::atoi(rule.c_str() + eq + 1);
    pos = end + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  std::unique_ptr<kv::MessageWindow> window;
  if (Env("KVTEST_FAKE_WINDOW") == "1") {
    const char* helper = kv::GetBrand().GetHelperWindowName();
    auto made = kv::MessageWindow::Create(helper, helper, [](const kv::WindowMessage&) { return int64_t{0}; });
    if (made) window = std::move(*made);
  }
  std::error_code ec;
  std::string line = args + "|" + std::filesystem::current_path(ec).string() + "|" + std::to_string(::getuid()) + "|";
  if (std::string check = Env("KVTEST_FAKE_CHECK"); !check.empty())
    line += std::filesystem::exists(check, ec) ? "yes" : "no";
  line += "|" + Tag() + "\n";
  if (std::string record = Env("KVTEST_FAKE_RECORD"); !record.empty()) {
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (int hold = std::atoi(Env("KVTEST_FAKE_HOLD_MS").c_str()); hold > 0) {
    // Lets go of the test's output, so that a test ending first is not kept waiting.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
  return ExitCodeFor(args);
}

#pragma once
// What the timed-job, popup and web-dialog tests share: an offscreen Qt application,
// a fresh KV_ROOT with a manual clock, "Cfg.cfg" written as the service stores it,
// scripted prompts, and a private CA with a loopback server certificate.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KvUi/shell/PromptService.h"
#include "common/SwapNibbles.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

inline QApplication& OffscreenQt() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return *app;
  static int argc = 1;
  static char name[] = "kvui_shell_tests";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs queued calls until `pred` holds or `timeout` (real time) passes.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// "Cfg.cfg" in the data folder, nibble-swapped as stored, with its time stamp set to
// `stamp` seconds since 1970.
inline void WriteCfg(std::string text, int64_t stamp) {
  std::filesystem::create_directories(kv::DataFolder());
  kv::SwapNibbles(text.data(), text.size());
  const auto path = kv::DataFolder() / "Cfg.cfg";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Answers the prompts a test lists; any other fails the test.
class ListedPrompts : public kv::ScriptedPromptService {
 public:
  explicit ListedPrompts(const char* answers) : ScriptedPromptService(*kv::PromptAnswers::Parse(answers)) {
    SetUnexpectedHandler([](const kv::Prompt& p) {
      ADD_FAILURE() << "unexpected prompt " << p.id << ": " << p.text;
      return kv::PromptAnswer::kCancel;
    });
    SetTranscript([this](const kv::Prompt& p, kv::PromptAnswer) { shown.push_back(p); });
    kv::InstallPromptService(this);
  }
  ~ListedPrompts() override { kv::InstallPromptService(nullptr); }
  std::vector<kv::Prompt> shown;
};

// A private CA and a certificate for 127.0.0.1 signed by it, made by openssl.
class TestCa {
 public:
  TestCa() : dir_("kvca") {
    const std::string d = dir_.str();
    ok_ = Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kvtest-ca"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
              " -keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
          Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
              " -keyout " + d + "/server.key -out " + d + "/server.csr") &&
          Run("printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "/ext.cnf") &&
          Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
  }
  bool ok() const { return ok_; }
  std::string ca() const { return dir_.str() + "/ca.pem"; }
  std::string cert() const { return dir_.str() + "/server.pem"; }
  std::string key() const { return dir_.str() + "/server.key"; }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace kvtest

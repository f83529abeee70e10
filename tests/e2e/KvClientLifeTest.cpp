// The proxy program as a whole: start, listen, stop on the exit event, survive a
// held port, leave nothing behind when killed, sleep while idle.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {
const char* const kEvents[] = {"KelvarionExit", "KelvarionParametersChanged", "KelvarionHandsOff", "Kv6199",
                               "Kv6198"};
}  // namespace

TEST(KvClientLife, ExitEventSetByAnotherProcessEndsTheProxy) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  for (const char* e : kEvents) EXPECT_TRUE(proxy.EventExists(e)) << e;
  int fd = kvtest::ConnectLoopback(proxy.proxy_port(), 2000ms);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  auto code = proxy.Stop(kvtest::kPeerWait);
  ASSERT_TRUE(code.has_value()) << "the proxy had to be killed";
  EXPECT_EQ(*code, 0);
  std::string log = proxy.LogText();
  EXPECT_NE(log.find("LogStarted"), std::string::npos) << log;
  EXPECT_NE(log.find("Engine::Run() ends on the exit event"), std::string::npos) << log;
  // Every control event went with the process.
  for (const char* e : kEvents) EXPECT_FALSE(proxy.EventExists(e)) << e;
}

TEST(KvClientLife, KilledProxyLeavesNoNamedObjectBehind) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  ASSERT_TRUE(proxy.EventExists("KelvarionExit"));
  proxy.Kill();
  ASSERT_FALSE(proxy.IsRunning());
  // The system may release a killed process's files (and with them its holds) a few
  // moments after it was reaped.
  for (const char* e : kEvents) EXPECT_TRUE(kvtest::WaitUntil([&] { return !proxy.EventExists(e); }, kvtest::kPeerWait)) << e;
}

TEST(KvClientLife, ASecondProxyOnAHeldPortSaysSoAndEnds) {
  kvtest::KvClientProcess first;
  ASSERT_EQ(first.Start(), "");
  kvtest::KvClientProcess second;
  kvtest::KvClientProcess::Options o;
  o.wait_ready = false;
  o.capture_stderr = true;
  o.env["KV_PROXY_PORT"] = std::to_string(first.proxy_port());
  ASSERT_EQ(second.Start(o), "");
  EXPECT_EQ(second.WaitExit(kvtest::kPeerWait), std::optional<int>(1));
  EXPECT_NE(second.StderrText().find("port " + std::to_string(first.proxy_port()) + " is already in use"),
            std::string::npos)
      << second.StderrText();
  EXPECT_NE(second.LogText().find("socket error 10048"), std::string::npos);
  // The first one is untouched.
  EXPECT_TRUE(first.IsRunning());
  EXPECT_EQ(first.Stop(kvtest::kPeerWait), std::optional<int>(0));
}

TEST(KvClientLife, WithTheLogSwitchedOffNoLogFolderIsMade) {
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_LOG"] = "0";
  ASSERT_EQ(proxy.Start(o), "");
  EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(proxy.root() / "data" / "logs"));
}

TEST(KvClientLife, SigtermEndsTheProxyNormally) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  ASSERT_EQ(::kill(proxy.pid(), SIGTERM), 0);
  EXPECT_EQ(proxy.WaitExit(kvtest::kPeerWait), std::optional<int>(0));
}

TEST(KvClientLife, TheLevelTableOfTheSettingsChoosesTheLogLines) {
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_LOG"] = "57";  // the pause lines only (and the lines of level -1)
  ASSERT_EQ(proxy.Start(o), "");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return proxy.LogText().find("sleep ") != std::string::npos; }, kvtest::kPeerWait));
  EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
  std::string log = proxy.LogText();
  EXPECT_NE(log.find("LogStarted"), std::string::npos);
  EXPECT_NE(log.find(" ms instead of "), std::string::npos) << log;
  EXPECT_EQ(log.find(").Listen("), std::string::npos) << log;  // level 10 is off
  EXPECT_EQ(log.find(").Accept()"), std::string::npos) << log;
}

namespace {

// Context switches of every thread of a process so far (each wake-up of a thread is one).
long ContextSwitches(int pid) {
  long total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

}  // namespace

TEST(KvClientLife, AnIdleProxySleepsUntilSomethingHappens) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  // Start-up work (the configuration fetch it tries, the first checks) ends, however
  // long a busy machine makes it: a second without a switch. Then no thread of the proxy
  // wakes while nothing happens.
  long before = ContextSwitches(proxy.pid());
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        std::this_thread::sleep_for(1s);
        const long now = ContextSwitches(proxy.pid());
        return std::exchange(before, now) == now;
      },
      kvtest::kPeerWait))
      << "the proxy never went quiet";
  std::this_thread::sleep_for(4s);
  EXPECT_LE(ContextSwitches(proxy.pid()) - before, 1) << "a timer wakes the idle proxy";

  // What happens wakes it: a browser, a control event, a stop signal.
  int fd = kvtest::ConnectLoopback(proxy.proxy_port(), 2000ms);
  ASSERT_GE(fd, 0);
  const std::string request = "GET http://127.0.0.1:" + std::to_string(proxy.proxy_port()) +
                              "/ HTTP/1.0\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[16] = {};
  pollfd ready{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 10000), 1);
  EXPECT_GT(::read(fd, answer, sizeof answer - 1), 0);
  EXPECT_EQ(std::string(answer).substr(0, 5), "HTTP/");
  ::close(fd);
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(proxy.SetEvent("KelvarionParametersChanged"));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return proxy.LogText().find("CheckChangedParameters II") != std::string::npos; }, kvtest::kPeerWait))
      << proxy.LogText();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(proxy.pid(), SIGTERM), 0);
  EXPECT_EQ(proxy.WaitExit(kvtest::kPeerWait), std::optional<int>(0));
}

TEST(KvClientLife, TheLogKeepsItsCapWhileTheProxyRuns) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  const std::filesystem::path logs = proxy.root() / "data" / "logs";
  // Requests for the proxy's own page, answered without an origin; long addresses make
  // long log lines.
  const std::string request_head = "GET http://127.0.0.1:" + std::to_string(proxy.proxy_port()) + "/";
  const std::string padding(3000, 'p');
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(logs / "cplog1.txt") && std::chrono::steady_clock::now() < deadline) {
    const std::string answer =
        kvtest::ExchangeLoopback(proxy.proxy_port(), request_head + "n" + std::to_string(++sent) + padding + " HTTP/1.0\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/", 0), 0u) << answer;
  }
  ASSERT_TRUE(std::filesystem::exists(logs / "cplog1.txt")) << sent << " requests made no second file";
  // The file set aside and the one written since stay within the cap; the newest
  // request is in the new file.
  const std::string last = "n" + std::to_string(++sent) + "p";
  ASSERT_EQ(kvtest::ExchangeLoopback(proxy.proxy_port(), request_head + last + padding + " HTTP/1.0\r\n\r\n").rfind("HTTP/", 0), 0u);
  EXPECT_LE(std::filesystem::file_size(logs / "cplog1.txt"), 1u << 20);
  EXPECT_GT(std::filesystem::file_size(logs / "cplog1.txt"), (1u << 20) - 20000);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return proxy.LogText().find(last) != std::string::npos; }, kvtest::kPeerWait));
  EXPECT_LE(std::filesystem::file_size(logs / "cplog.txt"), 1u << 20);
  EXPECT_EQ(proxy.Stop(kvtest::kPeerWait), std::optional<int>(0));
}

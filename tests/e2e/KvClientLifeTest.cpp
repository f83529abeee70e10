// The proxy program as a whole: start, listen, stop on the exit event, survive a
// held port, leave nothing behind when killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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
  auto code = proxy.Stop(10s);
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
  for (const char* e : kEvents) EXPECT_TRUE(kvtest::WaitUntil([&] { return !proxy.EventExists(e); }, 5s)) << e;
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
  EXPECT_EQ(second.WaitExit(10s), std::optional<int>(1));
  EXPECT_NE(second.StderrText().find("port " + std::to_string(first.proxy_port()) + " is already in use"),
            std::string::npos)
      << second.StderrText();
  EXPECT_NE(second.LogText().find("socket error 10048"), std::string::npos);
  // The first one is untouched.
  EXPECT_TRUE(first.IsRunning());
  EXPECT_EQ(first.Stop(10s), std::optional<int>(0));
}

TEST(KvClientLife, WithTheLogSwitchedOffNoLogFolderIsMade) {
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_LOG"] = "0";
  ASSERT_EQ(proxy.Start(o), "");
  EXPECT_EQ(proxy.Stop(10s), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(proxy.root() / "data" / "logs"));
}

TEST(KvClientLife, SigtermEndsTheProxyNormally) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  ASSERT_EQ(::kill(proxy.pid(), SIGTERM), 0);
  EXPECT_EQ(proxy.WaitExit(10s), std::optional<int>(0));
}

TEST(KvClientLife, TheLevelTableOfTheSettingsChoosesTheLogLines) {
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.env["KV_LOG"] = "57";  // the pause lines only (and the lines of level -1)
  ASSERT_EQ(proxy.Start(o), "");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return proxy.LogText().find("sleep ") != std::string::npos; }, 10s));
  EXPECT_EQ(proxy.Stop(10s), std::optional<int>(0));
  std::string log = proxy.LogText();
  EXPECT_NE(log.find("LogStarted"), std::string::npos);
  EXPECT_NE(log.find(" ms instead of "), std::string::npos) << log;
  EXPECT_EQ(log.find(").Listen("), std::string::npos) << log;  // level 10 is off
  EXPECT_EQ(log.find(").Accept()"), std::string::npos) << log;
}

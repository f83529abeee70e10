// Taking the product's variables out of the running session: the changes for one
// environment, and a real session bus whose activated programs show what they get.
#include "KvUi/settings/SessionEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Process.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Changes = std::map<std::string, std::optional<std::string>>;
using Env = std::map<std::string, std::string>;

const Env kProduct = {{"LD_PRELOAD", "/opt/accel/libkvws2.so"},
                      {"http_proxy", "http://127.0.0.1:6198/"},
                      {"no_proxy", "localhost,127.0.0.0/8,::1"}};

TEST(SessionEnvironmentTest, WithdrawalTakesOnlyTheProductsValues) {
  struct Case {
    const char* name;
    std::optional<Env> current;
    bool absent_is_ours;
    Changes expected;
  };
  const Case cases[] = {
      {"all ours", Env{{"LD_PRELOAD", "/opt/accel/libkvws2.so"}, {"http_proxy", "http://127.0.0.1:6198/"},
                       {"no_proxy", "localhost,127.0.0.0/8,::1"}, {"LANG", "C"}},
       false, Changes{{"LD_PRELOAD", std::nullopt}, {"http_proxy", std::nullopt}, {"no_proxy", std::nullopt}}},
      {"another preload stays, in its order", Env{{"LD_PRELOAD", "/a.so:/opt/accel/libkvws2.so /b.so"}}, false,
       Changes{{"LD_PRELOAD", "/a.so /b.so"}}},
      {"the user's own proxy stays", Env{{"http_proxy", "http://corp.example:3128/"}}, false, Changes{}},
      {"nothing of ours", Env{{"LD_PRELOAD", "/a.so"}}, false, Changes{}},
      {"unknown: all taken as ours", std::nullopt, false,
       Changes{{"LD_PRELOAD", std::nullopt}, {"http_proxy", std::nullopt}, {"no_proxy", std::nullopt}}},
      {"absent taken as ours", Env{{"http_proxy", "http://corp.example:3128/"}}, true,
       Changes{{"LD_PRELOAD", std::nullopt}, {"no_proxy", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::SessionEnvironment::Withdrawal(c.current, kProduct, c.absent_is_ours), c.expected);
  }
}

TEST(SessionEnvironmentTest, ReadEntryTakesNameValueLines) {
  kvtest::TempDir dir("kvsessenv");
  const fs::path file = dir.path() / "60-x.conf";
  std::ofstream(file) << "# comment\nhttp_proxy=http://127.0.0.1:6198/\n\nno_proxy=a,b\r\nbroken line\n=x\n";
  EXPECT_EQ(kv::SessionEnvironment::ReadEntry(file),
            (Env{{"http_proxy", "http://127.0.0.1:6198/"}, {"no_proxy", "a,b"}}));
  EXPECT_TRUE(kv::SessionEnvironment::ReadEntry(dir.path() / "missing").empty());
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A session bus that started with the product's variables (as a login that read the
// environment.d entries starts it): a program it starts afterwards gets them no more,
// and another program's preload stays.
TEST(SessionEnvironmentTest, TheSessionBusStartsProgramsWithoutTheProductsVariables) {
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/dbus-update-activation-environment") ||
      !fs::exists("/usr/bin/dbus-send"))
    GTEST_SKIP() << "no dbus-daemon, dbus-update-activation-environment or dbus-send";
  kvtest::TempDir dir("kvsessbus");
  const fs::path services = dir.path() / "services", bus = dir.path() / "bus", dump = dir.path() / "env.txt";
  fs::create_directories(services);
  std::ofstream(services / "org.kvtest.Env.service")
      << "[D-BUS Service]\nName=org.kvtest.Env\nExec=/bin/sh -c 'env > " << dump.string() << "'\n";
  const fs::path config = dir.path() / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><include>/usr/share/dbus-1/session.conf</include><servicedir>"
                        << services.string() << "</servicedir></busconfig>\n";
  // A library that exists stands for another program's preload.
  const std::string other = "/lib/x86_64-linux-gnu/libm.so.6";
  kv::ProcessStart start;
  start.program = "/usr/bin/dbus-daemon";
  start.args = {"--nofork", "--config-file=" + config.string(), "--address=unix:path=" + bus.string()};
  start.env = {{"LD_PRELOAD", fs::exists(other) ? other + " " + kProduct.at("LD_PRELOAD") : kProduct.at("LD_PRELOAD")},
               {"http_proxy", kProduct.at("http_proxy")},
               {"no_proxy", kProduct.at("no_proxy")},
               {"KVTEST_KEPT", "yes"}};
  auto daemon = kv::Process::Start(start);
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(bus); }, 10s));
  kvtest::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());

  const auto reached = kv::SessionEnvironment::Withdraw(kProduct);
  EXPECT_NE(std::find(reached.begin(), reached.end(), "dbus"), reached.end());

  kv::ProcessStart send;
  send.program = "/usr/bin/dbus-send";
  send.args = {"--session", "--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.StartServiceByName", "string:org.kvtest.Env", "uint32:0"};
  // The program never takes its name: the request is not waited for, its output is.
  auto sent = kv::Process::Start(send);
  ASSERT_TRUE(sent.ok());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return Read(dump).find("KVTEST_KEPT=yes") != std::string::npos; }, 10s));
  (void)sent->Terminate(0, 0ms);
  const std::string env = Read(dump);
  EXPECT_NE(env.find("\nhttp_proxy=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nno_proxy=\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("libkvws2"), std::string::npos) << env;
  if (fs::exists(other)) {
    EXPECT_NE(env.find("LD_PRELOAD=" + other + "\n"), std::string::npos) << env;
  }
  (void)daemon->Terminate(0, 1s);
}

}  // namespace

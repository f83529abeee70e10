// Taking the product's variables out of the running session: the changes for one
// environment, and a real session bus whose activated programs show what they get.
#include "KvUi/settings/SessionEnvironment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Notice.h"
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

// A session bus daemon's start, its socket "bus" in `dir`, its services in `services`
// and the user's own below `dir`/home (which is there, empty), as a login starts it.
kv::ProcessStart BusDaemon(const fs::path& dir, const fs::path& services) {
  const fs::path config = dir / "session.conf", home = dir / "home";
  fs::create_directories(home);
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><include>/usr/share/dbus-1/session.conf</include><servicedir>"
                        << services.string() << "</servicedir></busconfig>\n";
  kv::ProcessStart start;
  start.program = "/usr/bin/dbus-daemon";
  start.args = {"--nofork", "--config-file=" + config.string(), "--address=unix:path=" + (dir / "bus").string()};
  start.env = {{"XDG_DATA_HOME", (home / ".local" / "share").string()}, {"KVTEST_KEPT", "yes"}};
  return start;
}

// The bus address a daemon started from BusDaemon listens at.
std::string AddressOf(const kv::ProcessStart& daemon) {
  return daemon.args.back().substr(std::string("--address=").size());
}

// A program of a session that names its bus in its environment and does nothing else.
std::optional<kv::Process> SessionProgram(const std::string& address) {
  kv::ProcessStart h;
  h.program = "/bin/sleep";
  h.args = {"60"};
  h.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  auto p = kv::Process::Start(h);
  if (!p.ok()) return std::nullopt;
  return std::move(*p);
}

// A session bus as a login starts it, and what a program it starts after the withdrawal
// gets: the product's values no more, another program's preload and a proxy the user set
// later still. The bus is found however it was started: in this process's environment,
// or only in another process's (dbus-launch puts it anywhere, and a job of root's for
// the user does not inherit it).
TEST(SessionEnvironmentTest, TheSessionBusStartsProgramsWithoutTheProductsVariables) {
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/dbus-update-activation-environment") ||
      !fs::exists("/usr/bin/dbus-send"))
    GTEST_SKIP() << "no dbus-daemon, dbus-update-activation-environment or dbus-send";
  // A library that exists stands for another program's preload.
  const std::string other = "/lib/x86_64-linux-gnu/libm.so.6";
  const std::string preload = fs::exists(other) ? other + " " + kProduct.at("LD_PRELOAD") : kProduct.at("LD_PRELOAD");
  struct Case {
    const char* name;
    bool product_at_start;  // the daemon started with the product's values (else a login update sets them)
    Env later;              // what the user set after the login
    bool own_address;       // this process names the bus (else only another process does)
    std::vector<std::string> expected, absent;
  };
  const Case cases[] = {
      {"started with the product's values", true, {}, true,
       {"\nhttp_proxy=\n", "\nno_proxy=\n"}, {"libkvws2"}},
      {"the user's own proxy set later stays", true, {{"http_proxy", "http://corp.example:3128/"}}, true,
       {"\nhttp_proxy=http://corp.example:3128/\n", "\nno_proxy=\n"}, {"libkvws2"}},
      {"found through another process, values of a login's update", false, {}, false,
       {"\nhttp_proxy=\n", "\nno_proxy=\n"}, {"libkvws2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir("kvsessbus");
    const fs::path services = dir.path() / "services", dump = dir.path() / "env.txt", home = dir.path() / "home";
    fs::create_directories(services);
    std::ofstream(services / "org.kvtest.Env.service")
        << "[D-BUS Service]\nName=org.kvtest.Env\nExec=/bin/sh -c 'env > " << dump.string() << "'\n";
    kv::ProcessStart start = BusDaemon(dir.path(), services);
    const std::string address = AddressOf(start);
    std::vector<std::string> login = {"LD_PRELOAD=" + preload, "http_proxy=" + kProduct.at("http_proxy"),
                                      "no_proxy=" + kProduct.at("no_proxy")};
    if (c.product_at_start) {
      start.env["LD_PRELOAD"] = preload;
      start.env["http_proxy"] = kProduct.at("http_proxy");
      start.env["no_proxy"] = kProduct.at("no_proxy");
    }
    auto daemon = kv::Process::Start(start);
    ASSERT_TRUE(daemon.ok());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(dir.path() / "bus"); }, kvtest::kPeerWait));
    auto update = [&](const std::vector<std::string>& values) {
      kv::ProcessStart u;
      u.program = "/usr/bin/dbus-update-activation-environment";
      u.args = values;
      u.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
      auto p = kv::Process::Start(u);
      ASSERT_TRUE(p.ok());
      ASSERT_EQ(p->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
      ASSERT_EQ(p->ExitCode().value_or(-1), 0);
    };
    if (!c.product_at_start) update(login);
    std::vector<std::string> later;
    for (const auto& [name, value] : c.later) later.push_back(name + "=" + value);
    if (!later.empty()) update(later);
    // A program of the session that names the bus.
    std::optional<kv::Process> holder;
    std::optional<kvtest::ScopedEnv> own;
    if (c.own_address) {
      own.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    } else {
      own.emplace("DBUS_SESSION_BUS_ADDRESS", "");
      holder = SessionProgram(address);
      ASSERT_TRUE(holder.has_value());
    }

    const auto reached = kv::SessionEnvironment::Withdraw(kProduct);
    EXPECT_NE(std::find(reached.begin(), reached.end(), "dbus"), reached.end());
    // What was made to ask the bus is gone again (once the probes of other programs of
    // this user, which find this bus too, have ended).
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !fs::exists(home / ".local"); }, kvtest::kPeerWait))
        << "the probe's service file stays";

    kv::ProcessStart send;
    send.program = "/usr/bin/dbus-send";
    send.args = {"--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.StartServiceByName", "string:org.kvtest.Env", "uint32:0"};
    send.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    send.args.insert(send.args.begin(), "--session");
    // The program never takes its name: the request is not waited for, its output is.
    auto sent = kv::Process::Start(send);
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Read(dump).find("KVTEST_KEPT=yes") != std::string::npos; }, kvtest::kPeerWait));
    (void)sent->Terminate(0, 0ms);
    const std::string env = Read(dump);
    for (const auto& part : c.expected) EXPECT_NE(env.find(part), std::string::npos) << part << "\n" << env;
    for (const auto& part : c.absent) EXPECT_EQ(env.find(part), std::string::npos) << part << "\n" << env;
    if (fs::exists(other)) {
      EXPECT_NE(env.find("LD_PRELOAD=" + other + "\n"), std::string::npos) << env;
    }
    if (holder) (void)holder->Terminate(0, 0ms);
    (void)daemon->Terminate(0, 1s);
  }
}


// Several programs of the user withdraw at once (the uninstalls of two sessions, a
// repair): each asks the bus itself, and none leaves a folder behind or takes one away
// from another while it asks. Other sessions' buses that end meanwhile (logouts) hold
// nothing any more and do not make the withdrawal fail, nor hold it up.
TEST(SessionEnvironmentTest, ProbesOfSeveralProgramsAtOnceLeaveNoFolder) {
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/dbus-update-activation-environment") ||
      !fs::exists("/usr/bin/dbus-send"))
    GTEST_SKIP() << "no dbus-daemon, dbus-update-activation-environment or dbus-send";
  kvtest::TempDir dir("kvsessbus");
  const fs::path services = dir.path() / "services", home = dir.path() / "home";
  fs::create_directories(services);
  kv::ProcessStart start = BusDaemon(dir.path(), services);
  const std::string address = AddressOf(start);
  for (const auto& [name, value] : kProduct) start.env[name] = value;
  auto daemon = kv::Process::Start(start);
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(dir.path() / "bus"); }, kvtest::kPeerWait));
  const kvtest::ScopedEnv own("DBUS_SESSION_BUS_ADDRESS", address);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Buses of sessions that end while the programs ask, one after another.
    std::vector<std::pair<kv::Process, kv::Process>> passing;
    for (int k = 0; k < 3; ++k) {
      const fs::path at = dir.path() / ("passing" + std::to_string(round) + "-" + std::to_string(k));
      fs::create_directories(at / "services");
      kv::ProcessStart bus = BusDaemon(at, at / "services");
      auto d = kv::Process::Start(bus);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(at / "bus"); }, kvtest::kPeerWait));
      auto holder = SessionProgram(AddressOf(bus));
      ASSERT_TRUE(holder.has_value());
      passing.emplace_back(std::move(*d), std::move(*holder));
    }
    std::vector<pid_t> programs;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // 1: the bus was not reached, 2: it was reached but could not be asked.
        static std::string unasked;
        unasked = "at " + address + " hands out could not be asked";
        static bool fell_back = false;
        static std::string notices;
        kv::SetNoticeSink([](const char* line) {
          fell_back = fell_back || std::strstr(line, unasked.c_str());
          notices += std::string(line) + "\n";
        });
        const auto reached = kv::SessionEnvironment::Withdraw(kProduct);
        const int code = std::find(reached.begin(), reached.end(), "dbus") == reached.end() ? 1 : fell_back ? 2 : 0;
        if (code != 0) std::fprintf(stderr, "program %d:\n%s", static_cast<int>(::getpid()), notices.c_str());
        ::_exit(code);
      }
      programs.push_back(pid);
    }
    for (auto& [bus, holder] : passing) {
      std::this_thread::sleep_for(150ms);
      (void)bus.Terminate(0, 0ms);
      (void)holder.Terminate(0, 0ms);
    }
    for (const pid_t pid : programs) EXPECT_EQ(kvtest::WaitChild(pid, kvtest::kPeerWait), 0) << "program " << pid;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !fs::exists(home / ".local"); }, kvtest::kPeerWait))
        << "a folder made to ask the bus stays";
  }
  (void)daemon->Terminate(0, 1s);
}

}  // namespace

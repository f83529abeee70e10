// The proxy as a user meets it: a request for the proxy's own address, failures the
// browser can read, a second proxy on a held port, unusable stores, a full file
// system. Each through the real program on loopback.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Process.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProxyPage = "This is the tolvenmarkgate accelerator proxy";

size_t DescriptorCount(int pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Kvreg(const fs::path& root, const std::string& args) {
  return "KV_ROOT='" + root.string() + "' '" + KV_BINARY_DIR + "/bin/kvreg' " + args;
}

}  // namespace

TEST(UserPath, ARequestForTheProxysOwnAddressIsAnsweredAtOnce) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  const std::string p = std::to_string(proxy.proxy_port());
  ASSERT_EQ(kvtest::ExchangeLoopback(proxy.proxy_port(), "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n").find("HTTP/1.1 502"), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return DescriptorCount(proxy.pid()) > 0; }, 5s));
  const size_t before = DescriptorCount(proxy.pid());
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // in the request's own version
  } const cases[] = {
      {"its address", "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"a name for it", "GET http://localhost:" + p + "/x HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"opened as a web site", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", "HTTP/1.1 200 OK"},
      {"its pass-through port",
       "GET http://127.0.0.1:" + std::to_string(proxy.pass_through_port()) + "/ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = kvtest::ExchangeLoopback(proxy.proxy_port(), c.request);
    EXPECT_EQ(StatusLine(a), c.status);
    EXPECT_NE(a.find(kProxyPage), std::string::npos) << a;
  }
  // As a browser does it: curl with the proxy set.
  if (std::system("command -v curl >/dev/null") == 0) {
    const std::string body = kvtest::CommandOutput("curl -s -m 10 --noproxy '' -x http://127.0.0.1:" + p + " http://127.0.0.1:" + p + "/");
    EXPECT_NE(body.find(kProxyPage), std::string::npos) << body;
  }
  // Nothing went out to itself: the descriptors are back where they were.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return DescriptorCount(proxy.pid()) <= before; }, 5s))
      << DescriptorCount(proxy.pid()) << " descriptors, " << before << " before";
  EXPECT_EQ(proxy.LogText().find("connect to 127.0.0.1:" + p), std::string::npos);
}

TEST(UserPath, FailuresGiveTheBrowserAnErrorPage) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  const std::string closed = "http://127.0.0.1:" + std::to_string(kvtest::FreeTcpPort()) + "/page";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* says;
    bool body;
  } const cases[] = {
      {"host that does not resolve", "GET http://nowhere.invalid/ HTTP/1.1\r\nHost: nowhere.invalid\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "cannot be resolved", true},
      {"server that refuses", "GET " + closed + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", "cannot be reached",
       true},
      {"HEAD to a server that refuses", "HEAD " + closed + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", nullptr,
       false},
      {"request the proxy cannot read", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "cannot read", true},
      {"bad version", "GET / XYZ\r\n\r\n", "HTTP/1.1 400 Bad Request", "cannot read", true},
      {"overlong request line", "GET http://127.0.0.1:1/" + std::string(30000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "too long", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = kvtest::ExchangeLoopback(proxy.proxy_port(), c.request);
    EXPECT_EQ(StatusLine(a), c.status) << a.substr(0, 200);
    const size_t end = a.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(a.find("Content-Length: "), std::string::npos);
    if (c.says) { EXPECT_NE(a.find(c.says), std::string::npos) << a; }
    EXPECT_EQ(a.size() > end + 4, c.body);
  }
  // A connection that never asked gets nothing.
  EXPECT_EQ(kvtest::ExchangeLoopback(proxy.proxy_port(), ""), "");
}

TEST(UserPath, UnusableStoresAreSaidAndBlockedPagesSayWhy) {
  struct Case {
    const char* name;
    bool initial_store;
    std::string damage;  // a kvreg command or a file to spoil
    const char* says;
    bool blocked;  // every page is blocked
  } const cases[] = {
      {"missing parental store", false, "",
       "the parental-control store HKLM\\SOFTWARE\\tolvenmarkgate_accel\\PCS2 is missing", true},
      {"damaged parental store", true, "set HKLM 'SOFTWARE\\tolvenmarkgate_accel\\PCS2' k3Vs binary 0400",
       "the parental-control store HKLM\\SOFTWARE\\tolvenmarkgate_accel\\PCS2 is damaged", true},
      {"damaged registry store", false, "machine/registry.db", "/machine/registry.db cannot be used", true},
      {"data folder that is a file", true, "data", "/data is not writable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvClientProcess proxy;
    kvtest::KvClientProcess::Options o;
    o.capture_stderr = true;
    o.initial_parental_store = c.initial_store;
    const std::string damage = c.damage;
    o.prepare = [damage](const fs::path& root) {
      if (damage.rfind("set ", 0) == 0) {
        ASSERT_EQ(std::system(Kvreg(root, damage).c_str()), 0);
      } else if (!damage.empty()) {
        fs::create_directories((root / damage).parent_path());
        std::ofstream(root / damage) << "this is no database, only text that went where the store was\n";
      }
    };
    ASSERT_EQ(proxy.Start(o), "");
    const std::string err = proxy.StderrText();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find(c.says), err.rfind(c.says)) << "said once";
    if (c.blocked) { EXPECT_NE(proxy.LogText().find(c.says), std::string::npos); }
    const std::string a = kvtest::ExchangeLoopback(proxy.proxy_port(), "GET http://127.0.0.1:1/page.html HTTP/1.1\r\n\r\n");
    if (!c.blocked) {
      EXPECT_EQ(StatusLine(a), "HTTP/1.1 502 Bad Gateway");
      continue;
    }
    // Every page is blocked, and the page says so instead of looking like the site.
    EXPECT_EQ(StatusLine(a), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(a.find("blocked by the parental-control policy"), std::string::npos) << a;
    EXPECT_NE(a.find("missing or damaged"), std::string::npos) << a;
    EXPECT_NE(a.find("tolvenmarkgate Accelerator"), std::string::npos) << a;
    EXPECT_NE(a.find("ask whoever set up parental control"), std::string::npos) << a;
  }
  // An intact store says nothing.
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.capture_stderr = true;
  ASSERT_EQ(proxy.Start(o), "");
  EXPECT_EQ(proxy.StderrText().find("KvClient: "), std::string::npos) << proxy.StderrText();
}

TEST(UserPath, AFullFileSystemIsSaidNotABusError) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (std::system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "unshare is missing";
  kvtest::TempDir work("full-fs");
  const fs::path mount = work.path() / "root";
  fs::create_directories(mount);
  // In a mount namespace of its own, so the mount goes with the process.
  const std::string script =
      "mount -t tmpfs -o size=256k none \"$1\" || exit 77; dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; "
      "KV_ROOT=\"$1\" KV_PROXY_PORT=" + std::to_string(kvtest::FreeTcpPort()) +
      " KV_PASSTHROUGH_PORT=" + std::to_string(kvtest::FreeTcpPort()) + " exec \"$2\" -ok 2>\"$3\"";
  kv::ProcessStart start;
  start.program = "unshare";
  start.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", mount.string(),
                kvtest::KvClientProcess::ProgramPath().string(), (work.path() / "stderr.txt").string()};
  auto p = kv::Process::Start(start);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(20s), kv::WaitResult::kExited);
  const int code = p->ExitCode().value_or(-1);
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::ifstream in(work.path() / "stderr.txt");
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 1) << err;  // an exit with a message, not a signal
  EXPECT_NE(err.find("no space in " + mount.string()), std::string::npos) << err;
}

namespace {

// Voluntary context switches of all the process's threads (each is one wake-up).
uint64_t WakeUps(int pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
  }
  return total;
}

}  // namespace

TEST(UserPath, AnIdleProxySleeps) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  // After a request, once the connection has gone, nothing is left to do.
  ASSERT_EQ(StatusLine(kvtest::ExchangeLoopback(proxy.proxy_port(), "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")),
            "HTTP/1.1 502 Bad Gateway");
  ::usleep(2500 * 1000);  // the lingering browser connection ends within 2 s
  const uint64_t before = WakeUps(proxy.pid());
  ::usleep(3000 * 1000);
  const uint64_t woke = WakeUps(proxy.pid()) - before;
  // Once a second for its checks (it used to wake 20 to 60 times a second).
  EXPECT_LE(woke, 9u);
  // And a new connection is still taken at once.
  EXPECT_EQ(StatusLine(kvtest::ExchangeLoopback(proxy.proxy_port(), "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n")),
            "HTTP/1.1 502 Bad Gateway");
}

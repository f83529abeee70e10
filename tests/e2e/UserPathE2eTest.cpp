// The proxy as a user meets it: a request for the proxy's own address, failures the
// browser can read, a second proxy on a held port, unusable stores, a full file
// system. Each through the real program on loopback.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
  ASSERT_TRUE(kvtest::WaitUntil([&] { return DescriptorCount(proxy.pid()) > 0; }, kvtest::kPeerWait));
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
  EXPECT_TRUE(kvtest::WaitUntil([&] { return DescriptorCount(proxy.pid()) <= before; }, kvtest::kPeerWait))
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
  ASSERT_EQ(p->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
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

namespace {

constexpr const char* kLocalSecret = "SECRET-LOCAL-SERVICE";

// A program this test started, ended when the test ends.
struct EndOnExit {
  std::optional<kv::Process> process;
  ~EndOnExit() {
    if (process) process->Terminate(1, 2s);
  }
};

// A web server on every loopback address of IPv4 (and of IPv6 when `v6`): a service
// meant for this computer alone. Its requests go to `log`.
std::optional<kv::Process> LocalService(int port, bool v6, const fs::path& www, const fs::path& log) {
  kv::ProcessStart start;
  // Ends by itself should the test not end it.
  start.program = "timeout";
  start.args = {"150", "python3", "-m", "http.server", std::to_string(port), "--bind", v6 ? "::" : "0.0.0.0",
                "--directory", www.string()};
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  start.descriptors = {{2, fd}};
  auto started = kv::Process::Start(start);
  ::close(fd);
  if (!started) return std::nullopt;
  return std::move(*started);
}

}  // namespace

// A hostile page's host names that a name server answers with this computer's own
// addresses (emulated by the hosts file of a namespace of the test's own) get the
// proxy's refusal; loopback names and addresses the request writes out still reach the
// computer's services as before. Through the real program, with curl as the browser.
TEST(UserPath, NamesThatLeadToThisComputerAreRefused) {
  if (!kvtest::IsChild()) {
    if (std::system("command -v unshare >/dev/null && command -v python3 >/dev/null && "
                    "command -v curl >/dev/null") != 0) {
      GTEST_SKIP() << "unshare, python3 or curl is missing";
    }
    if (std::system("unshare -rmn true 2>/dev/null") != 0) GTEST_SKIP() << "no namespaces of unshare -rmn here";
    const std::string out = kvtest::CommandOutput("KVTEST_CHILD=1 timeout 160 unshare -rmn --propagation private '" +
                                    kvtest::SelfPath() + "' --gtest_filter=" + kvtest::CurrentTestFilter());
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const bool v6 =
      std::system("python3 -c 'import socket; socket.socket(socket.AF_INET6).bind((\"::1\", 0))' 2>/dev/null") == 0;
  kvtest::TempDir work("loopback-names");
  const fs::path hosts = work.path() / "hosts";
  kvtest::WriteFileText(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 rebind.test\n"
                               "127.0.0.2 rebind2.test\n::1 rebind6.test\n::ffff:127.0.0.1 mapped6.test\n");
  ASSERT_EQ(std::system(("mount --bind '" + hosts.string() + "' /etc/hosts").c_str()), 0);
  kvtest::WriteFileText(work.path() / "www" / "index.html", std::string(kLocalSecret) + "\n");
  const fs::path served = work.path() / "served.log";
  const int wp = kvtest::FreeTcpPort();
  EndOnExit service{LocalService(wp, v6, work.path() / "www", served)};
  ASSERT_TRUE(service.process);
  const std::string w = std::to_string(wp);
  auto serving = [&] {
    return kvtest::CommandOutput("curl -s --noproxy '*' -m 2 http://127.0.0.1:" + w + "/").find(kLocalSecret) != std::string::npos;
  };
  ASSERT_TRUE(kvtest::WaitUntil(serving, kvtest::kPeerWait));

  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  const std::string p = std::to_string(proxy.proxy_port());
  struct Case {
    std::string url;
    const char* status;
    const char* says;
    bool needs_v6 = false;
  };
  const std::string refused = "leads to this computer itself";
  const Case cases[] = {
      {"http://rebind.test:" + w + "/a", "403", refused.c_str()},
      {"http://REBIND2.test:" + w + "/b", "403", refused.c_str()},
      {"http://rebind6.test:" + w + "/c", "403", refused.c_str(), true},
      {"http://mapped6.test:" + w + "/d", "403", refused.c_str(), true},
      // Not the proxy's own page either.
      {"http://rebind.test:" + p + "/e", "403", refused.c_str()},
      {"http://localhost:" + w + "/", "200", kLocalSecret},
      {"http://127.0.0.1:" + w + "/", "200", kLocalSecret},
      {"http://127.0.0.2:" + w + "/", "200", kLocalSecret},
      {"http://[::1]:" + w + "/", "200", kLocalSecret, true},
      {"http://localhost:" + p + "/", "200", kProxyPage},
  };
  for (const Case& c : cases) {
    if (c.needs_v6 && !v6) continue;
    SCOPED_TRACE(c.url);
    const fs::path body = work.path() / "body";
    fs::remove(body);
    const std::string status = kvtest::CommandOutput("curl -s -m 20 -g --noproxy '' -x http://127.0.0.1:" + p + " -o '" +
                                       body.string() + "' -w '%{http_code}' '" + c.url + "'");
    EXPECT_EQ(status, c.status);
    EXPECT_NE(kvtest::ReadFileText(body).find(c.says), std::string::npos) << kvtest::ReadFileText(body);
  }
  // The refused pages never reached the service.
  const std::string log = kvtest::ReadFileText(served);
  for (const char* path : {"/a ", "/b ", "/c ", "/d "}) {
    EXPECT_EQ(log.find(std::string("GET ") + path), std::string::npos) << log;
  }
}

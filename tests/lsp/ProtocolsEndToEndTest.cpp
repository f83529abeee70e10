// TCP and UDP over IPv4 and IPv6 in real programs with libkvws2.so preloaded: the
// firewall refuses a listed program on every protocol, parental control holds over
// IPv6, and a catalog that names a missing library leaves programs on libc, quietly.
// Each case has its own KV_ROOT; only processes the test started end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/RegistryKey.h"
#include "tests/lsp/PcEndToEnd.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/lsp/RuleTestUtil.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace kvtest::lsp;

namespace {

const std::string kProtocolsKey = "SOFTWARE\\tolvenmarkgate_accel";

// A peer of the test itself (never preloaded) for one protocol, on loopback, polled
// without blocking: what the next connection or datagram brought.
class Peer {
 public:
  Peer(int family, int type) : type_(type) {
    fd_ = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const { return port_; }

  std::optional<std::string> Take() {
    char buf[256];
    if (type_ == SOCK_DGRAM) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      return std::string(buf, static_cast<size_t>(n));
    }
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    std::string got;
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }

 private:
  int type_;
  int fd_ = -1;
  int port_ = 0;
};

// One try of the probe: "tcp4", "tcp6", "udp4", "udp6", or "udp4c" (a connected UDP
// socket); prints "ok" or the errno.
const char* const kProbeScript =
    "import socket, sys\n"
    "mode, port = sys.argv[1], int(sys.argv[2])\n"
    "six = mode.startswith(('tcp6', 'udp6'))\n"
    "fam, host = (socket.AF_INET6, '::1') if six else (socket.AF_INET, '127.0.0.1')\n"
    "try:\n"
    "    if mode.startswith('tcp'):\n"
    "        s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(10)\n"
    "        s.connect((host, port)); s.sendall(b'hello'); s.close()\n"
    "    elif mode.endswith('c'):\n"
    "        s = socket.socket(fam, socket.SOCK_DGRAM); s.connect((host, port)); s.send(b'hello')\n"
    "    else:\n"
    "        s = socket.socket(fam, socket.SOCK_DGRAM); s.sendto(b'hello', (host, port))\n"
    "    print('ok')\n"
    "except OSError as e:\n"
    "    print('errno=%d' % e.errno)\n";

bool Ipv6Loopback() {
  Peer probe(AF_INET6, SOCK_STREAM);
  return probe.port() > 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(FirewallEndToEnd, ListedProgramRefusedOnEveryProtocol) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kvtest::KvRootScope scope;
  const auto root = std::filesystem::canonical(scope.path());
  InstallCatalog(Build("lib/libKvlsp.so"));
  WriteDbDef(root, "-version-|1||\r\nSpy|spyprobe||\r\n");
  std::filesystem::create_directories(root / "bin");
  const auto python = std::filesystem::canonical("/usr/bin/python3");
  for (const char* name : {"spyprobe", "probe"}) std::filesystem::copy_file(python, root / "bin" / name);
  const bool six = Ipv6Loopback();
  struct Protocol {
    const char* mode;
    int family;
    int type;
  };
  std::vector<Protocol> protocols = {{"tcp4", AF_INET, SOCK_STREAM}, {"udp4", AF_INET, SOCK_DGRAM},
                                     {"udp4c", AF_INET, SOCK_DGRAM}};
  if (six) {
    protocols.push_back({"tcp6", AF_INET6, SOCK_STREAM});
    protocols.push_back({"udp6", AF_INET6, SOCK_DGRAM});
  }
  const auto env = PreloadEnv(true);
  for (const char* program : {"probe", "spyprobe"}) {
    const bool listed = std::string(program) == "spyprobe";
    for (const auto& p : protocols) {
      SCOPED_TRACE(std::string(program) + " " + p.mode);
      Peer peer(p.family, p.type);
      ASSERT_GT(peer.port(), 0);
      auto r = RunProgram({(root / "bin" / program).string(), "-c", kProbeScript, p.mode, std::to_string(peer.port())},
                          env, 30s);
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_EQ(r.out, listed ? "errno=104\n" : "ok\n");  // ECONNRESET
      // Give a datagram that was let through a moment to arrive.
      std::optional<std::string> seen;
      kvtest::WaitUntil([&] { return (seen = peer.Take()).has_value(); }, listed ? 200ms : 5s);
      if (listed) {
        EXPECT_FALSE(seen.has_value()) << *seen;
      } else {
        EXPECT_EQ(seen.value_or("(nothing)"), "hello");
      }
    }
  }
  // With the kill option the listed program ends at its first datagram, on IPv6 too.
  auto spyware = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kProtocolsKey + "\\Spyware");
  ASSERT_TRUE(spyware.ok());
  ASSERT_FALSE(spyware->SetDword("FwKill", 1));
  const auto& last = protocols.back();
  Peer peer(last.family, last.type);
  const auto path = root / "bin" / "spyprobe";
  auto r = RunProgram({path.string(), "-c", kProbeScript, last.mode, std::to_string(peer.port())}, env, 30s);
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_FALSE(peer.Take().has_value());
  auto list = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kProtocolsKey + "\\Spyware\\KillList");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->GetDword(path.string()).ok()) << path;
}

TEST(Preload, MissingCatalogLibraryFallsBackQuietly) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kvtest::KvRootScope scope;
  const auto root = std::filesystem::canonical(scope.path());
  std::filesystem::create_directories(root / "data");
  // The catalog written by the catalog tool of another install folder: its base entries
  // name that folder's libkvws2.so, which is not there.
  const auto other = root / "other" / "bin";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(root / "other" / "lib");
  std::filesystem::copy_file(Build("bin/kvcatalog"), other / "kvcatalog");
  std::filesystem::copy_file(Build("lib/libkvplatform.so"), root / "other" / "lib" / "libkvplatform.so");
  ASSERT_EQ(RunProgram({(other / "kvcatalog").string(), "install", Build("lib/libKvlsp.so")}, {}).exit, 0);
  const std::string missing = (root / "other" / "lib" / "libkvws2.so").string();
  const auto listing = RunProgram({Build("bin/kvcatalog"), "list"}, {});
  ASSERT_NE(listing.out.find(missing), std::string::npos) << listing.out;

  Peer tcp(AF_INET, SOCK_STREAM);
  Peer udp(AF_INET, SOCK_DGRAM);
  const std::string script =
      kPythonProviderStarted + "import socket, sys\n"
      "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10); c.sendall(b'hello'); c.close()\n"
      "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.sendto(b'hello', ('127.0.0.1', int(sys.argv[2])))\n"
      "print('sent provider=%d' % provider())\n";
  const auto log = root / "data" / "logs" / "kvws2.log";
  struct Case {
    const char* name;
    const char* logSwitch;
    bool unloadable;  // the library is there, but no library
  };
  const Case cases[] = {{"missing, log switch off", "0", false},
                        {"missing, log switch on", "1", false},
                        {"not a library", "0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    if (c.unloadable) {
      std::filesystem::create_directories(root / "other" / "lib");
      std::ofstream(missing) << "not a library\n";
    }
    auto env = PreloadEnv(true);
    env["KV_LOG"] = c.logSwitch;
    auto r = RunProgram({"/usr/bin/python3", "-c", script, std::to_string(tcp.port()), std::to_string(udp.port())},
                        env, 30s, true);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    // The provider itself loads when only its base does not.
    EXPECT_EQ(r.out, c.unloadable ? "sent provider=1\n" : "sent provider=0\n");
    // Nothing on the program's own output; the product's log says it once.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tcp.Take().value_or("(nothing)"), "hello");
    EXPECT_TRUE(kvtest::WaitUntil([&] { return udp.Take().has_value(); }, 5s));
    size_t fallback = 0;
    for (const auto& line : Lines(ReadAll(log))) {
      if (line.find("use the system directly") == std::string::npos) continue;
      ++fallback;
      // A missing library is named with the protocols it leaves on libc; one that does not
      // load shows when the provider makes the first socket.
      if (!c.unloadable) {
        EXPECT_NE(line.find(missing), std::string::npos) << line;
        EXPECT_NE(line.find("TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6"), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find("(10106)"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(fallback, 1u) << ReadAll(log);
  }
}

TEST(Preload, CatalogWrittenWhereTheLibrariesLie) {
  // The catalog tool of a copy of the product names the libkvws2.so of that copy in the
  // base entries, and programs preloaded with it reach the provider: in the one folder
  // setup installs, and with the programs in "bin" and the libraries in "lib".
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  struct Case {
    const char* name;
    const char* programs;
    const char* libraries;
  };
  const Case cases[] = {{"one folder", "flat", "flat"}, {"build tree", "tree/bin", "tree/lib"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope scope;
    const auto root = std::filesystem::canonical(scope.path());
    std::filesystem::create_directories(root / "data");
    const auto programs = root / c.programs;
    const auto libraries = root / c.libraries;
    std::filesystem::create_directories(programs);
    std::filesystem::create_directories(libraries);
    std::filesystem::copy_file(Build("bin/kvcatalog"), programs / "kvcatalog");
    for (const char* lib : {"libkvws2.so", "libkvws2core.so", "libkvws2solo.so", "libKvlsp.so", "libkvplatform.so"}) {
      std::filesystem::copy_file(Build(std::string("lib/") + lib), libraries / lib);
    }
    const std::string preload = (libraries / "libkvws2.so").string();
    ASSERT_EQ(RunProgram({(programs / "kvcatalog").string(), "install", (libraries / "libKvlsp.so").string()}, {}).exit, 0);
    const auto listing = RunProgram({Build("bin/kvcatalog"), "list"}, {});
    size_t bases = 0;
    for (const auto& line : Lines(listing.out)) {
      if (line.find(" chain=1 ") == std::string::npos) continue;
      ++bases;
      EXPECT_NE(line.find(" " + preload + " "), std::string::npos) << line;
    }
    EXPECT_EQ(bases, 4u) << listing.out;

    Peer tcp(AF_INET, SOCK_STREAM);
    const std::string script =
        kPythonProviderStarted + "import socket, sys\n"
        "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10); c.sendall(b'hello'); c.close()\n"
        "print('provider=%d' % provider())\n";
    auto env = PreloadEnv(true);
    env["LD_PRELOAD"].replace(env["LD_PRELOAD"].find(Build("lib/libkvws2.so")), Build("lib/libkvws2.so").size(), preload);
    auto r = RunProgram({"/usr/bin/python3", "-c", script, std::to_string(tcp.port())}, env, 30s, true);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "provider=1\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tcp.Take().value_or("(nothing)"), "hello");
  }
}

TEST(Preload, ProviderOthersCouldReplaceIsNotLoaded) {
  kvtest::KvRootScope scope;
  const auto root = std::filesystem::canonical(scope.path());
  std::filesystem::create_directories(root / "data");
  // The provider's library in a folder every user may write (no sticky bit).
  const auto open = root / "open";
  std::filesystem::create_directories(open);
  std::filesystem::copy_file(Build("lib/libKvlsp.so"), open / "libKvlsp.so");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  InstallCatalog((open / "libKvlsp.so").string());
  auto r = RunProgram({Build("tests/kvws2_client"), "basic"}, PreloadEnv(false), 60s, true);
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("provider=0"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string log = ReadAll(root / "data" / "logs" / "kvws2.log");
  EXPECT_NE(log.find((open / "libKvlsp.so").string()), std::string::npos) << log;
}

namespace {

// The origin inside the namespace: a web server on [fd00::5]:80 that notes every
// request in a file.
const char* const kV6OriginScript =
    "import http.server, socket, sys\n"
    "log = sys.argv[1]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        open(log, 'a').write(self.path + '\\n')\n"
    "        body = b'origin page'\n"
    "        self.send_response(200); self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers(); self.wfile.write(body)\n"
    "    def log_message(self, *a): pass\n"
    "class S(http.server.ThreadingHTTPServer):\n"
    "    address_family = socket.AF_INET6\n"
    "S(('fd00::5', 80), H).serve_forever()\n";

// Fetches the URL (no proxy of its own); prints the status and where the socket went.
const char* const kV6ClientScript =
    "import urllib.request, urllib.error, sys\n"
    "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
    "try:\n"
    "    print('status=%d' % opener.open(sys.argv[1], timeout=10).status)\n"
    "except urllib.error.HTTPError as e:\n"
    "    print('status=%d' % e.code)\n";

// Drives a Firefox started with --marionette on the profile given: visits each URL and
// prints "title=TITLE origin=0|1" (whether the origin's own page came) for each, then
// ends the browser.
constexpr const char* kFirefox = "/usr/bin/firefox-esr";

// Ends a process group the test started (a browser and its helpers), and reaps its leader.
struct KillGroupOnExit {
  pid_t leader;
  ~KillGroupOnExit() {
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
  }
};

const char* const kMarionetteScript =
    "import json, os, socket, sys, time\n"
    "profile, urls = sys.argv[1], sys.argv[2:]\n"
    "portfile = os.path.join(profile, 'MarionetteActivePort')\n"
    "deadline = time.time() + 90\n"
    "while not os.path.exists(portfile) and time.time() < deadline: time.sleep(0.2)\n"
    "s = socket.create_connection(('127.0.0.1', int(open(portfile).read())), timeout=60)\n"
    "buf = b''\n"
    "def read():\n"
    "    global buf\n"
    "    while b':' not in buf: buf += s.recv(65536) or sys.exit('closed')\n"
    "    n, rest = buf.split(b':', 1)\n"
    "    while len(rest) < int(n): rest += s.recv(65536) or sys.exit('closed')\n"
    "    buf = rest[int(n):]\n"
    "    return json.loads(rest[:int(n)])\n"
    "ids = iter(range(1, 1000))\n"
    "def call(name, params):\n"
    "    i = next(ids); data = json.dumps([0, i, name, params]).encode()\n"
    "    s.sendall(str(len(data)).encode() + b':' + data)\n"
    "    while True:\n"
    "        r = read()\n"
    "        if r[0] == 1 and r[1] == i: return r[2], r[3]\n"
    "read()\n"
    "call('WebDriver:NewSession', {'capabilities': {'alwaysMatch': {'timeouts': {'pageLoad': 30000}}}})\n"
    "for url in urls:\n"
    "    call('WebDriver:Navigate', {'url': url})\n"
    "    title = call('WebDriver:GetTitle', {})[1]['value']\n"
    "    page = call('WebDriver:GetPageSource', {})[1]['value']\n"
    "    print('title=%s origin=%d' % (title, 'origin page' in page))\n"
    "call('Marionette:Quit', {})\n";

// A Firefox profile that makes no connections of its own (updates, telemetry, first-run
// pages, captive-portal checks, speculative connections, DNS over HTTPS), asks no proxy,
// loads plain http:// as asked and listens for Marionette on a free loopback port.
[[maybe_unused]] void WriteFirefoxProfile(const std::filesystem::path& profile) {
  std::filesystem::create_directories(profile);
  std::ofstream prefs(profile / "user.js");
  for (const char* pref : {"\"marionette.port\", 0", "\"network.proxy.type\", 0", "\"network.trr.mode\", 5",
                           "\"dom.security.https_first\", false", "\"dom.security.https_only_mode\", false",
                           "\"network.captive-portal-service.enabled\", false",
                           "\"network.connectivity-service.enabled\", false",
                           "\"network.http.speculative-parallel-limit\", 0", "\"network.predictor.enabled\", false",
                           "\"network.prefetch-next\", false", "\"network.dns.disablePrefetch\", true",
                           "\"app.update.auto\", false", "\"app.update.enabled\", false",
                           "\"app.normandy.enabled\", false", "\"extensions.update.enabled\", false",
                           "\"browser.shell.checkDefaultBrowser\", false", "\"browser.aboutwelcome.enabled\", false",
                           "\"browser.startup.homepage_override.mstone\", \"ignore\"",
                           "\"browser.startup.page\", 0", "\"browser.newtabpage.enabled\", false",
                           "\"browser.safebrowsing.malware.enabled\", false",
                           "\"browser.safebrowsing.phishing.enabled\", false",
                           "\"browser.safebrowsing.downloads.enabled\", false",
                           "\"datareporting.policy.dataSubmissionEnabled\", false",
                           "\"datareporting.healthreport.uploadEnabled\", false",
                           "\"toolkit.telemetry.enabled\", false", "\"services.settings.server\", \"http://127.0.0.1:9/\""}) {
    prefs << "user_pref(" << pref << ");\n";
  }
}

}  // namespace

// The administrator saves the machine-wide store while the user's proxy runs, and
// nothing sets that user's event: the proxy takes the new rules up by itself, from the
// store's change, within seconds.
TEST(PControlEndToEnd, TheProxyFollowsTheStoreWithoutTheUsersEvent) {
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/bin/python3 or /usr/bin/curl";
  }
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(PcProxyOptions("other.invalid")), "");
  const auto www = proxy.root() / "www";
  std::filesystem::create_directories(www);
  std::ofstream(www / "page") << "origin page";
  const int port = kvtest::FreeTcpPort();
  pid_t origin = Spawn({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                        "--directory", www.string()},
                       {});
  ASSERT_GT(origin, 0);
  KillOnExit reap{origin};
  auto status = [&] {
    return RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-x",
                       "http://127.0.0.1:" + std::to_string(proxy.proxy_port()),
                       "http://localhost:" + std::to_string(port) + "/page"},
                      {{"http_proxy", ""}, {"no_proxy", ""}}, 20s)
        .out;
  };
  ASSERT_TRUE(kvtest::WaitUntil([&] { return status() == "200"; }, 20s)) << "the site is allowed first";
  const size_t before = proxy.LogText().size();
  proxy.WithRoot([] { ASSERT_TRUE(SavePcStore(1, "localhost")); });
  EXPECT_TRUE(kvtest::WaitUntil([&] { return status() == "403"; }, 15s)) << proxy.LogText();
  const std::string after = proxy.LogText().substr(before);
  EXPECT_NE(after.find("CheckChangedParameters III"), std::string::npos) << after;
  EXPECT_EQ(after.find("CheckChangedParameters II\n"), std::string::npos) << "no event was set\n" << after;
}

// Runs inside `unshare -rmn` (user, mount and network namespaces of its own): the
// blocked host has only an IPv6 address there, fd00::5, held by lo, and the names are
// the namespace's own hosts file.
TEST(PControlEndToEnd, Ipv6WebThroughTheProxy) {
  // Firefox's start alone may take a minute on a busy machine.
  if (!kvtest::IsChild()) return RunInNamespaces("-rmn", "PControlEndToEnd.Ipv6WebThroughTheProxy", 240s);
  ASSERT_EQ(RunProgram({IpTool(), "link", "set", "lo", "up"}, {}).exit, 0);
  if (RunProgram({IpTool(), "-6", "addr", "add", "fd00::5/128", "dev", "lo"}, {}).exit != 0) {
    GTEST_SKIP() << "no IPv6 in the namespace";
  }
  kvtest::KvClientProcess proxy;
  const auto options = PcProxyOptions("dual.test");
  ASSERT_EQ(proxy.Start(options), "");
  const auto root = proxy.root();
  ASSERT_EQ(RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", root.string()}})
                .exit,
            0);
  const auto hosts = root / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\nfd00::5 dual.test open.test\n";
  ASSERT_EQ(RunProgram({"/bin/mount", "--bind", hosts.string(), "/etc/hosts"}, {}).exit, 0);
  const auto originLog = root / "origin.log";
  pid_t origin = Spawn({"/usr/bin/python3", "-c", kV6OriginScript, originLog.string()}, {});
  ASSERT_GT(origin, 0);
  KillOnExit reap{origin};
  ASSERT_TRUE(kvtest::WaitUntil(
      [] { return RunProgram({"/usr/bin/python3", "-c", "import socket; socket.create_connection(('fd00::5', 80))"},
                             {}, 5s)
                      .exit == 0; },
      10s));

  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), root / "bin" / "pcclient");
  auto env = PreloadEnv(true);
  env["KV_ROOT"] = root.string();
  env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
  env["KV_PASSTHROUGH_PORT"] = std::to_string(proxy.pass_through_port());
  auto python = [&](const std::string& url) {
    return RunProgram({(root / "bin" / "pcclient").string(), "-c", kV6ClientScript, url}, env, 30s);
  };
  {
    SCOPED_TRACE("parental control on: the blocked IPv6 host is the proxy's block page");
    auto r = python("http://dual.test/page");
    EXPECT_EQ(r.out, "status=403\n") << r.out;
#ifndef KV_ASAN_RUNTIME
    if (::access("/usr/bin/curl", X_OK) == 0) {
      auto c = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://dual.test/curl"},
                          env, 30s);
      EXPECT_EQ(c.out, "403") << c.exit;
    }
#endif
    EXPECT_FALSE(std::filesystem::exists(originLog)) << ReadAll(originLog);
    // The redirection lines in front of the request the proxy refused.
    EXPECT_NE(proxy.LogText().find("DestIP: fd00::5"), std::string::npos) << proxy.LogText();
  }
  {
    SCOPED_TRACE("parental control on: an allowed IPv6-only host's page comes through the proxy");
    std::string expected = "/open-python\n";
    auto r = python("http://open.test/open-python");
    EXPECT_EQ(r.out, "status=200\n") << r.out;
#ifndef KV_ASAN_RUNTIME
    if (::access("/usr/bin/curl", X_OK) == 0) {
      auto c = RunProgram({"/usr/bin/curl", "-s", "http://open.test/open-curl"}, env, 30s);
      EXPECT_EQ(c.out, "origin page") << c.exit;
      expected += "/open-curl\n";
    }
#endif
    EXPECT_EQ(ReadAll(originLog), expected);
    // The proxy itself connected to the origin over IPv6.
    EXPECT_NE(proxy.LogText().find("socket will connect to fd00::5"), std::string::npos) << proxy.LogText();
    std::filesystem::remove(originLog);
  }
#ifndef KV_ASAN_RUNTIME
  if (::access(kFirefox, X_OK) == 0) {
    SCOPED_TRACE("parental control on: Firefox shows the proxy's block page for the blocked IPv6 host");
    const auto profile = root / "firefox";
    WriteFirefoxProfile(profile);
    std::filesystem::create_directories(root / "home");
    auto browserEnv = env;
    browserEnv["HOME"] = (root / "home").string();
    browserEnv["MOZ_CRASHREPORTER_DISABLE"] = "1";
    // Its own process group, so that its content processes end with it.
    pid_t firefox = Spawn({"/usr/bin/setsid", kFirefox, "--headless", "--marionette", "--no-remote", "--profile",
                           profile.string()},
                          browserEnv);
    ASSERT_GT(firefox, 0);
    KillGroupOnExit end{firefox};
    auto r = RunProgram({"/usr/bin/python3", "-c", kMarionetteScript, profile.string(), "http://dual.test/ff-blocked",
                         "http://open.test/ff-open"},
                        {}, 150s, true);
    // The blocked host is the block page; the allowed IPv6-only host is its own page.
    const std::string blocked = "title=Blocked by parental control origin=0\n";
    EXPECT_EQ(r.out.substr(0, blocked.size()), blocked) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(" origin=1\n")) << r.out << r.err;
    const std::string seen = ReadAll(originLog);
    EXPECT_EQ(seen.find("/ff-blocked"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/ff-open\n"), std::string::npos) << seen;
    std::filesystem::remove(originLog);
    // Firefox's own IPv6 connection was the one redirected: the provider's lines in front
    // of the request the proxy refused.
    const std::string asked = "GET /ff-blocked HTTP/1.1\r\nDestIP: fd00::5\r\nDestPort: 80\r\nSrcExe: firefox-esr\r\n";
    EXPECT_NE(proxy.LogText().find(asked), std::string::npos) << proxy.LogText();
  }
#endif
  {
    SCOPED_TRACE("parental control off: the program reaches the IPv6 origin itself");
    proxy.WithRoot([] { ASSERT_TRUE(SavePcStore(0, "dual.test")); });
    auto r = python("http://open.test/direct");
    EXPECT_EQ(r.out, "status=200\n") << r.out;
    EXPECT_EQ(ReadAll(originLog), "/direct\n");
  }
}

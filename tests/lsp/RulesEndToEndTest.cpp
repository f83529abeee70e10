// The firewall and the parental-control rule in real programs with libkvws2.so
// preloaded, each case with its own KV_ROOT; only processes the test started end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/SwapNibbles.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/lsp/PcEndToEnd.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/lsp/RuleTestUtil.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace kvtest::lsp;

namespace {

// Registry path under which the tests write the Spyware settings (FwKill, KillList) and the PCS2
// store that the preloaded library reads.
const std::string kProductKey = "SOFTWARE\\tolvenmarkgate_accel";

// A listener on 127.0.0.1 that the test polls without blocking.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. If any
  // step fails, port stays 0, which the test rejects before use.
  Listener() {
    // SOCK_NONBLOCK makes accept in Take return at once when nothing is queued, so Take never
    // hangs after a program that did not connect.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
  // What the next pending connection sent (nothing when none is pending).
  std::optional<std::string> Take() {
    // On Linux the accepted socket does not inherit O_NONBLOCK, so the read loop below blocks
    // until the peer closes and collects everything it sent.
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return std::nullopt;
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }
};

}  // namespace

// Each case runs the same victim binary copied under a different name into KV_ROOT/bin, with the
// preload, against the listener. Only the program name decides the outcome.
TEST(FirewallEndToEnd, ListedProgramsAreRefusedOrEnded) {
  kvtest::KvRootScope scope;
  const auto root = std::filesystem::canonical(scope.path());
  InstallCatalog(Build("lib/libKvlsp.so"));
  // The database names fwvictim.exe and bash, separated by ';', on its Spy line, and
  // fwvictim.exe.ok on its exclusions line. WriteDbDef stores it nibble-swapped.
  WriteDbDef(root, "-version-|1||\r\nSpy|fwvictim.exe;bash||\r\n-exclusions-|fwvictim.exe.ok||\r\n");
  std::filesystem::create_directories(root / "bin");
  for (const char* name : {"fwvictim.exe", "bash", "fwvictim.exe.ok", "innocent"}) {
    std::filesystem::copy_file(Build("tests/kvlsp_fw_victim"), root / "bin" / name);
  }
  Listener listener;
  ASSERT_GT(listener.port, 0);
  const auto env = PreloadEnv(false);
  struct Case {
    const char* program;
    bool fwKill;
    int exit;
    bool killListed;
  };
  // An unlisted or excluded program connects and exits 0. A listed one is refused and exits 3 with
  // a reset. With FwKill 1, fwvictim.exe instead exits 1 and is written to KillList, while bash
  // keeps exit 3 and gets no entry.
  const Case cases[] = {
      {"innocent", false, 0, false},       {"fwvictim.exe", false, 3, false},
      {"fwvictim.exe.ok", false, 0, false}, {"bash", false, 3, false},
      {"fwvictim.exe", true, 1, true},     {"bash", true, 3, false},
      {"innocent", true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.fwKill ? " with FwKill 1" : ""));
    // FwKill is rewritten and KillList deleted before every case, so an entry left by one case
    // cannot satisfy the next. Create is used because the key may not exist yet.
    auto spyware = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kProductKey + "\\Spyware");
    ASSERT_TRUE(spyware.ok());
    // SetDword returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(spyware->SetDword("FwKill", c.fwKill ? 1 : 0));
    (void)spyware->DeleteSubTree("KillList");
    const auto path = root / "bin" / c.program;
    // The kill time must fall between these two whole-second stamps taken around the run.
    // CalendarNowMs is divided by 1000 to compare with the seconds stored as a DWORD in KillList.
    const int64_t before = kv::CalendarNowMs() / 1000;
    auto r = RunProgram({path.string(), std::to_string(listener.port)}, env, 30s);
    const int64_t after = kv::CalendarNowMs() / 1000;
    EXPECT_EQ(r.exit, c.exit) << r.out;
    // Take runs after the program has exited, so any connection it made is already queued, and
    // refused cases must leave nothing queued.
    const auto seen = listener.Take();
    if (c.exit == 0) {
      EXPECT_EQ(seen.value_or("(nothing)"), "hello\n");
    } else {
      EXPECT_FALSE(seen.has_value()) << *seen;
    }
    if (c.exit == 3) {
      EXPECT_NE(r.out.find("errno=104"), std::string::npos) << r.out;  // ECONNRESET
    }
    auto list = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kProductKey + "\\Spyware\\KillList");
    if (c.killListed) {
      ASSERT_TRUE(list.ok());
      auto when = list->GetDword(path.string());
      ASSERT_TRUE(when.ok()) << path;
      EXPECT_GE(static_cast<int64_t>(*when), before);
      EXPECT_LE(static_cast<int64_t>(*when), after);
    } else {
      // Having no entry means the KillList key is either absent or holds no values.
      EXPECT_TRUE(!list.ok() || list->ValueNames()->empty());
    }
  }
}

namespace {

// The origin inside the namespace: a web server on 127.1.0.1:80 that notes every
// request in a file, and a plain service on 127.1.0.1:443 that greets.
const char* const kPcOriginScript =
    "import http.server, socketserver, threading, sys\n"
    "log = sys.argv[1]\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        open(log, 'a').write(self.path + '\\n')\n"
    "        body = b'origin page'\n"
    "        self.send_response(200); self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers(); self.wfile.write(body)\n"
    "    def log_message(self, *a): pass\n"
    "class G(socketserver.BaseRequestHandler):\n"
    "    def handle(self): self.request.sendall(b'direct443\\n')\n"
    "socketserver.TCPServer.allow_reuse_address = True\n"
    "g = socketserver.ThreadingTCPServer(('127.1.0.1', 443), G)\n"
    "threading.Thread(target=g.serve_forever, daemon=True).start()\n"
    "http.server.ThreadingHTTPServer(('127.1.0.1', 80), H).serve_forever()\n";

// The client: "intact" fetches port 80 and greets 443; "cut" tries both, and after each
// failed connect writes a file and sends on the socket; then connects to 127.0.0.1.
const char* const kPcClientScript =
    "import socket, sys, os, stat\n"
    "mode, out, local = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
    "def refused(port):\n"
    "    s = socket.socket()\n"
    "    try:\n"
    "        s.connect(('127.1.0.1', port)); return 'connected'\n"
    "    except OSError as e:\n"
    "        sock = stat.S_ISSOCK(os.fstat(s.fileno()).st_mode)\n"
    "        fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
    "        os.write(fd, b'mine'); os.close(fd)\n"
    "        try: s.send(b'leak')\n"
    "        except OSError: pass\n"
    "        s.close()\n"
    "        return 'errno=%d sock=%d' % (e.errno, sock)\n"
    "if mode == 'intact':\n"
    "    s = socket.create_connection(('127.1.0.1', 80), timeout=10)\n"
    "    s.sendall(b'GET /page HTTP/1.0\\r\\nHost: 127.1.0.1\\r\\n\\r\\n')\n"
    "    data = b''\n"
    "    while True:\n"
    "        d = s.recv(65536)\n"
    "        if not d: break\n"
    "        data += d\n"
    "    head, body = data.split(b'\\r\\n\\r\\n', 1)\n"
    "    print('status=%s len=%d' % (head.split(b' ')[1].decode(), len(body)))\n"
    "    s = socket.create_connection(('127.1.0.1', 443), timeout=10)\n"
    "    print('443=' + s.recv(100).decode().strip())\n"
    "else:\n"
    "    print('80:' + refused(80))\n"
    "    print('443:' + refused(443))\n"
    "socket.create_connection(('127.0.0.1', local), timeout=10).close()\n"
    "print('local=ok')\n";

}  // namespace

// Runs inside `unshare -rn` (a network namespace of its own, root there), so that the
// origin can hold port 80 of a non-local address.
TEST(PControlEndToEnd, WebThroughTheProxyTamperedCut) {
  // In the parent, the test reruns itself as a child inside new user and network namespaces and
  // returns. Only the child, where IsChild is true, goes on.
  if (!kvtest::IsChild()) return RunInNamespaces("-rn", "PControlEndToEnd.WebThroughTheProxyTamperedCut");
  // A fresh network namespace has loopback down, so lo must be up before the origin binds
  // 127.1.0.1.
  ASSERT_EQ(RunProgram({IpTool(), "link", "set", "lo", "up"}, {}).exit, 0);
  kvtest::KvClientProcess proxy;
  const auto options = PcProxyOptions("127.1.0.1");
  // Start is expected to return an empty string. The proxy's KV_ROOT then holds the catalog, the
  // origin log, the client copy and the written file.
  ASSERT_EQ(proxy.Start(options), "");
  const auto root = proxy.root();
  ASSERT_EQ(RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", root.string()}})
                .exit,
            0);
  const auto originLog = root / "origin.log";
  pid_t origin = Spawn({"/usr/bin/python3", "-c", kPcOriginScript, originLog.string()}, {});
  ASSERT_GT(origin, 0);
  // KillOnExit ends the origin when the test leaves, also when an ASSERT returns early.
  KillOnExit reap{origin};
  // Both origin ports must accept connections before any client runs, or the intact case could
  // fail for the wrong reason.
  ASSERT_TRUE(WaitConnectable("127.1.0.1", 80, 10s));
  ASSERT_TRUE(WaitConnectable("127.1.0.1", 443, 10s));

  std::filesystem::create_directories(root / "bin");
  // The client is a copy of the real python3 binary named pcclient, so the preload sees a program
  // of that name under KV_ROOT/bin rather than the system python.
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), root / "bin" / "pcclient");
  auto env = PreloadEnv(true);
  // KV_ROOT and the proxy's two ports point the preloaded library at this store and this proxy.
  env["KV_ROOT"] = root.string();
  env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
  env["KV_PASSTHROUGH_PORT"] = std::to_string(proxy.pass_through_port());
  const auto written = root / "written.txt";
  // Each run passes the mode, the file the "cut" branch writes, and the proxy port as the local
  // port the script connects to last.
  auto client = [&](const char* mode) {
    return RunProgram({(root / "bin" / "pcclient").string(), "-c", kPcClientScript, mode, written.string(),
                       std::to_string(proxy.proxy_port())},
                      env, 30s);
  };
  {
    SCOPED_TRACE("intact: port 80 through the proxy's block page, 443 direct");
    auto r = client("intact");
    EXPECT_EQ(r.exit, 0) << r.out;
    // The proxy's block page.
    const size_t at = r.out.find("status=403 len=");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The length starts right after "status=403 len=", which is 15 characters long.
    const size_t pageBytes = std::stoul(r.out.substr(at + 15));
    EXPECT_GT(pageBytes, 0u);
    EXPECT_NE(r.out.find("443=direct443"), std::string::npos) << r.out;
    EXPECT_NE(proxy.LogText().find("127.1.0.1"), std::string::npos);
    // The origin log is created only by a request reaching the origin, so its absence shows the
    // proxy answered alone.
    EXPECT_FALSE(std::filesystem::exists(originLog)) << ReadAll(originLog);
#ifndef KV_ASAN_RUNTIME
    // Fetching the same URL with wget through the preload must give a body of the same size as the
    // block page. --content-on-error keeps the 403 body, and the origin must stay untouched.
    if (::access("/usr/bin/wget", X_OK) == 0) {
      const auto page = root / "wget.html";
      auto w = RunProgram({"/usr/bin/wget", "-q", "--content-on-error", "-O", page.string(), "http://127.1.0.1/"},
                          env, 30s);
      EXPECT_EQ(ReadAll(page).size(), pageBytes) << w.exit;
      EXPECT_FALSE(std::filesystem::exists(originLog)) << ReadAll(originLog);
    }
#endif
  }
  // Each refused connect in "cut" mode must fail with this errno while its descriptor is still a
  // socket (sock=1). The file write and the send that follow show the program keeps running after
  // the refusal.
  const std::string cut = "errno=13 sock=1";
  {
    SCOPED_TRACE("tampered: every port refused at once, 127.0.0.1 still reached");
    proxy.WithRoot([] {
      auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kProductKey + "\\PCS2");
      ASSERT_TRUE(key.ok());
      ASSERT_FALSE(key->SetValue("f4Hz", kv::REG_SZ, std::string("\x03\x13\x23\x33\0", 5)));
    });
    auto r = client("cut");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("80:" + cut), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("443:" + cut), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("local=ok"), std::string::npos) << r.out;
    // The file written after the refusal holds "mine", so the refusal did not block ordinary file
    // writes.
    EXPECT_EQ(ReadAll(written), "mine");
  }
  {
    SCOPED_TRACE("no store: everything non-local cut");
    // With PCS2 deleted there is no store at all. Port 443 must still be cut and loopback still
    // reached; port 80 is not checked in this case.
    proxy.WithRoot([] {
      ASSERT_FALSE(kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine, kProductKey + "\\PCS2"));
    });
    auto r = client("cut");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("443:" + cut), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("local=ok"), std::string::npos) << r.out;
  }
}

// libkvws2.so preloaded into real programs: our own test client and Python, each with
// its own KV_ROOT and catalog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/NamedEvent.h"
#include "tests/support/KvClientProcess.h"

#include "tests/support/TestSupport.h"
#include "tests/lsp/ProgramRun.h"

using namespace kvtest::lsp;

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(Preload, ClientsThroughTheProvider) {
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  std::filesystem::create_directories(root.path() / "data" / "logs");
  const std::string file = (root.path() / "written.txt").string();
  // Sockets that no rule acts on leave the provider once decided; while the rules trace
  // (the log switch on) every socket stays with it to its end.
  for (const char* logSwitch : {"0", "1"}) {
    for (const char* mode :
         {"basic", "nonblocking", "writev", "threads", "fork", "fdopen", "dup2", "peek", "errors", "stale"}) {
      SCOPED_TRACE(std::string(mode) + " with KV_LOG=" + logSwitch);
      std::vector<std::string> argv = {Build("tests/kvws2_client"), mode};
      if (std::string(mode) == "fdopen" || std::string(mode) == "stale") argv.push_back(file);
      auto env = PreloadEnv(false);
      env["KV_LOG"] = logSwitch;
      auto r = RunProgram(argv, env);
      EXPECT_EQ(r.exit, 0) << r.out;
      EXPECT_NE(r.out.find("provider=1"), std::string::npos) << r.out;
    }
  }
  // The traces show the held sockets' sends.
  EXPECT_NE(ReadAll(root.path() / "data" / "logs" / "Firewall.log").find("Send\r\n"), std::string::npos);
}

// Threads create and close sockets through the provider while the main thread forks;
// each child connects, sends, closes and reads the catalog at once. A lock held by
// another thread at the fork would leave the child hung (its alarm ends it).
TEST(Preload, ForkWhileThreadsUseTheProvider) {
#ifdef KV_ASAN_RUNTIME
  // A child forked while another thread is inside the sanitizer's allocator waits on that
  // allocator's lock forever (seen in gdb: the child's malloc in the sanitizer runtime);
  // the row runs in the builds without sanitizers.
  GTEST_SKIP() << "the sanitizer runtime's allocator is not fork-safe with threads";
#endif
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  auto r = RunProgram({Build("tests/kvws2_client"), "forkstress", "100"}, PreloadEnv(false), 28s);
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("provider=1"), std::string::npos) << r.out;
  auto at = r.out.find("forks=");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GE(std::atoi(r.out.c_str() + at + 6), 5) << r.out;
}

// A program whose first socket starts the preload while another of its threads forks
// (a browser starting its helpers does): neither waits for the other. Each run is a
// fresh process; the fork comes at another moment of the start in each.
TEST(Preload, AForkDuringTheStartDoesNotHang) {
#ifdef KV_ASAN_RUNTIME
  GTEST_SKIP() << "the sanitizer runtime's allocator is not fork-safe with threads";
#endif
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  for (unsigned delay = 0; delay <= 6000; delay += 200) {
    SCOPED_TRACE(delay);
    auto r = RunProgram({Build("tests/kvws2_client"), "forkatstart", std::to_string(delay)}, PreloadEnv(false), 20s);
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("provider=1"), std::string::npos) << r.out;
  }
}

// The host names a program looks up are kept by address for the provider (the mail
// check names a server by them): the newest lookup of an address wins, through
// getaddrinfo and the gethostbyname family, for IPv4 and IPv4 mapped into IPv6; a name
// longer than DNS carries is not kept; threads and forks at once leave the table whole.
TEST(Preload, NamesTheProgramLookedUp) {
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  auto r = RunProgram({Build("tests/kvws2_client"), "names"}, PreloadEnv(false), 60s);
  ASSERT_EQ(r.exit, 0) << r.out;
  const std::string want =
      "nothing-looked-up -\n"
      "getaddrinfo localhost\n"
      "v4-mapped localhost\n"
      "numeric 127.0.0.1\n"
      "gethostbyname localhost\n"
      "gethostbyname_r 127.0.0.1\n"
      "too-long 127.0.0.1\n"
      "other-address -\n"
      "threads ok\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

TEST(Preload, FailedStartsActAsWithoutThePreload) {
  struct Case {
    const char* name;
    std::string provider;  // empty: no chain installed
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"fresh catalog", "", {}},
      {"missing library", "/nonexistent/libKvlsp.so", {}},
      {"library without WSPStartup", Build("tests/libkvlsp_testlib.so"), {}},
      {"failing WSPStartup", Build("tests/libkvlsp_testbase.so"), {{"KVLSP_BASE_RESULT", "10050"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    if (!c.provider.empty()) InstallCatalog(c.provider);
    auto env = PreloadEnv(false);
    env.insert(c.env.begin(), c.env.end());
    for (const char* mode : {"basic", "errors"}) {
      auto r = RunProgram({Build("tests/kvws2_client"), mode}, env);
      EXPECT_EQ(r.exit, 0) << mode << ": " << r.out;
      EXPECT_NE(r.out.find("provider=0"), std::string::npos) << r.out;
    }
  }
}

TEST(Preload, NothingMoreLoadsUntilTheFirstSocket) {
  // With the provider in the catalog, a program that has made no socket holds
  // libkvws2.so and nothing else of ours (no C++ runtime, no platform library). Its first
  // socket brings the self-contained start, with the provider inside: neither the C++
  // runtime nor the platform library nor the provider's own file. A program that has the
  // platform library already (as the product's programs do) gets the start library and
  // the provider that share it instead, and still one platform library.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  struct Case {
    bool platformFirst;
    std::vector<std::string> loaded, notLoaded;
  } cases[] = {
      {false, {"libkvws2.so", "libkvws2solo.so"}, {"libkvws2core.so", "libkvplatform.so", "libKvlsp.so"}},
      {true, {"libkvws2core.so", "libKvlsp.so"}, {"libkvws2solo.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platformFirst ? "platform library loaded first" : "plain program");
    const std::string script =
        "import ctypes, os, sys\n"
        "def libs(): return ' '.join(sorted(set(os.path.basename(l.split()[-1]) for l in open('/proc/self/maps')\n"
        "                                        if '.so' in l)))\n"
        "if len(sys.argv) > 1: ctypes.CDLL(sys.argv[1])\n"
        "print(libs())\n"
        "import socket\n"
        "socket.socket().close()\n"
        "print(libs())\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    if (c.platformFirst) argv.push_back(Build("lib/libkvplatform.so"));
    auto plain = PreloadEnv(true);
    std::string runtime = plain["LD_PRELOAD"];
    runtime.erase(runtime.find(Build("lib/libkvws2.so")));
    plain["LD_PRELOAD"] = runtime;  // the sanitizer's runtime alone, if any
    auto direct = RunProgram(argv, plain);
    auto preloaded = RunProgram(argv, PreloadEnv(true));
    ASSERT_EQ(direct.exit, 0) << direct.out;
    ASSERT_EQ(preloaded.exit, 0) << preloaded.out;
    auto lines = [](const std::string& out) {
      std::vector<std::string> l;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) l.push_back(line);
      return l;
    };
    auto added = [](const std::string& without, const std::string& with) {
      std::set<std::string> before, after;
      std::istringstream a(without), b(with);
      for (std::string w; a >> w;) before.insert(w);
      std::string out;
      for (std::string w; b >> w;) {
        if (!before.count(w)) out += (out.empty() ? "" : " ") + w;
      }
      return out;
    };
    const auto d = lines(direct.out), p = lines(preloaded.out);
    ASSERT_GE(d.size(), 2u) << direct.out;
    ASSERT_GE(p.size(), 2u) << preloaded.out;
    EXPECT_EQ(added(d[0], p[0]), "libkvws2.so");
    const std::string later = " " + added(d[1], p[1]) + " ";
    for (const auto& lib : c.loaded) EXPECT_NE(later.find(" " + lib + " "), std::string::npos) << lib << ":" << later;
    for (const auto& lib : c.notLoaded) EXPECT_EQ(later.find(" " + lib + " "), std::string::npos) << lib << ":" << later;
    if (!c.platformFirst) {
      EXPECT_EQ(later.find(" libstdc++"), std::string::npos) << later;
    }
  }
}

TEST(Preload, PythonFetchesTheSameBytes) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  auto www = root.path() / "www";
  std::filesystem::create_directories(www);
  std::string blob(3 << 20, '\0');
  std::mt19937 rng(29);
  for (auto& c : blob) c = static_cast<char>(rng());
  std::ofstream(www / "blob.bin", std::ios::binary) << blob;
  // The origin: Python's own server, not preloaded, on a free port.
  int port = kvtest::FreeTcpPort();
  std::vector<std::string> server = {"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                                     "127.0.0.1", "--directory", www.string()};
  pid_t pid = -1;
  std::vector<char*> args;
  for (auto& s : server) args.push_back(s.data());
  args.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  const std::string script =
      kPythonProviderStarted + "import urllib.request, asyncio, sqlite3, sys\n"
      "url = 'http://127.0.0.1:" + std::to_string(port) + "/blob.bin'\n"
      "import time\n"
      "for i in range(100):\n"
      "    try:\n"
      "        data = urllib.request.urlopen(url, timeout=10).read(); break\n"
      "    except OSError: time.sleep(0.05)\n"
      "open(sys.argv[1], 'wb').write(data)\n"
      "async def fetch():\n"
      "    r, w = await asyncio.open_connection('127.0.0.1', " + std::to_string(port) + ")\n"
      "    w.write(b'GET /blob.bin HTTP/1.0\\r\\n\\r\\n'); await w.drain()\n"
      "    body = await r.read(); w.close()\n"
      "    return body.split(b'\\r\\n\\r\\n', 1)[1]\n"
      "open(sys.argv[2], 'wb').write(asyncio.run(fetch()))\n"
      "con = sqlite3.connect(':memory:'); assert con.execute('select 41+1').fetchone()[0] == 42\n"
      "print('provider=%d' % provider())\n";
  auto a = (root.path() / "urllib.bin").string();
  auto b = (root.path() / "asyncio.bin").string();
  auto r = RunProgram({"/usr/bin/python3", "-c", script, a, b}, PreloadEnv(true));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("provider=1"), std::string::npos) << r.out;
  for (const auto& got : {a, b}) {
    std::ifstream in(got, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == blob) << got << " " << bytes.size();
  }
}

TEST(Preload, NginxCurlAndWget) {
#ifdef KV_ASAN_RUNTIME
  GTEST_SKIP() << "curl and wget hang in setlocale with the sanitizer runtime preloaded (without libkvws2.so "
                  "too); this row runs in builds without sanitizers";
#endif
  for (const char* program : {"/usr/sbin/nginx", "/usr/bin/curl", "/usr/bin/wget"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program;
  }
  kvtest::KvRootScope root;
  InstallCatalog(Build("lib/libKvlsp.so"));
  auto dir = root.path() / "nginx";
  auto www = root.path() / "www";
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_directories(www);
  std::string blob(5 << 20, '\0');
  std::mt19937 rng(30);
  for (auto& c : blob) c = static_cast<char>(rng());
  std::ofstream(www / "blob.bin", std::ios::binary) << blob;
  int port = kvtest::FreeTcpPort();
  {
    std::ofstream conf(dir / "nginx.conf");
    const std::string d = dir.string();
    // As root, nginx's workers would become "nobody", who cannot enter the private folder.
    if (::geteuid() == 0) conf << "user root root;\n";
    conf << "daemon off;\nworker_processes 1;\nerror_log " << d << "/logs/error.log;\npid " << d << "/nginx.pid;\n"
         << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  client_body_temp_path " << d << "/b; proxy_temp_path " << d << "/p; fastcgi_temp_path " << d
         << "/f; uwsgi_temp_path " << d << "/u; scgi_temp_path " << d << "/s;\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << www.string() << "; }\n}\n";
  }
  auto env = PreloadEnv(true);
  pid_t nginx = Spawn({"/usr/sbin/nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, env);
  ASSERT_GT(nginx, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob.bin";
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    return RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", url}, {}, 5s).exit == 0;
  }, 10s));
  auto viaCurl = (root.path() / "curl.bin").string();
  auto viaWget = (root.path() / "wget.bin").string();
  EXPECT_EQ(RunProgram({"/usr/bin/curl", "-s", "-o", viaCurl, url}, env).exit, 0);
  EXPECT_EQ(RunProgram({"/usr/bin/wget", "-q", "-O", viaWget, url}, env).exit, 0);
  std::ifstream maps("/proc/" + std::to_string(nginx) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // nginx's sockets went through the start with the provider built in.
  EXPECT_NE(text.find("/libkvws2solo.so"), std::string::npos);
  ::kill(nginx, SIGQUIT);
  kvtest::WaitChild(nginx, 10s);
  for (const auto& got : {viaCurl, viaWget}) {
    std::ifstream in(got, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == blob) << got << " " << bytes.size();
  }
}

}  // namespace

namespace {

// An origin that answers /headers with the request's header lines and any other path
// with the file of that name.
const char* const kOriginScript =
    "import http.server, sys, os\n"
    "class H(http.server.SimpleHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        if self.path.endswith('/headers'):\n"
    "            body = str(self.headers).encode()\n"
    "            self.send_response(200); self.send_header('Content-Length', str(len(body)))\n"
    "            self.end_headers(); self.wfile.write(body)\n"
    "        else:\n"
    "            super().do_GET()\n"
    "    def log_message(self, *a): pass\n"
    "os.chdir(sys.argv[3])\n"
    "http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()\n";

// Fetches each URL (no proxy of its own) into the files named after it; prints the
// seconds the whole run took.
const char* const kClientScript =
    "import urllib.request, sys, time\n"
    "t = time.time()\n"
    "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
    "for url, out in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    open(out, 'wb').write(opener.open(url, timeout=10).read())\n"
    "print('seconds=%.3f' % (time.time() - t))\n"
    "import socket, asyncio\n"
    "host, port = sys.argv[1].split('/')[2].split(':')\n"
    "c = socket.create_connection((host, int(port)), timeout=10)\n"
    "print('peer=%s:%d' % c.getpeername()); c.close()\n"
    "async def fetch():\n"
    "    r, w = await asyncio.open_connection(host, int(port))\n"
    "    w.write(b'GET /blob.bin HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n'); await w.drain()\n"
    "    body = await r.read(); w.close()\n"
    "    return body.split(b'\\r\\n\\r\\n', 1)[1]\n"
    "open(sys.argv[2] + '.async', 'wb').write(asyncio.run(fetch()))\n";

}  // namespace

TEST(Redirect, WebProgramsGoThroughTheProxy) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  const std::filesystem::path root = proxy.root();
  ASSERT_EQ(RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", root.string()}})
                .exit,
            0);
  auto www = root / "www";
  std::filesystem::create_directories(www);
  std::string blob(256 << 10, '\0');
  std::mt19937 rng(30);
  for (auto& c : blob) c = static_cast<char>(rng());
  std::ofstream(www / "blob.bin", std::ios::binary) << blob;

  // The origin on a loopback address off lo's own /24, on a port of the web rule.
  std::uniform_int_distribution<int> octet(1, 254);
  std::random_device rd;
  const std::string origin = "127.1." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd));
  const int port = 11523;
  std::vector<std::string> server = {"/usr/bin/python3", "-c", kOriginScript, origin, std::to_string(port),
                                     www.string()};
  pid_t originPid = Spawn(server, {});
  ASSERT_GT(originPid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{originPid};
  ASSERT_TRUE(WaitConnectable(origin, port, 10s));

  // Copies of Python named as programs: a copy keeps its name in /proc/self/exe.
  std::filesystem::create_directories(root / "bin");
  const auto python = std::filesystem::canonical("/usr/bin/python3");
  for (const char* name : {"firefox", "unlisted"}) {
    std::filesystem::copy_file(python, root / "bin" / name, std::filesystem::copy_options::overwrite_existing);
  }
  auto env = PreloadEnv(true);
  env["KV_ROOT"] = root.string();
  env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
  env["KV_PASSTHROUGH_PORT"] = std::to_string(proxy.pass_through_port());
  const std::string base = "http://" + origin + ":" + std::to_string(port);
  const std::string mark = "DestIp=" + origin + "  DestPort=11523  SrcExe='firefox'";

  auto fetch = [&](const char* program, const std::string& url) {
    const auto blobOut = root / (std::string(program) + ".bin");
    const auto headersOut = root / (std::string(program) + ".headers");
    auto r = RunProgram({(root / "bin" / program).string(), "-c", kClientScript, url + "/blob.bin", blobOut.string(),
                         url + "/headers", headersOut.string()},
                        env, 30s);
    EXPECT_EQ(r.exit, 0) << program << ": " << r.out;
    EXPECT_TRUE(ReadAll(blobOut) == blob) << program << ": bytes differ";
    EXPECT_TRUE(ReadAll(blobOut.string() + ".async") == blob) << program << ": non-blocking bytes differ";
    return std::make_pair(ReadAll(headersOut), r.out);
  };

  {
    SCOPED_TRACE("firefox through the proxy");
    const auto [headers, out] = fetch("firefox", base);
    EXPECT_EQ(headers.find("DestIP"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("SrcExe"), std::string::npos) << headers;
    // The program's socket is connected to the proxy.
    EXPECT_NE(out.find("peer=127.0.0.1:" + std::to_string(proxy.proxy_port())), std::string::npos) << out;
    EXPECT_NE(proxy.LogText().find(mark), std::string::npos) << proxy.LogText();
  }
  {
    SCOPED_TRACE("firefox to lo's own subnet goes direct");
    pid_t near = Spawn({"/usr/bin/python3", "-c", kOriginScript, "127.0.0.5", std::to_string(port), www.string()}, {});
    ASSERT_GT(near, 0);
    Reap reapNear{near};
    ASSERT_TRUE(WaitConnectable("127.0.0.5", port, 10s));
    const size_t before = proxy.LogText().size();
    const auto [headers, out] = fetch("firefox", "http://127.0.0.5:" + std::to_string(port));
    EXPECT_NE(out.find("peer=127.0.0.5:11523"), std::string::npos) << out;
    EXPECT_EQ(proxy.LogText().find("DestIp=127.0.0.5", before), std::string::npos);
  }
  {
    SCOPED_TRACE("an unlisted program goes direct");
    const size_t before = proxy.LogText().size();
    const auto [headers, out] = fetch("unlisted", base);
    EXPECT_NE(out.find("peer=" + origin + ":11523"), std::string::npos) << out;
    EXPECT_EQ(proxy.LogText().find("SrcExe='unlisted'", before), std::string::npos);
  }
  {
    SCOPED_TRACE("the proxy gone: firefox fetches directly");
    proxy.Kill();
    const auto [headers, out] = fetch("firefox", base);
    EXPECT_EQ(headers.find("DestIP"), std::string::npos) << headers;
    EXPECT_NE(out.find("peer=" + origin + ":11523"), std::string::npos) << out;
    const size_t at = out.find("seconds=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(at + 8)), 1.5) << out;
  }
  {
    SCOPED_TRACE("the event made by the test, the proxy port closed: firefox fetches directly");
    auto event = proxy.WithRoot([] {
      return kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
    });
    ASSERT_TRUE(event.ok());
    const auto [headers, out] = fetch("firefox", base);
    EXPECT_NE(out.find("peer=" + origin + ":11523"), std::string::npos) << out;
    const size_t at = out.find("seconds=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(at + 8)), 1.5) << out;
  }
}

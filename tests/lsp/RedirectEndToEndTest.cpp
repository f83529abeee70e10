// The web rule in real programs: curl and wget copies named as listed browsers fetch
// through the proxy; with "Reliable" 2 the proxy goes where the preamble says, whatever
// the Host header names; a destination on the computer's own subnet (a veth pair in a
// network namespace) goes direct.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/lsp/ProgramRun.h"
#include "tests/passthrough/PassThroughPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace kvtest::lsp;

namespace {

// The same size and seed always give the same bytes, and all byte values occur, so any alteration
// of the body fails the comparison.
std::string Blob(size_t size, unsigned seed) {
  std::string blob(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : blob) c = static_cast<char>(rng());
  return blob;
}

// A running proxy with the catalog in its root, and an origin (python's http.server)
// on ip:11523, a port of the web rule, serving blob.bin.
struct WebSetup {
  kvtest::KvClientProcess proxy;
  // 512 << 10 = 524288 bytes from seed 31.
  std::string blob = Blob(512 << 10, 31);
  pid_t origin = -1;
  // Empty when setup succeeded, otherwise the step that failed; tests assert it is empty.
  std::string error;

  // storedConfig: the proxy's "Cfg.cfg" (its built-in configuration when empty).
  explicit WebSetup(const std::string& ip, const std::string& storedConfig = {}) {
    kvtest::KvClientProcess::Options options;
    if (!storedConfig.empty()) options.files["data/Cfg.cfg"] = storedConfig;
    // The catalog is installed only after the proxy runs, into the proxy's root through KV_ROOT.
    error = proxy.Start(options);
    if (!error.empty()) return;
    if (RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", root().string()}})
            .exit != 0) {
      error = "kvcatalog failed";
      return;
    }
    std::filesystem::create_directories(root() / "www");
    std::ofstream(root() / "www" / "blob.bin", std::ios::binary) << blob;
    origin = Spawn({"/usr/bin/python3", "-m", "http.server", "11523", "--bind", ip, "--directory",
                    (root() / "www").string()},
                   {});
    // A spawn result of zero or less, or the port not accepting within 10 s, counts as failure.
    if (origin <= 0 || !WaitConnectable(ip, 11523, 10s)) error = "the origin did not start";
  }
  ~WebSetup() { KillOnExit end{origin}; }
  const std::filesystem::path& root() const { return proxy.root(); }
  // The preload environment plus the proxy's root and its proxy and pass-through ports.
  std::map<std::string, std::string> Env(bool foreign) const {
    auto env = PreloadEnv(foreign);
    env["KV_ROOT"] = root().string();
    env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
    env["KV_PASSTHROUGH_PORT"] = std::to_string(proxy.pass_through_port());
    return env;
  }
  // The copy's file name is what the proxy log reports as SrcExe.
  std::filesystem::path Copy(const char* program, const char* name) const {
    std::filesystem::create_directories(root() / "bin");
    const auto to = root() / "bin" / name;
    std::filesystem::copy_file(std::filesystem::canonical(program), to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
  }
};

}  // namespace

TEST(RedirectEndToEnd, CurlAndWgetNamedAsBrowsers) {
#ifdef KV_ASAN_RUNTIME
  GTEST_SKIP() << "curl and wget hang in setlocale with the sanitizer runtime preloaded; this row runs in builds "
                  "without sanitizers";
#endif
  for (const char* program : {"/usr/bin/python3", "/usr/bin/curl", "/usr/bin/wget"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program;
  }
  std::random_device rd;
  std::uniform_int_distribution<int> octet(1, 254);
  const std::string ip = "127.1." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd));
  WebSetup web(ip);
  ASSERT_EQ(web.error, "");
  const std::string url = "http://" + ip + ":11523/blob.bin";
  const auto env = web.Env(true);
  const auto curl = web.Copy("/usr/bin/curl", "firefox");
  const auto wget = web.Copy("/usr/bin/wget", "opera");
  const auto viaCurl = web.root() / "curl.bin";
  const auto viaWget = web.root() / "wget.bin";
  // curl reads the peer's address from the socket (its port from the URL).
  auto c = RunProgram({curl.string(), "-s", "-o", viaCurl.string(), "-w", "%{remote_ip}", url}, env, 30s);
  EXPECT_EQ(c.exit, 0);
  EXPECT_EQ(c.out, "127.0.0.1");
  EXPECT_TRUE(ReadAll(viaCurl) == web.blob);
  EXPECT_EQ(RunProgram({wget.string(), "-q", "-O", viaWget.string(), url}, env, 30s).exit, 0);
  EXPECT_TRUE(ReadAll(viaWget) == web.blob);
  const std::string log = web.proxy.LogText();
  // The log keeps the original destination and the program name for each fetch.
  EXPECT_NE(log.find("DestIp=" + ip + "  DestPort=11523  SrcExe='firefox'"), std::string::npos) << log;
  EXPECT_NE(log.find("DestIp=" + ip + "  DestPort=11523  SrcExe='opera'"), std::string::npos) << log;

  // The proxy gone: both fetch directly, curl well within 1.5 s.
  web.proxy.Kill();
  auto d = RunProgram({curl.string(), "-s", "-o", viaCurl.string(), "-w", "%{remote_ip} %{time_total}", url}, env,
                      30s);
  EXPECT_EQ(d.exit, 0);
  EXPECT_EQ(d.out.rfind(ip + " ", 0), 0u) << d.out;
  const size_t sp = d.out.find(' ');
  ASSERT_NE(sp, std::string::npos);
  // The text after the space is time_total; in the example 0.012 parses below 1.5.
  EXPECT_LT(std::stod(d.out.substr(sp + 1)), 1.5) << d.out;
  EXPECT_TRUE(ReadAll(viaCurl) == web.blob);
  // Removed so a file left by the first fetch cannot pass the comparison.
  std::filesystem::remove(viaWget);
  EXPECT_EQ(RunProgram({wget.string(), "-q", "-O", viaWget.string(), url}, env, 30s).exit, 0);
  EXPECT_TRUE(ReadAll(viaWget) == web.blob);
}

// Inside `unshare -rn`: a veth pair gives the namespace the subnet 10.77.0.0/24; an
// origin on its far end is on the computer's own subnet and is reached directly.
TEST(RedirectEndToEnd, OwnSubnetOfAVethPairGoesDirect) {
  // Outside the namespace: check the tools, probe that unshare -rn can create a veth pair, then
  // rerun only this test inside a new namespace with KVTEST_CHILD set.
  if (!kvtest::IsChild()) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    if (IpTool().empty() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no ip or unshare";
    if (RunProgram({"/usr/bin/unshare", "-rn", IpTool(), "link", "add", "kvA", "type", "veth", "peer", "name", "kvB"},
                   {}, 10s)
            .exit != 0) {
      GTEST_SKIP() << "no network namespace with a veth pair here";
    }
    auto r = RunProgram({"/usr/bin/unshare", "-rn", kvtest::SelfPath(),
                         "--gtest_filter=RedirectEndToEnd.OwnSubnetOfAVethPairGoesDirect"},
                        {{"KVTEST_CHILD", "1"}}, 100s);
    EXPECT_EQ(r.exit, 0) << r.out;
    // A skipped child also exits 0, so the output must report one passed test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  const std::string ip = IpTool();
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {ip, "link", "set", "lo", "up"},
           {ip, "link", "add", "kvA", "type", "veth", "peer", "name", "kvB"},
           {ip, "addr", "add", "10.77.0.1/24", "dev", "kvA"},
           {ip, "addr", "add", "10.77.0.2/24", "dev", "kvB"},
           {ip, "link", "set", "kvA", "up"},
           {ip, "link", "set", "kvB", "up"}}) {
    ASSERT_EQ(RunProgram(cmd, {}).exit, 0) << cmd[1] << " " << cmd[2];
  }
  WebSetup web("10.77.0.2");
  ASSERT_EQ(web.error, "");
  // python3 copied under a browser name so the web rule matches it.
  const auto firefox = web.Copy("/usr/bin/python3", "firefox");
  const char* const script =
      "import socket, sys\n"
      "s = socket.create_connection(('10.77.0.2', 11523), timeout=10)\n"
      "s.sendall(b'GET /blob.bin HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    data += d\n"
      "print('peer=%s:%d' % s.getpeername())\n"
      "open(sys.argv[1], 'wb').write(data.split(b'\\r\\n\\r\\n', 1)[1])\n";
  const auto out = web.root() / "firefox.bin";
  auto r = RunProgram({firefox.string(), "-c", script, out.string()}, web.Env(true), 30s);
  EXPECT_EQ(r.exit, 0) << r.out;
  // A direct connection has the origin itself as peer, and the proxy log holds no entry for it.
  EXPECT_NE(r.out.find("peer=10.77.0.2:11523"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadAll(out) == web.blob);
  EXPECT_EQ(web.proxy.LogText().find("DestIp=10.77.0.2"), std::string::npos);
}

// "Reliable=1,2": the proxy sends the request to the destination the provider reported
// (route 4), even when the Host header names a host that does not resolve.
TEST(RedirectEndToEnd, ReliableTwoGoesToTheReportedDestination) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::random_device rd;
  std::uniform_int_distribution<int> octet(1, 254);
  const std::string ip = "127.1." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd));
  // The proxy's stored configuration carries "1,2" as the Reliable value.
  WebSetup web(ip, ptpeer::StoredPassThroughConfig(0, "1,2"));
  ASSERT_EQ(web.error, "");
  const auto firefox = web.Copy("/usr/bin/python3", "firefox");
  // The Host header names an .invalid host that cannot resolve, so only the destination the
  // provider reported can lead to the origin.
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('" + ip + "', 11523), timeout=10)\n"
      "s.sendall(b'GET /blob.bin HTTP/1.1\\r\\nHost: elsewhere.invalid:11523\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    data += d\n"
      "head, body = data.split(b'\\r\\n\\r\\n', 1)\n"
      "print(head.split(b'\\r\\n')[0].decode())\n"
      "open(sys.argv[1], 'wb').write(body)\n";
  const auto out = web.root() / "firefox.bin";
  auto r = RunProgram({firefox.string(), "-c", script, out.string()}, web.Env(true), 30s);
  EXPECT_EQ(r.exit, 0) << r.out;
  // The script prints the response status line, which must carry 200.
  EXPECT_NE(r.out.find(" 200 "), std::string::npos) << r.out;
  EXPECT_TRUE(ReadAll(out) == web.blob);
  const std::string log = web.proxy.LogText();
  EXPECT_NE(log.find("route=4"), std::string::npos) << log;
  EXPECT_NE(log.find("SrcExe='firefox'"), std::string::npos) << log;
}

// The mail rule in real mail programs: copies of python3 (poplib), curl and fetchmail
// named as mail programs, with libkvws2.so preloaded, fetch from dovecot through the
// proxy's pass-through port while "Kv6199" is set (the proxy's configuration names the
// pass-through server stand-in) and the port's "\Adv" value says so; otherwise
// directly. The mail port is a free one, which the proxy relays itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/NamedEvent.h"
#include "platform/RegistryKey.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/passthrough/Dovecot.h"
#include "tests/passthrough/PassThroughPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace kvtest::lsp;

namespace {

const std::string kAdvKey = "SOFTWARE\\tolvenmarkgate_accel\\Adv";

std::string Mailbox() {
  std::string box;
  auto add = [&](const std::string& subject, const std::string& body) {
    box += "From sender@example.org Thu Jan  1 00:00:00 2004\n";
    box += "From: Sender <sender@example.org>\nTo: test@example.org\nSubject: " + subject + "\n\n" + body + "\n";
  };
  add("first", "Hello.\n");
  add("dots and 8-bit bytes", ".\n..\n.leading dot\nbytes: \xe4\xf6\xfc\xff\x80\n.\nend\n");
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a longer message\n";
  add("long", text);
  return box;
}

// Forwards 127.1.0.1:<port> to dovecot on 127.0.0.1:<target>, so that the mail server
// has an address that is not 127.0.0.1.
const char* const kForwarderScript =
    "import socket, threading, sys\n"
    "port, target = int(sys.argv[1]), int(sys.argv[2])\n"
    "def pipe(a, b):\n"
    "    try:\n"
    "        while True:\n"
    "            d = a.recv(65536)\n"
    "            if not d: break\n"
    "            b.sendall(d)\n"
    "    except OSError: pass\n"
    "    try: b.shutdown(socket.SHUT_WR)\n"
    "    except OSError: pass\n"
    "l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "l.bind(('127.1.0.1', port)); l.listen(16)\n"
    "while True:\n"
    "    c, _ = l.accept()\n"
    "    s = socket.create_connection(('127.0.0.1', target))\n"
    "    threading.Thread(target=pipe, args=(c, s), daemon=True).start()\n"
    "    threading.Thread(target=pipe, args=(s, c), daemon=True).start()\n";

// Every mail, as poplib gives its lines, joined with CR LF; then the peer address.
const char* const kPoplibScript =
    "import poplib, sys\n"
    "p = poplib.POP3(sys.argv[1], int(sys.argv[2]), timeout=20)\n"
    "p.user('test'); p.pass_('secret')\n"
    "out = b''\n"
    "for i in range(1, len(p.list()[1]) + 1):\n"
    "    out += b'\\r\\n'.join(p.retr(i)[1]) + b'\\r\\n.\\r\\n'\n"
    "print('peer=%s:%d' % p.sock.getpeername())\n"
    "p.quit()\n"
    "open(sys.argv[3], 'wb').write(out)\n";

// Connections the proxy's pass-through side took so far.
size_t Accepted(const kvtest::KvClientProcess& proxy) {
  const std::string log = proxy.LogText();
  size_t n = 0;
  for (size_t at = log.find("AcceptDumbSocket(): accepted"); at != std::string::npos;
       at = log.find("AcceptDumbSocket(): accepted", at + 1)) {
    ++n;
  }
  return n;
}

// The proxy whose configuration names the pass-through stand-in (so it sets "Kv6199"),
// the catalog in its root, and the environment of the mail programs.
struct MailProxy {
  kvtest::KvClientProcess proxy;
  std::string error;

  explicit MailProxy(int standinPort) {
    kvtest::KvClientProcess::Options options;
    options.files["data/Cfg.cfg"] = ptpeer::StoredPassThroughConfig(standinPort);
    error = proxy.Start(options);
    if (!error.empty()) return;
    if (RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", root().string()}})
            .exit != 0) {
      error = "kvcatalog failed";
    } else if (!kvtest::WaitUntil([&] { return RelaySet(); }, 10s)) {
      error = "Kv6199 not set";
    }
  }
  const std::filesystem::path& root() const { return proxy.root(); }
  bool RelaySet() {
    return proxy.WithRoot([] {
      auto e = kv::NamedEvent::Open("Kv6199");
      return e.ok() && e->Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled;
    });
  }
  void SetAdv(const std::string& port, uint32_t data) {
    proxy.WithRoot([&] {
      auto adv = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kAdvKey);
      ASSERT_TRUE(adv.ok());
      ASSERT_FALSE(adv->SetDword(port, data));
    });
  }
  std::map<std::string, std::string> Env() const {
    auto env = PreloadEnv(true);
    env["KV_ROOT"] = root().string();
    env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
    env["KV_PASSTHROUGH_PORT"] = std::to_string(proxy.pass_through_port());
    return env;
  }
};

}  // namespace

TEST(MailRuleEndToEnd, MailProgramsThroughThePassThrough) {
  if (!ptpeer::Dovecot::IsInstalled()) GTEST_SKIP() << "needs dovecot-pop3d";
  if (!ptpeer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  ptpeer::Dovecot dovecot(Mailbox());
  ASSERT_NE(dovecot.port(), 0) << "dovecot did not start";
  const int port = dovecot.port();
  const std::string portText = std::to_string(port);
  pid_t forwarder = Spawn({"/usr/bin/python3", "-c", kForwarderScript, portText, portText}, {});
  ASSERT_GT(forwarder, 0);
  KillOnExit reap{forwarder};
  ASSERT_TRUE(WaitConnectable("127.1.0.1", port, 10s));
  ptpeer::StandIn standin("127.0.0.1:" + portText);
  ASSERT_NE(standin.port(), 0);
  MailProxy mp(standin.port());
  ASSERT_EQ(mp.error, "");
  auto& proxy = mp.proxy;
  const auto root = mp.root();
  auto setAdv = [&](uint32_t data) { mp.SetAdv(portText, data); };
  setAdv(1);

  // What the server holds, fetched without the preload.
  const auto direct = root / "direct.mail";
  auto d = RunProgram({"/usr/bin/python3", "-c", kPoplibScript, "127.1.0.1", portText, direct.string()}, {}, 30s);
  ASSERT_EQ(d.exit, 0) << d.out;
  const std::string mail = ReadAll(direct);
  ASSERT_NE(mail.find("Subject: long"), std::string::npos);

  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), root / "bin" / "thunderbird");
  const auto env = mp.Env();
  auto fetch = [&](const char* tag) {
    const auto out = root / (std::string(tag) + ".mail");
    auto r = RunProgram({(root / "bin" / "thunderbird").string(), "-c", kPoplibScript, "127.1.0.1", portText,
                         out.string()},
                        env, 60s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(ReadAll(out) == mail) << tag << ": the mail differs";
    return r.out;
  };
  {
    SCOPED_TRACE("through the proxy and the stand-in");
    const auto out = fetch("proxied");
    EXPECT_NE(out.find("peer=127.0.0.1:" + std::to_string(proxy.pass_through_port())), std::string::npos) << out;
    EXPECT_NE(proxy.LogText().find("thunderbird for 127.1.0.1:" + portText), std::string::npos) << proxy.LogText();
  }
#ifndef KV_ASAN_RUNTIME
  // curl and fetchmail hang in setlocale under the sanitizer runtime; they run in the
  // builds without sanitizers.
  if (::access("/usr/bin/curl", X_OK) == 0) {
    SCOPED_TRACE("curl as opera");
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/curl"), root / "bin" / "opera");
    const size_t before = Accepted(proxy);
    const std::string url = "pop3://127.1.0.1:" + portText + "/2";
    const auto viaDirect = root / "curl-direct.mail";
    const auto viaProxy = root / "curl-proxied.mail";
    EXPECT_EQ(RunProgram({"/usr/bin/curl", "-s", "--user", "test:secret", "-o", viaDirect.string(), url}, {}).exit,
              0);
    EXPECT_EQ(RunProgram({(root / "bin" / "opera").string(), "-s", "--user", "test:secret", "-o", viaProxy.string(),
                          url},
                         env)
                  .exit,
              0);
    EXPECT_TRUE(ReadAll(viaProxy) == ReadAll(viaDirect));
    EXPECT_GT(Accepted(proxy), before);
  }
  if (::access("/usr/bin/fetchmail", X_OK) == 0) {
    SCOPED_TRACE("fetchmail as thunderbird");
    const auto fm = root / "fm";
    std::filesystem::create_directories(fm);
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/fetchmail"), fm / "thunderbird");
    const auto box = root / "fetchmail.mbox";
    const auto rc = root / "fetchmailrc";
    std::ofstream(rc) << "set no syslog\npoll 127.1.0.1 protocol pop3 port " << port
                      << " timeout 20 user \"test\" password \"secret\" keep mda \"/bin/sh -c 'cat >> "
                      << box.string() << "'\"\n";
    ::chmod(rc.c_str(), 0600);
    const size_t before = Accepted(proxy);
    auto fenv = env;
    fenv["HOME"] = root.string();
    auto r = RunProgram({(fm / "thunderbird").string(), "-f", rc.string(), "--nosslcertck", "-s"}, fenv, 60s);
    EXPECT_EQ(r.exit, 0) << r.out;
    const std::string got = ReadAll(box);
    for (const char* part : {"Subject: first", "Subject: dots and 8-bit bytes", "line 2999 of a longer message"}) {
      EXPECT_NE(got.find(part), std::string::npos) << part;
    }
    EXPECT_GT(Accepted(proxy), before);
  }
#endif
  {
    SCOPED_TRACE("the port's value 0: direct");
    setAdv(0);
    const size_t before = Accepted(proxy);
    const auto out = fetch("direct-by-value");
    EXPECT_NE(out.find("peer=127.1.0.1:" + portText), std::string::npos) << out;
    EXPECT_EQ(Accepted(proxy), before);
  }
  {
    SCOPED_TRACE("Kv6199 reset: direct");
    setAdv(1);
    proxy.WithRoot([] {
      auto e = kv::NamedEvent::Open("Kv6199");
      ASSERT_TRUE(e.ok());
      ASSERT_FALSE(e->Reset());
    });
    const size_t before = Accepted(proxy);
    const auto out = fetch("direct-by-event");
    EXPECT_NE(out.find("peer=127.1.0.1:" + portText), std::string::npos) << out;
    EXPECT_EQ(Accepted(proxy), before);
  }
}

// Port 110 needs a network namespace; dovecot's processes switch users, so it runs as
// root (`unshare -n`, with a process namespace and /proc of its own). There the proxy
// sends the mail through the pass-through server stand-in, and a running copy of sleep
// named as the port's scanner sends it direct unless the port's value forces the proxy.
TEST(MailRuleEndToEnd, Port110AndAnotherProductsScanner) {
  if (!kvtest::IsChild()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace in which dovecot switches users";
    if (!ptpeer::Dovecot::IsInstalled() || !ptpeer::HavePython()) GTEST_SKIP() << "needs dovecot and python3";
    if (IpTool().empty() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no ip or unshare";
    // Its own process namespace and /proc too: other tests' scanner copies stay unseen.
    auto r = RunProgram({"/usr/bin/unshare", "-n", "-p", "-f", "--mount-proc", kvtest::SelfPath(),
                         "--gtest_filter=MailRuleEndToEnd.Port110AndAnotherProductsScanner"},
                        {{"KVTEST_CHILD", "1"}}, 120s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_EQ(RunProgram({IpTool(), "link", "set", "lo", "up"}, {}).exit, 0);
  ptpeer::Dovecot dovecot(Mailbox());
  ASSERT_NE(dovecot.port(), 0) << "dovecot did not start";
  const std::string dovecotPort = std::to_string(dovecot.port());
  pid_t forwarder = Spawn({"/usr/bin/python3", "-c", kForwarderScript, "110", dovecotPort}, {});
  ASSERT_GT(forwarder, 0);
  KillOnExit reap{forwarder};
  ASSERT_TRUE(WaitConnectable("127.1.0.1", 110, 10s));
  ptpeer::StandIn standin("127.0.0.1:" + dovecotPort);
  ASSERT_NE(standin.port(), 0);
  MailProxy mp(standin.port());
  ASSERT_EQ(mp.error, "");
  const auto& proxy = mp.proxy;
  const auto root = mp.root();
  auto setAdv = [&](uint32_t data) { mp.SetAdv("110", data); };
  setAdv(1);
  const auto direct = root / "direct.mail";
  ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c", kPoplibScript, "127.1.0.1", "110", direct.string()}, {}, 30s).exit,
            0);
  const std::string mail = ReadAll(direct);
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), root / "bin" / "thunderbird");
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), root / "bin" / "ccApp.exe");
  const auto env = mp.Env();
  auto fetch = [&](const char* tag) {
    const auto out = root / (std::string(tag) + ".mail");
    auto r = RunProgram({(root / "bin" / "thunderbird").string(), "-c", kPoplibScript, "127.1.0.1", "110",
                         out.string()},
                        env, 60s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(ReadAll(out) == mail) << tag << ": the mail differs";
    return r.out;
  };
  const std::string viaProxy = "peer=127.0.0.1:" + std::to_string(proxy.pass_through_port());
  {
    SCOPED_TRACE("through the stand-in");
    EXPECT_NE(fetch("proxied").find(viaProxy), std::string::npos);
    // The stand-in writes its record as the connection goes.
    EXPECT_TRUE(kvtest::WaitUntil(
        [&] { return standin.Record().find("\"src_exe\": \"thunderbird\"") != std::string::npos; }, 10s));
    const std::string record = standin.Record();
    EXPECT_NE(record.find("\"dest_ip\": \"127.1.0.1\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"dest_port\": 110"), std::string::npos) << record;
  }
  pid_t scanner = Spawn({(root / "bin" / "ccApp.exe").string(), "60"}, {});
  ASSERT_GT(scanner, 0);
  KillOnExit reapScanner{scanner};
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(scanner) + "/exe").filename() == "ccApp.exe"; },
      10s));
  {
    SCOPED_TRACE("a scanner of the port runs: direct");
    EXPECT_NE(fetch("scanner").find("peer=127.1.0.1:110"), std::string::npos);
  }
  {
    SCOPED_TRACE("a scanner runs, the value forces the proxy");
    setAdv(3);
    EXPECT_NE(fetch("forced").find(viaProxy), std::string::npos);
  }
}

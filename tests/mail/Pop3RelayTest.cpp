// Mail programs with libkvws2.so preloaded and the provider's catalog in their own
// KV_ROOT, fetching from the scripted POP3 server (tools/kv_pop3_server.py) and from
// dovecot: what they get with scanning off and on, and what the relay leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Kvlsp/mail/CPop3Channel.h"
#include "MailRewrite.h"
#include "HostileMails.h"
#include "ProductPaths.h"
#include "common/SwapNibbles.h"
#include "common/MailNoticeQueue.h"
#include "platform/RegistryKey.h"
#include "tests/KvClient/UiReceiver.h"
#include "platform/NamedEvent.h"
#include "tests/passthrough/Dovecot.h"
#include "tests/passthrough/PassThroughPeers.h"
#include "tests/support/KvClientProcess.h"
#include "tests/lsp/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtest::lsp;
namespace fs = std::filesystem;

std::string Source(const std::string& rel) { return std::string(KV_SOURCE_DIR) + "/" + rel; }
const char* kPython = "/usr/bin/python3";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const std::string kBanner = "This message was scanned by " + MailTexts::ScannerName();
const std::string kField = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue;

class Pop3Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    root_ = std::make_unique<kvtest::KvRootScope>();
    fs::create_directories(root() / "data" / "Av");
    fs::create_directories(root() / "data" / "logs");
    auto r = RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {});
    ASSERT_EQ(r.exit, 0) << r.out;
    mails_ = root() / "mails";
    ASSERT_EQ(RunProgram({kPython, Source("tests/mail/pop3_mails.py"), "write", mails_.string()}, {}).exit, 0);
  }

  void TearDown() override {
    if (!root_) return;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("asan.")) ADD_FAILURE() << ReadAll(e.path());
    }
  }

  const fs::path& root() const { return root_->path(); }
  // The mail check's log (it writes one when the log folder exists).
  std::string MailLog() const { return ReadAll(root() / "data" / "logs" / "AvCheck.log"); }

  static void SetScanning(bool on) {
    auto user = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
    auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
    ASSERT_TRUE(user && av);
    ASSERT_FALSE(user->SetString("State", on ? "Enabled" : "Disabled"));
    ASSERT_FALSE(av->SetDword("POP3", 1));
  }

  // The scripted server; its port becomes the pass-through port, which the POP3 rule
  // watches.
  int StartServer(const std::vector<std::string>& extra = {}) {
    const fs::path portFile = root() / ("server" + std::to_string(++servers_) + ".port");
    std::vector<std::string> argv = {kPython, Source("tools/kv_pop3_server.py"), "--mails", mails_.string(),
                                     "--port-file", portFile.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.reset(new KillOnExit{Spawn(argv, {})});
    if (!kvtest::WaitUntil([&] { return fs::exists(portFile); }, 10s)) return 0;
    return std::stoi(ReadAll(portFile));
  }

  std::map<std::string, std::string> Env(int watchedPort, bool preload = true) const {
    std::map<std::string, std::string> env = {{"KV_ROOT", root().string()},
                                              {"KV_PASSTHROUGH_PORT", std::to_string(watchedPort)}};
    if (preload) {
      std::string lib = Build("lib/libkvws2.so");
#ifdef KV_ASAN_RUNTIME
      lib = std::string(KV_ASAN_RUNTIME) + " " + lib;
#endif
      env["LD_PRELOAD"] = lib;
      // A report of a program goes to a file of the root, which TearDown looks for.
      env["ASAN_OPTIONS"] = "detect_leaks=0:log_path=" + (root() / "asan").string();
    }
    return env;
  }

  kvtest::lsp::Run Client(const std::vector<std::string>& args, int port, bool preload = true,
                           std::chrono::milliseconds limit = 40s) {
    std::vector<std::string> argv = {kPython, Source("tests/mail/pop3_client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env(port, preload), limit);
  }

  // poplib fetches every message into a fresh folder.
  kvtest::lsp::Run Fetch(int port, const fs::path& out, bool preload = true) {
    fs::create_directories(out);
    return Client({"poplib", "127.0.0.1", std::to_string(port), out.string()}, port, preload);
  }

  // fetchmail fetches every mail from the server (its port) with these options of the
  // server and of the user; the mails it delivered, by subject.
  std::map<std::string, std::string> Fetchmail(int port, const std::string& name, bool preload,
                                               const std::string& options, const std::string& serverOptions = "") {
    const fs::path dir = root() / name;
    fs::create_directories(dir / "home");
    const fs::path mda = dir / "mda.sh";
    std::ofstream(mda) << "#!/bin/sh\ncat > \"$(mktemp " << (dir / "mail.XXXXXX").string() << ")\"\n";
    fs::permissions(mda, fs::perms::owner_all);
    const fs::path rc = dir / "fetchmailrc";
    std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 with proto POP3 port " << port << " " << serverOptions
                      << " auth password\n  user \"" << ptpeer::Dovecot::kUser << "\" there with password \""
                      << ptpeer::Dovecot::kPassword << "\" is \"root\" here\n  options keep fetchall no rewrite "
                      << options << " mda \"" << mda.string() << "\"\n";
    fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
    auto env = Env(port, preload);
    env["FETCHMAILHOME"] = (dir / "home").string();
    // A lock file of its own: as root fetchmail's default one is machine-wide.
    const auto r = RunProgram({"/usr/bin/fetchmail", "-N", "--invisible", "--pidfile", (dir / "fetchmail.pid").string(),
                               "-f", rc.string()},
                              env, 90s);
    EXPECT_EQ(r.exit, 0) << r.out;
    std::map<std::string, std::string> bySubject;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("mail.")) {
        const std::string m = ReadAll(e.path());
        const size_t at = m.find("Subject: ");
        bySubject[m.substr(at + 9, m.find('\n', at) - at - 9)] = e.path().string();
      }
    }
    return bySubject;
  }
  std::map<std::string, std::string> Fetchmail(const ptpeer::Dovecot& server, const std::string& name, bool preload,
                                               const std::string& options) {
    auto got = Fetchmail(server.port(), name, preload, options);
    if (HasFailure()) ADD_FAILURE() << server.Log();
    return got;
  }

  std::string Parts(const fs::path& mail) {
    return RunProgram({kPython, Source("tests/mail/pop3_mails.py"), "parts", mail.string()}, {}).out;
  }

  std::unique_ptr<kvtest::KvRootScope> root_;
  std::unique_ptr<KillOnExit> server_;
  int servers_ = 0;
  fs::path mails_;
};

TEST_F(Pop3Relay, ScanningOffLeavesEveryByte) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "State Enabled, POP3 0" : "State Disabled, POP3 1");
    SetScanning(enabled);
    if (enabled) {
      ASSERT_FALSE(kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath())->SetDword("POP3", 0));
    }
    const int port = StartServer();
    ASSERT_GT(port, 0);
    const auto direct = Fetch(port, root() / "direct", false);
    const auto through = Fetch(port, root() / "through");
    ASSERT_EQ(through.exit, 0) << through.out;
    EXPECT_EQ(through.out, direct.out);
    for (const char* name : {"1.eml", "2.eml", "3.eml"}) {
      EXPECT_EQ(ReadAll(root() / "through" / name), ReadAll(mails_ / name)) << name;
    }
  }
}

TEST_F(Pop3Relay, ScanningOnCleansAndMarksMail) {
  SetScanning(true);
  UiReceiver ui;
  for (const char* mode : {"whole answers", "--trickle"}) {
    SCOPED_TRACE(mode);
    const int port = StartServer(std::string(mode) == "--trickle" ? std::vector<std::string>{mode}
                                                                  : std::vector<std::string>{});
    ASSERT_GT(port, 0);
    const auto direct = Fetch(port, root() / "direct", false);
    const fs::path out = root() / (std::string("through") + mode);
    const auto through = Fetch(port, out);
    ASSERT_EQ(through.exit, 0) << through.out;
    // CAPA, STAT, LIST, UIDL and TOP come back unchanged.
    EXPECT_EQ(through.out, direct.out);
    const std::string plain = ReadAll(out / "1.eml");
    EXPECT_EQ(Count(plain, kField), 1u) << plain;
    EXPECT_NE(plain.find(kBanner), std::string::npos) << plain;
    EXPECT_NE(plain.find(".a line starting with a dot"), std::string::npos);
    // Attachments byte for byte, read by Python's email.
    const std::string attached = Parts(out / "2.eml");
    EXPECT_EQ(attached, Parts(mails_ / "2.eml"));
    EXPECT_NE(attached.find("data.bin "), std::string::npos);
    const std::string infected = ReadAll(out / "3.eml");
    const std::string parts = Parts(out / "3.eml");
    EXPECT_EQ(parts.find("eicar.com "), std::string::npos) << parts;
    EXPECT_NE(parts.find("notes.bin 38de7c33"), std::string::npos) << parts;
    EXPECT_NE(parts.find("defects 0"), std::string::npos) << parts;
    EXPECT_NE(infected.find("This message had infected attachment(s):"), std::string::npos) << infected;
  }
  // The notices reached the user interface's window: an infected mail, and each
  // channel's end, whose key is gone.
  std::vector<std::string> got;
  while (auto m = ui.Next(1000ms)) got.push_back(*m);
  size_t infected = 0, ends = 0;
  for (const auto& m : got) {
    infected += m.starts_with("KelvarionUiMagic -850 ") ? 1 : 0;
    if (m.starts_with("KelvarionUiMagic -845 ")) {
      ++ends;
      const std::string id = m.substr(m.rfind(' ') + 1);
      EXPECT_FALSE(kv::RegistryKey::Open(kv::RegistryHive::CurrentUser, GetProductKeyPath() + "\\" + id)) << id;
    }
  }
  EXPECT_EQ(infected, 2u);
  EXPECT_EQ(ends, 2u);
  // What the user is told waits in the user's notice queue: each virus removed, by name.
  const auto notices = kv::MailNoticeQueue::TakeAll();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) {
    EXPECT_EQ(n.kind, kv::MailNoticeKind::kVirusRemoved);
    EXPECT_TRUE(n.text.starts_with("A virus was removed from a mail for test from ")) << n.text;
    EXPECT_NE(n.text.find("eicar.com"), std::string::npos) << n.text;
  }
}

TEST_F(Pop3Relay, RawSessions) {
  SetScanning(true);
  const std::string login = "USER test\r\nPASS secret\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string client;
    bool async;
    size_t banners;
    std::string seen;
    const char* logged;  // the give-up the mail log tells, if any
  };
  const Case cases[] = {
      {"pipelined", {}, login + "STAT\r\nLIST\r\nRETR 1\r\nNOOP\r\nRETR 2\r\nQUIT\r\n", false, 2,
       ".\r\n+OK\r\n+OK 7389 octets\r\n", nullptr},
      {"odd status line", {"--odd-stat"}, login + "STAT\r\nRETR 1\r\nQUIT\r\n", false, 1, "* odd status\r\n", nullptr},
      {"AUTH continuation", {}, "AUTH PLAIN\r\nAHRlc3QAc2VjcmV0\r\nRETR 1\r\nQUIT\r\n", false, 1,
       "+ \r\n+OK logged in\r\n", nullptr},
      {"unsolicited bytes", {"--unsolicited", "* hello\r\n"}, login + "NOOP\r\nRETR 1\r\nQUIT\r\n", false, 0,
       "+OK\r\n* hello\r\n", "is not checked for viruses: the server sent bytes that answer no command"},
      {"non-blocking, trickled", {"--trickle"}, login + "RETR 2\r\nQUIT\r\n", true, 1, "octets\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = StartServer(c.server);
    ASSERT_GT(port, 0);
    const fs::path out = root() / "raw.bin";
    fs::remove(out);
    fs::remove(root() / "data" / "logs" / "AvCheck.log");
    const auto r = Client({c.async ? "async" : "raw", "127.0.0.1", std::to_string(port), out.string(), Hex(c.client)},
                          port);
    ASSERT_EQ(r.exit, 0) << r.out;
    if (c.logged) {
      EXPECT_EQ(Count(MailLog(), c.logged), 1u) << MailLog();
    } else {
      EXPECT_EQ(MailLog().find("not checked"), std::string::npos) << MailLog();
    }
    const std::string got = ReadAll(out);
    EXPECT_EQ(Count(got, kBanner), c.banners) << got;
    EXPECT_NE(got.find(c.seen), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("+OK bye\r\n")) << got;
  }
}

// Only a scanned mail says so: an engine that cannot start (ClamAV chosen, with a
// signature folder that holds none) scans nothing, and a mail cut short by the server is
// not scanned either; neither gets the scanner's field, on a blocking or a non-blocking
// program.
TEST_F(Pop3Relay, UnscannedMailIsNotCalledScanned) {
  SetScanning(true);
  struct Case {
    const char* name;
    bool engine_fails;
    std::vector<std::string> server;
    std::string seen;
  };
  const Case cases[] = {
      {"no engine data", true, {"--trickle"}, "Subject: plain\r\n"},
      {"cut short", false, {"--close-mid-mail"}, "Subject: plain\r\n"},
  };
  for (const Case& c : cases) {
    auto av = kv::RegistryKey::Create(GetRegRoot(), GetAvKeyPath());
    ASSERT_TRUE(av.ok());
    fs::remove_all(root() / "data" / "Av");
    if (c.engine_fails) {
      ASSERT_FALSE(av->SetString("Engine", "clamav"));
      fs::create_directories(root() / "data" / "Av");
    } else {
      (void)av->DeleteValue("Engine");
    }
    for (const char* mode : {"raw", "async"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const int port = StartServer(c.server);
      ASSERT_GT(port, 0);
      const fs::path out = root() / "unscanned.bin";
      fs::remove(out);
      const auto r = Client({mode, "127.0.0.1", std::to_string(port), out.string(),
                             Hex("USER test\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n")},
                            port);
      ASSERT_EQ(r.exit, 0) << r.out;
      const std::string got = ReadAll(out);
      EXPECT_NE(got.find(c.seen), std::string::npos) << got;
      EXPECT_EQ(Count(got, kField), 0u) << got;
      EXPECT_EQ(Count(got, kBanner), 0u) << got;
    }
  }
}

TEST_F(Pop3Relay, FailuresReachTheProgram) {
  SetScanning(true);
  {
    SCOPED_TRACE("the server closes in mid-mail: an error, not a hang");
    const int port = StartServer({"--close-mid-mail"});
    const auto start = std::chrono::steady_clock::now();
    const auto r = Fetch(port, root() / "mid");
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  {
    SCOPED_TRACE("a program the firewall refuses: the relay's own socket is refused too");
    std::string dbdef = "-version-|1||\r\nSpy|fwvictim.exe||\r\n";
    kv::SwapNibbles(dbdef.data(), dbdef.size());
    std::ofstream(root() / "data" / "db.def", std::ios::binary) << dbdef;
    fs::create_directories(root() / "bin");
    fs::copy_file(fs::canonical(kPython), root() / "bin" / "fwvictim.exe");
    const fs::path accepted = root() / "accepted";
    const int port = StartServer({"--accept-log", accepted.string()});
    const auto r = RunProgram({(root() / "bin" / "fwvictim.exe").string(), Source("tests/mail/pop3_client.py"), "raw",
                               "127.0.0.1", std::to_string(port), (root() / "fw").string(), Hex("QUIT\r\n")},
                              Env(port), 30s);
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_NE(r.out.find("error:"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(accepted)) << ReadAll(accepted);
    fs::remove(root() / "data" / "db.def");
  }
  {
    SCOPED_TRACE("a refused connect is the program's error");
    const int port = kvtest::FreeTcpPort();
    const auto r = Client({"raw", "127.0.0.1", std::to_string(port), (root() / "x").string(), Hex("QUIT\r\n")}, port);
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.out.find("ConnectionRefusedError"), std::string::npos) << r.out;
  }
}

TEST_F(Pop3Relay, NothingLeftAfterManyFetches) {
  SetScanning(true);
  const int port = StartServer();
  const auto r = Client({"many", "127.0.0.1", std::to_string(port), "200"}, port, true, 100s);
  ASSERT_EQ(r.exit, 0) << r.out;
  std::istringstream in(r.out);
  std::string word;
  int before = -1, threads = -1, fds = -1;
  in >> word >> before >> word >> threads >> word >> fds;
  EXPECT_EQ(threads, 1) << r.out;
  EXPECT_EQ(fds, before) << r.out;
}

// An mbox of mails for dovecot (LF line ends; dovecot serves CR LF).
std::string Mbox(const std::vector<fs::path>& files) {
  std::string box;
  for (const auto& file : files) {
    std::string mail = ReadAll(file);
    std::string lf;
    for (size_t i = 0; i < mail.size(); ++i) {
      if (mail[i] == '\r' && i + 1 < mail.size() && mail[i + 1] == '\n') continue;
      lf += mail[i];
    }
    box += "From sender@example.org Sun Dec 13 00:00:00 2026\n" + lf + "\n";
  }
  return box;
}

std::string Mbox(const fs::path& mails) { return Mbox({mails / "1.eml", mails / "2.eml", mails / "3.eml"}); }

TEST_F(Pop3Relay, FetchmailFromDovecot) {
  if (!ptpeer::Dovecot::IsInstalled()) GTEST_SKIP() << "no dovecot";
  if (::access("/usr/bin/fetchmail", X_OK) != 0) GTEST_SKIP() << "no fetchmail";
  SetScanning(true);
  ptpeer::Dovecot dovecot(Mbox(mails_));
  ASSERT_GT(dovecot.port(), 0) << dovecot.Log();
  const auto direct = Fetchmail(dovecot, "direct", false, "sslproto ''");
  const auto through = Fetchmail(dovecot, "through", true, "sslproto ''");
  ASSERT_EQ(direct.size(), 3u);
  ASSERT_EQ(through.size(), 3u);
  const std::string plain = ReadAll(through.at("plain"));
  EXPECT_EQ(Count(plain, kField), 1u) << plain;
  EXPECT_NE(plain.find(kBanner), std::string::npos) << plain;
  EXPECT_EQ(Parts(through.at("attachment")), Parts(direct.at("attachment")));
  const std::string parts = Parts(through.at("infected"));
  EXPECT_EQ(parts.find("eicar.com "), std::string::npos) << parts;
  EXPECT_NE(parts.find("notes.bin 38de7c33"), std::string::npos) << parts;

  // A bare AUTH lists dovecot's mechanisms in a multi-line answer; the session is still
  // followed, and the test file is removed.
  {
    const fs::path out = root() / "auth.bin";
    const auto r = Client({"raw", "127.0.0.1", std::to_string(dovecot.port()), out.string(),
                           Hex("AUTH\r\nUSER test\r\nPASS secret\r\nRETR 3\r\nQUIT\r\n")},
                          dovecot.port());
    ASSERT_EQ(r.exit, 0) << r.out;
    const std::string got = ReadAll(out);
    EXPECT_NE(got.find("+OK\r\nPLAIN\r\n.\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("EICAR-STANDARD"), std::string::npos) << got;
    EXPECT_NE(got.find("This message had infected attachment(s):"), std::string::npos) << got;
    EXPECT_EQ(MailLog().find("not checked"), std::string::npos) << MailLog();
  }

  // After "+OK" to STLS the relay passes everything: the mail arrives as sent.
  ptpeer::Dovecot tls(Mbox(mails_), true);
  ASSERT_GT(tls.port(), 0) << tls.Log();
  // fetchmail starts TLS with STLS (the certificate is not checked).
  const auto tlsDirect = Fetchmail(tls, "tls-direct", false, "sslproto TLS1.2+ no sslcertck");
  UiReceiver ui;
  const auto tlsThrough = Fetchmail(tls, "tls-through", true, "sslproto TLS1.2+ no sslcertck");
  ASSERT_EQ(tlsThrough.size(), 3u);
  // Nothing is scanned, and the user is told so once.
  EXPECT_EQ(Count(MailLog(), "is not checked for viruses: the session went over TLS (STLS)"), 1u) << MailLog();
  std::vector<std::string> notices;
  while (auto m = ui.Next(1000ms)) notices.push_back(*m);
  ASSERT_FALSE(notices.empty());
  EXPECT_TRUE(notices[0].starts_with("KelvarionUiMagic -840 ")) << notices[0];
  for (const auto& [subject, path] : tlsThrough) {
    EXPECT_EQ(ReadAll(path), ReadAll(tlsDirect.at(subject))) << subject;
  }
  EXPECT_EQ(Count(tls.Log(), ", TLS"), 2u) << tls.Log();
}

// Files in uuencode, fetched by fetchmail from dovecot through the check: the uuencoded
// test file is removed under every name of the encoding and the clean file beside it
// stays; a clean uuencoded file gets the banner; a file in an encoding nobody knows is
// scanned as it stands and the mail is not called scanned.
TEST_F(Pop3Relay, UuencodedFilesAreCheckedThroughFetchmail) {
  if (!ptpeer::Dovecot::IsInstalled()) GTEST_SKIP() << "no dovecot";
  if (::access("/usr/bin/fetchmail", X_OK) != 0) GTEST_SKIP() << "no fetchmail";
  SetScanning(true);
  const fs::path uu = root() / "uu";
  ASSERT_EQ(RunProgram({kPython, Source("tests/mail/pop3_mails.py"), "uu", uu.string()}, {}).exit, 0);
  ptpeer::Dovecot dovecot(Mbox({uu / "uu1.eml", uu / "uu2.eml", uu / "uu3.eml", uu / "uu4.eml"}));
  ASSERT_GT(dovecot.port(), 0) << dovecot.Log();
  const auto direct = Fetchmail(dovecot, "uu-direct", false, "sslproto ''");
  const auto through = Fetchmail(dovecot, "uu-through", true, "sslproto ''");
  ASSERT_EQ(direct.size(), 4u);
  ASSERT_EQ(through.size(), 4u);
  const std::string uuEicar = "M6#5/(5`E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.";
  EXPECT_NE(ReadAll(direct.at("uu infected")).find(uuEicar), std::string::npos);

  const std::string infected = ReadAll(through.at("uu infected"));
  const std::string parts = Parts(through.at("uu infected"));
  EXPECT_EQ(infected.find(uuEicar), std::string::npos) << infected;
  EXPECT_EQ(parts.find("eicar.com "), std::string::npos) << parts;
  EXPECT_NE(parts.find("notes.bin 38de7c33"), std::string::npos) << parts;
  EXPECT_NE(parts.find("defects 0"), std::string::npos) << parts;
  EXPECT_NE(infected.find("This message had infected attachment(s):"), std::string::npos) << infected;
  EXPECT_EQ(Count(infected, kBanner), 0u);

  // The whole mail was the file: its content, still in "uue", is now the notice.
  const std::string whole = ReadAll(through.at("uue whole"));
  EXPECT_EQ(whole.find(uuEicar), std::string::npos) << whole;
  const auto shown = RunProgram({kPython, "-c",
                                 "import email, sys; m = email.message_from_binary_file(open(sys.argv[1], 'rb')); "
                                 "sys.stdout.write(m.get_payload(decode=True).decode())",
                                 through.at("uue whole")},
                                {});
  EXPECT_EQ(shown.out, " EICAR-Test-File Deleted by  " + MailTexts::ScannerName()) << whole;

  const std::string clean = ReadAll(through.at("uu clean"));
  EXPECT_EQ(Count(clean, kBanner), 1u) << clean;
  EXPECT_EQ(Count(clean, kField), 1u) << clean;
  EXPECT_EQ(Parts(through.at("uu clean")), Parts(direct.at("uu clean")));

  const std::string odd = ReadAll(through.at("odd encoding"));
  EXPECT_EQ(odd, ReadAll(direct.at("odd encoding")));
  EXPECT_EQ(Count(odd, kBanner), 0u);
  EXPECT_EQ(Count(odd, kField), 0u);
  EXPECT_NE(MailLog().find("a part whose transfer encoding could not be decoded was scanned as it stands"),
            std::string::npos)
      << MailLog();
}

// Mails of hostile senders (tests/mail/pop3_mails.py "hostile"), fetched by fetchmail
// from dovecot through the check: the test file in uuencode spelled every way senders
// spell it (inline in a plain mail and in a text part too) and attachments with hostile
// names. No mail delivered carries the test file in a form a mail program decodes (by
// Python's email, or as inline uuencode by each line's count or length); each is
// labelled as what happened to it; clean files in uuencode arrive as they were sent.
TEST_F(Pop3Relay, HostileMailsThroughFetchmail) {
  if (!ptpeer::Dovecot::IsInstalled()) GTEST_SKIP() << "no dovecot";
  if (::access("/usr/bin/fetchmail", X_OK) != 0) GTEST_SKIP() << "no fetchmail";
  SetScanning(true);
  const fs::path in = root() / "hostile";
  const std::string peer = Source("tests/mail/pop3_mails.py");
  ASSERT_EQ(RunProgram({kPython, peer, "hostile", in.string()}, {}).exit, 0);
  using hostile::Label;
  // Each mail under its own subject, the row's name.
  std::vector<fs::path> mails;
  for (const hostile::Mail& row : hostile::kMails) {
    const std::string name = row.name;
    std::string mail = ReadAll(in / (name + ".eml"));
    const size_t at = mail.find("Subject: ");
    ASSERT_NE(at, std::string::npos) << name;
    mail.replace(at, mail.find("\r\n", at) - at, "Subject: " + name);
    mails.push_back(in / (name + ".mbox-mail"));
    std::ofstream(mails.back(), std::ios::binary) << mail;
  }
  ptpeer::Dovecot dovecot(Mbox(mails));
  ASSERT_GT(dovecot.port(), 0) << dovecot.Log();
  const auto through = Fetchmail(dovecot, "hostile-through", true, "sslproto ''");
  ASSERT_EQ(through.size(), std::size(hostile::kMails));
  auto files = [&](const fs::path& mail) { return RunProgram({kPython, peer, "files", mail.string()}, {}).out; };
  for (const hostile::Mail& row : hostile::kMails) {
    const std::string name = row.name;
    const Label label = row.label;
    SCOPED_TRACE(name);
    ASSERT_EQ(through.count(name), 1u);
    const std::string got = ReadAll(through.at(name));
    const std::string out = files(through.at(name));
    if (label == Label::kRemoved) {
      EXPECT_EQ(out.find("eicar"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, files(in / (name + ".eml"))) << got;
    }
    EXPECT_EQ(out.find("removal said") != std::string::npos, label == Label::kRemoved) << out;
    EXPECT_EQ(Count(got, kBanner), label == Label::kScanned ? 1u : 0u);
    EXPECT_EQ(Count(got, kField), label == Label::kAsItCame ? 0u : 1u);
  }
}

// A slow line: dovecot behind tests/mail/trickle_relay.py at 25 KB/s, with a mail of
// about 250 KB (10 s on the line) and the EICAR mail. poplib and fetchmail, each with an
// inactivity time-out of 4 s, fetch every mail through the check: while a mail is held
// for its scan the program keeps receiving (the product's keep-alive field), and each
// mail arrives scanned.
TEST_F(Pop3Relay, SlowLineKeepsTheProgramReceiving) {
  if (!ptpeer::Dovecot::IsInstalled()) GTEST_SKIP() << "no dovecot";
  if (::access("/usr/bin/fetchmail", X_OK) != 0) GTEST_SKIP() << "no fetchmail";
  SetScanning(true);
  const fs::path big = root() / "big";
  ASSERT_EQ(RunProgram({kPython, Source("tests/mail/pop3_mails.py"), "write", big.string(), "250000"}, {}).exit, 0);
  ptpeer::Dovecot dovecot(Mbox({big / "1.eml", mails_ / "3.eml"}));
  ASSERT_GT(dovecot.port(), 0) << dovecot.Log();
  const fs::path portFile = root() / "trickle.port";
  KillOnExit line{Spawn({kPython, Source("tests/mail/trickle_relay.py"), "--to",
                         "127.0.0.1:" + std::to_string(dovecot.port()), "--rate", "25000", "--port-file",
                         portFile.string()},
                        {})};
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(portFile); }, 10s));
  const int port = std::stoi(ReadAll(portFile));
  const std::string keepAlive = CPop3Channel::KeepAliveFieldName() + ": ";
  auto check = [&](const std::string& plainFile, const std::string& infectedFile) {
    const std::string plain = ReadAll(plainFile);
    EXPECT_EQ(Count(plain, kField), 1u);
    EXPECT_EQ(Count(plain, kBanner), 1u);
    EXPECT_EQ(Count(plain, keepAlive), 1u) << plain.substr(0, 600);
    EXPECT_NE(Parts(plainFile).find("defects 0"), std::string::npos);
    const std::string parts = Parts(infectedFile);
    EXPECT_EQ(parts.find("eicar.com "), std::string::npos) << parts;
    EXPECT_NE(parts.find("notes.bin 38de7c33"), std::string::npos) << parts;
  };
  {
    SCOPED_TRACE("poplib");
    const fs::path out = root() / "poplib";
    fs::create_directories(out);
    const auto r = Client({"poplib", "127.0.0.1", std::to_string(port), out.string(), "4"}, port, true, 90s);
    ASSERT_EQ(r.exit, 0) << r.out;
    check((out / "1.eml").string(), (out / "2.eml").string());
  }
  {
    SCOPED_TRACE("fetchmail");
    const auto got = Fetchmail(port, "fetchmail", true, "sslproto ''", "timeout 4");
    ASSERT_EQ(got.size(), 2u);
    check(got.at("big"), got.at("infected"));
  }
}

TEST_F(Pop3Relay, CurlFetches) {
#ifdef KV_ASAN_RUNTIME
  GTEST_SKIP() << "curl hangs in setlocale with the sanitizer runtime preloaded; this runs in the Release build";
#endif
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  SetScanning(true);
  auto curl = [&](int port, const std::string& path, bool preload) {
    return RunProgram({"/usr/bin/curl", "-s", "--max-time", "20", "pop3://127.0.0.1:" + std::to_string(port) +
                               path, "-u", "test:secret"},
                              Env(port, preload), 30s);
  };
  for (const char* mode : {"whole answers", "--trickle"}) {
    SCOPED_TRACE(mode);
    const int port = StartServer(std::string(mode) == "--trickle" ? std::vector<std::string>{mode}
                                                                  : std::vector<std::string>{});
    const auto mail = curl(port, "/1", true);
    EXPECT_EQ(mail.exit, 0);
    EXPECT_NE(mail.out.find(kBanner), std::string::npos) << mail.out;
    EXPECT_EQ(Count(mail.out, kField), 1u) << mail.out;
    EXPECT_EQ(curl(port, "/", true).out, curl(port, "/", false).out);
  }
  // The server closes in mid-mail: curl ends as it does without the preload, with the
  // bytes the server sent.
  const int port = StartServer({"--close-mid-mail"});
  const auto direct = curl(port, "/2", false);
  const auto cut = curl(port, "/2", true);
  EXPECT_EQ(cut.exit, direct.exit);
  ASSERT_GT(direct.out.size(), 200u);
  EXPECT_TRUE(cut.out.ends_with(direct.out.substr(direct.out.size() - 200)));
}

// A connection to the POP3 port over TLS (995, in a network namespace of its own) cannot
// be scanned: its bytes pass as they are, and the user is told once.
TEST_F(Pop3Relay, TlsPortIsToldNotChecked) {
  if (!kvtest::IsChild()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 995";
    if (IpTool().empty() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no ip or unshare";
    auto r = RunProgram({"/usr/bin/unshare", "-n", kvtest::SelfPath(), "--gtest_filter=Pop3Relay.TlsPortIsToldNotChecked"},
                        {{"KVTEST_CHILD", "1"}}, 120s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_EQ(RunProgram({IpTool(), "link", "set", "lo", "up"}, {}).exit, 0);
  SetScanning(true);
  // What is served on port 995 does not matter to the check: plain POP3 here.
  ASSERT_EQ(StartServer({"--port", "995"}), 995);
  const fs::path out = root() / "tls.bin";
  const auto r = Client({"raw", "127.0.0.1", "995", out.string(), Hex("USER test\r\nPASS secret\r\nRETR 1\r\nQUIT\r\n")},
                        kvtest::FreeTcpPort());
  ASSERT_EQ(r.exit, 0) << r.out;
  const std::string got = ReadAll(out);
  EXPECT_EQ(Count(got, kBanner), 0u) << got;
  EXPECT_EQ(Count(got, kField), 0u) << got;
  EXPECT_EQ(Count(got, CPop3Channel::KeepAliveFieldName()), 0u) << got;
  EXPECT_NE(got.find(ReadAll(mails_ / "1.eml").substr(0, 100)), std::string::npos) << got;
  EXPECT_EQ(Count(MailLog(), "Mail from 127.0.0.1 is not checked for viruses: the session uses TLS (port 995)"), 1u)
      << MailLog();
  // The user's tray finds it in the user's notice queue, as a session over TLS.
  const auto notices = kv::MailNoticeQueue::TakeAll();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, kv::MailNoticeKind::kOverTls);
  EXPECT_EQ(notices[0].server, "127.0.0.1");
  EXPECT_EQ(notices[0].text, "Mail from 127.0.0.1 is not checked for viruses: the session uses TLS (port 995)");
}

// A server is named as the mail program named it: by the host name it looked up (which
// the preload keeps), or by the address it gave; never by the reverse lookup of the
// address. In a mount namespace of its own (as root) the hosts file gives 127.0.0.1 two
// names, "localhost" first (the reverse lookup's answer) and "pop.mail.test".
TEST_F(Pop3Relay, ServerNamedAsTheProgramNamedIt) {
  if (!kvtest::IsChild()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a hosts file of its own";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    auto r = RunProgram({"/usr/bin/unshare", "-m", kvtest::SelfPath(), "--gtest_filter=Pop3Relay.ServerNamedAsTheProgramNamedIt"},
                        {{"KVTEST_CHILD", "1"}}, 120s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  const fs::path hosts = root() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 pop.mail.test\n";
  ASSERT_EQ(RunProgram({"/usr/bin/mount", "--bind", hosts.string(), "/etc/hosts"}, {}).exit, 0);
  SetScanning(true);
  const int port = StartServer();
  ASSERT_GT(port, 0);
  struct Case {
    const char* host;  // as the program names the server
    const char* named;
  };
  const Case cases[] = {{"pop.mail.test", "pop.mail.test"}, {"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const fs::path out = root() / (std::string("named-") + c.host);
    fs::create_directories(out);
    const auto r = Client({"poplib", c.host, std::to_string(port), out.string()}, port);
    ASSERT_EQ(r.exit, 0) << r.out;
    const auto notices = kv::MailNoticeQueue::TakeAll();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].server, c.named);
    EXPECT_TRUE(notices[0].text.starts_with("A virus was removed from a mail for test from " + std::string(c.named) +
                                            ": "))
        << notices[0].text;
  }
}

// Port 110 needs a network namespace (as root). The mail redirect is on ("Kv6199" set
// by a proxy whose configuration names the pass-through stand-in, "\\Adv" "110" = 1):
// the relay's own connection goes through the proxy to the stand-in, which reaches the
// server; the mail is scanned once, by the relay.
TEST_F(Pop3Relay, MailRedirectThroughTheProxyScansOnce) {
  if (!kvtest::IsChild()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 110";
    if (IpTool().empty() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no ip or unshare";
    auto r = RunProgram({"/usr/bin/unshare", "-n", kvtest::SelfPath(),
                         "--gtest_filter=Pop3Relay.MailRedirectThroughTheProxyScansOnce"},
                        {{"KVTEST_CHILD", "1"}}, 120s);
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_EQ(RunProgram({IpTool(), "link", "set", "lo", "up"}, {}).exit, 0);
  const int port = StartServer({"--host", "127.1.0.1", "--port", "110"});
  ASSERT_EQ(port, 110);
  ptpeer::StandIn standin("127.1.0.1:110");
  ASSERT_NE(standin.port(), 0);
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options options;
  options.files["data/Cfg.cfg"] = ptpeer::StoredPassThroughConfig(standin.port());
  options.prepare = [](const fs::path& r) { fs::create_directories(r / "data" / "Av"); };
  ASSERT_EQ(proxy.Start(options), "");
  const fs::path proxyRoot = proxy.root();
  ASSERT_EQ(RunProgram({Build("bin/kvcatalog"), "install", Build("lib/libKvlsp.so")}, {{"KV_ROOT", proxyRoot.string()}})
                .exit,
            0);
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        return proxy.WithRoot([] {
          auto e = kv::NamedEvent::Open("Kv6199");
          return e.ok() && e->Wait(0ms) == kv::ObjectWaitResult::kSignaled;
        });
      },
      10s));
  proxy.WithRoot([] {
    SetScanning(true);
    auto adv = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, GetProductKeyPath() + "\\Adv");
    ASSERT_TRUE(adv.ok());
    ASSERT_FALSE(adv->SetDword("110", 1));
  });
  auto env = Env(proxy.pass_through_port());
  env["KV_ROOT"] = proxyRoot.string();
  env["KV_PROXY_PORT"] = std::to_string(proxy.proxy_port());
  const fs::path out = root() / "redirected";
  fs::create_directories(out);
  // A mail program, as the mail redirect knows it.
  fs::create_directories(root() / "bin");
  fs::copy_file(fs::canonical(kPython), root() / "bin" / "thunderbird");
  const auto r = RunProgram({(root() / "bin" / "thunderbird").string(), Source("tests/mail/pop3_client.py"), "poplib",
                             "127.1.0.1", "110", out.string()},
                            env, 60s);
  ASSERT_EQ(r.exit, 0) << r.out;
  for (const char* name : {"1.eml", "2.eml"}) {
    const std::string mail = ReadAll(out / name);
    EXPECT_EQ(Count(mail, kField), 1u) << name << mail;
    EXPECT_EQ(Count(mail, kBanner), 1u) << name << mail;
  }
  const std::string record = standin.Record();
  EXPECT_NE(record.find("\"dest_ip\": \"127.1.0.1\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"dest_port\": 110"), std::string::npos) << record;
  EXPECT_NE(record.find("\"src_exe\": \"thunderbird\""), std::string::npos) << record;
}

}  // namespace

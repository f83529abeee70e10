// A real mail exchange through the pass-through service: dovecot serves POP3, curl
// fetches every mail, directly and through the service (straight to the server, and
// through the pass-through server stand-in with the answers deflated), and through
// the proxy program's own pass-through port. Every mail must come byte for byte as
// in the direct fetch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dovecot.h"
#include "common/SwapNibbles.h"
#include "PassThroughPeers.h"
#include "platform/Process.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"

using namespace ptpeer;

namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kMailCount = 4;

// Four mails in mbox form: a short one, one with about 150000 base64 characters in 76-character
// lines, one with lines of dots and 8-bit bytes, and one of 20000 lines.
std::string Mailbox() {
  std::string box;
  auto add = [&](const std::string& subject, const std::string& body) {
    box += "From sender@example.org Thu Jan  1 00:00:00 2004\n";
    box += "From: Sender <sender@example.org>\nTo: test@example.org\nSubject: " + subject + "\n\n" + body + "\n";
  };
  add("short", "Hello.\n");
  std::string attachment;
  std::string p = Pattern(150000, 5);
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < p.size(); ++i) {
    // Each pattern byte maps to one of the 64 characters, so the attachment holds only base64
    // letters.
    attachment += kB64[static_cast<unsigned char>(p[i]) % 64];
    if (i % 76 == 75) attachment += "\n";
  }
  add("attachment", "Content-Type: application/octet-stream\n\n" + attachment);
  add("dots and 8-bit bytes", ".\n..\n.leading dot\nbytes: \xe4\xf6\xfc\xff\x80\n.\nend\n");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a long and repetitive message\n";
  add("long", text);
  return box;
}

// curl's POP3 fetch of one mail (0: the list); the bytes, or "curl failed ...".
std::string Fetch(int port, int mail, const kvtest::TempDir& dir) {
  std::string out = (dir.path() / ("mail" + std::to_string(mail))).string();
  // An old file is removed first, so a failed fetch cannot return bytes from an earlier one.
  std::filesystem::remove(out);
  kv::ProcessStart start;
  start.program = kCurl;
  // Mail 0 gives a URL ending in "/", which is the list; --noproxy "*" makes curl ignore any proxy
  // in the environment.
  std::string url = "pop3://127.0.0.1:" + std::to_string(port) + "/" + (mail ? std::to_string(mail) : "");
  start.args = {"-s", "-S", "--noproxy", "*", "--max-time", "60", "--user",
                std::string(Dovecot::kUser) + ":" + Dovecot::kPassword, "-o", out, url};
  auto p = kv::Process::Start(start);
  if (!p) return "curl failed to start";
  // The 90 second wait outlasts curl's own 60 second limit, so a time-out here means curl itself
  // hung.
  if (p->Wait(std::chrono::seconds(90)) != kv::WaitResult::kExited) {
    (void)p->Terminate(1, std::chrono::milliseconds(0));
    return "curl failed: time-out";
  }
  // A missing exit code is shown as -1.
  if (p->ExitCode() != 0) return "curl failed: exit " + std::to_string(p->ExitCode().value_or(-1));
  return ReadFile(out);
}

class MailThroughPassThrough : public ::testing::Test {
 protected:
  // Skips without dovecot or curl, then fetches the list and every mail directly as the reference.
  // The checks on mails 3 and 4 make sure the reference really holds "..\r\n" lines and more than
  // 800000 bytes, so every route is tested with these cases.
  void SetUp() override {
    if (!Dovecot::IsInstalled()) GTEST_SKIP() << "needs dovecot-pop3d (" << Dovecot::kProgram << ")";
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "needs curl";
    dovecot_ = std::make_unique<Dovecot>(Mailbox());
    ASSERT_NE(dovecot_->port(), 0) << "dovecot did not start";
    for (int m = 0; m <= kMailCount; ++m) {
      direct_.push_back(Fetch(dovecot_->port(), m, dir_));
      ASSERT_EQ(direct_.back().rfind("curl failed", 0), std::string::npos) << direct_.back() << dovecot_->Log();
    }
    ASSERT_NE(direct_[3].find("..\r\n"), std::string::npos);
    ASSERT_GT(direct_[4].size(), 800000u);
  }

  // Every mail and the list fetched through the port equal the direct fetch.
  void ExpectSameMail(int port) {
    for (int m = 0; m <= kMailCount; ++m) {
      SCOPED_TRACE(m);
      std::string got = Fetch(port, m, dir_);
      EXPECT_EQ(got.size(), direct_[static_cast<size_t>(m)].size()) << got.substr(0, 200);
      // EXPECT_TRUE on the comparison keeps a mismatch from printing whole mails; the size check
      // above gives the detail instead.
      EXPECT_TRUE(got == direct_[static_cast<size_t>(m)]);
    }
  }

  kvtest::TempDir dir_{"kvpt-mail"};
  std::unique_ptr<Dovecot> dovecot_;
  std::vector<std::string> direct_;
};

}  // namespace

TEST_F(MailThroughPassThrough, StraightToTheMailServer) {
  ServiceThread service;
  // Curl connects to the forwarder's port; with default settings the service has no pass-through
  // server, so it connects straight to dovecot.
  PreambleForwarder program(service.port(), "127.0.0.1", dovecot_->port());
  ExpectSameMail(program.port());
  EXPECT_TRUE(service.WaitCount(0));
}

TEST_F(MailThroughPassThrough, ThroughThePassThroughServerWithDeflatedAnswers) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  StandIn standin("127.0.0.1:" + std::to_string(dovecot_->port()));
  ASSERT_NE(standin.port(), 0);
  DumbRouteSettings settings;
  settings.dumb_proxy = "127.0.0.1";
  settings.dumb_port = standin.port();
  ServiceThread service(settings);
  // The program believes it talks to port 110; the stand-in takes it to dovecot.
  PreambleForwarder program(service.port(), "127.0.0.1", 110);
  ExpectSameMail(program.port());
  EXPECT_TRUE(service.WaitCount(0));
  std::string record = standin.Record();
  EXPECT_NE(record.find("\"proto\": 3"), std::string::npos) << record;
  EXPECT_NE(record.find("\"src_exe\": \"curl\""), std::string::npos) << record;
  EXPECT_EQ(record.find("\"proto\": 1"), std::string::npos) << record;
}

TEST_F(MailThroughPassThrough, ThroughTheProxyProgram) {
  kvtest::KvClientProcess proxy;
  ASSERT_EQ(proxy.Start(), "");
  // Same exchange through the proxy program's pass-through port, with its log lines showing that
  // the socket was accepted and finished.
  PreambleForwarder program(proxy.pass_through_port(), "127.0.0.1", dovecot_->port());
  ExpectSameMail(program.port());
  EXPECT_TRUE(proxy.Stop().has_value());
  std::string log = proxy.LogText();
  EXPECT_NE(log.find("AcceptDumbSocket(): accepted socket="), std::string::npos);
  EXPECT_NE(log.find("doFinish(dt"), std::string::npos);
}

TEST_F(MailThroughPassThrough, ThroughTheProxyProgramAndThePassThroughServer) {
  if (!HavePython()) GTEST_SKIP() << "needs /usr/bin/python3 for the pass-through server stand-in";
  StandIn standin("127.0.0.1:" + std::to_string(dovecot_->port()));
  ASSERT_NE(standin.port(), 0);
  kvtest::KvClientProcess proxy;
  kvtest::KvClientProcess::Options o;
  o.files["data/Cfg.cfg"] = StoredPassThroughConfig(standin.port());
  ASSERT_EQ(proxy.Start(o), "");
  PreambleForwarder program(proxy.pass_through_port(), "127.0.0.1", 110);
  ExpectSameMail(program.port());
  EXPECT_TRUE(proxy.Stop().has_value());
  std::string record = standin.Record();
  EXPECT_NE(record.find("\"proto\": 3"), std::string::npos) << record << proxy.LogText();
  EXPECT_EQ(record.find("\"proto\": 1"), std::string::npos) << record;
}

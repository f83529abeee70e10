// The POP3 channel in memory: when answers are complete, pipelining, the keep-alive
// line of a held mail, and that the program gets exactly the expected bytes however the
// server's bytes are split.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Kvlsp/mail/CPop3Channel.h"
#include "Kvlsp/mail/check/MailRewrite.h"

namespace {

// A rewriter that marks the mail, so that the tests see where its output went.
struct MarkingRewriter {
  int calls = 0;
  std::string report;  // told of every mail when not empty
  CPop3Channel::Rewriter Get() {
    return [this](std::string& body, std::vector<CPop3Channel::Piece>& pieces,
                  std::vector<CPop3Channel::MailReport>& reports) {
      ++calls;
      if (!report.empty()) reports.push_back({kv::MailNoticeKind::kVirusRemoved, report});
      // In pieces, as a rewritten mail comes.
      auto text = std::make_shared<const std::string>("X-H: 1\r\n" + body + "\r\nscanned");
      const std::string_view all = *text;
      pieces.push_back({text, all.substr(0, 3)});
      pieces.push_back({text, all.substr(3)});
      return true;
    };
  }
};

std::string Marked(const std::string& status, const std::string& body) {
  return status + "\r\nX-H: 1\r\n" + body + "\r\nscanned\r\n.\r\n";
}

const std::string kGreeting = "+OK ready\r\n";

TEST(Pop3Channel, AnswersCompleteWhereTheyEnd) {
  struct Case {
    const char* command;
    std::string answer;
  };
  const Case cases[] = {
      {"LIST 1", "+OK 1 120\r\n"},
      {"UIDL 2", "+OK 2 abc\r\n"},
      {"LIST", "+OK 2 messages\r\n1 120\r\n2 300\r\n.\r\n"},
      {"list", "+OK\r\n.\r\n"},
      {"UIDL", "+OK\r\n1 abc\r\n.\r\n"},
      {"STAT", "+OK 2 420\r\n"},
      {"DELE 1", "+OK deleted\r\n"},
      {"NOOP", "+OK\r\n"},
      {"USER bob", "+OK\r\n"},
      {"PASS secret", "-ERR wrong\r\n"},
      {"QUIT", "+OK bye\r\n"},
      {"TOP 1 0", "+OK\r\nSubject: x\r\n\r\n.\r\n"},
      {"CAPA", "+OK\r\nTOP\r\nUIDL\r\n.\r\n"},
      {"RETR 1", "-ERR no such message\r\n"},
      {"RETR 1", "* odd status line\r\n"},
      {"AUTH PLAIN", "+ \r\n"},
      {"RETR 7", "+OK\r\n.\r\n"},
      {"RETR 8", "+OK\r\n\r\n.\r\n"},
      {"AUTH", "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"},
      {"AUTH ", "+OK\r\n.\r\n"},
      {"AUTH", "-ERR not offered\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    ch.OnServerData(kGreeting);
    EXPECT_EQ(ch.TakeOutput(), kGreeting);
    ch.OnClientData(std::string(c.command) + "\r\n");
    ch.OnServerData(c.answer.substr(0, c.answer.size() - 1));
    const bool retrieved = std::string_view(c.command).starts_with("RETR") && c.answer.starts_with("+OK");
    // A retrieved mail's status line goes out at once; nothing else of an answer does.
    EXPECT_EQ(ch.TakeOutput(), retrieved ? "+OK\r\n" : "");
    ch.OnServerData(c.answer.substr(c.answer.size() - 1));
    EXPECT_EQ(ch.TakeOutput(), retrieved ? c.answer.substr(5) : c.answer);
    // Every mail of the table is empty: nothing to scan, the answer goes on as it came.
    EXPECT_EQ(rw.calls, 0);
    EXPECT_EQ(ch.QueuedAnswers(), 0u);
    EXPECT_FALSE(ch.IsTransparent());
  }
}

TEST(Pop3Channel, PipelinedAnswersAreCutAtTheirEnds) {
  MarkingRewriter rw;
  CPop3Channel ch(rw.Get());
  ch.OnClientData("USER bob\r\nPASS pw\r\nLIST\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n");
  const std::string list = "+OK\r\n1 120\r\n2 0\r\n3 300\r\n.\r\n";
  const std::string mail2 = "+OK 10 octets\r\nSubject: 2\r\n\r\ntwo\r\n.\r\n";
  const std::string mail3 = "+OK\r\nSubject: 3\r\n\r\n..three\r\n.\r\n";
  ch.OnServerData(kGreeting + "+OK\r\n+OK\r\n" + list + mail2 + mail3 + "+OK bye\r\n");
  EXPECT_EQ(ch.TakeOutput(), kGreeting + "+OK\r\n+OK\r\n" + list + Marked("+OK 10 octets", "Subject: 2\r\n\r\ntwo") +
                                 Marked("+OK", "Subject: 3\r\n\r\n..three") + "+OK bye\r\n");
  EXPECT_EQ(rw.calls, 2);
  EXPECT_EQ(ch.UserName(), "bob");
  // Sizes by message number; zero sizes skipped.
  EXPECT_EQ(ch.MessageSizes(), (std::map<uint32_t, uint32_t>{{1, 120}, {3, 300}}));
  EXPECT_EQ(ch.MessageNumber(), 3u);
}

TEST(Pop3Channel, ProgressCountsFromTheListSizes) {
  struct Case {
    const char* list;
    const char* retr;
    uint64_t total;
    bool byteMode;
  };
  const Case cases[] = {{"1 120\r\n2 0\r\n3 300", "RETR 2", 300, false},
                        {"1 120\r\n3 300", "RETR 1", 420, false},
                        {"", "RETR 1", 1, true},
                        {"garbage\r\n1 x", "RETR 1", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    CPop3Channel ch;
    ch.OnServerData(kGreeting);
    ch.OnClientData("LIST\r\n");
    ch.OnServerData(std::string("+OK\r\n") + c.list + (*c.list ? "\r\n" : "") + ".\r\n");
    ch.OnClientData(std::string(c.retr) + "\r\n");
    EXPECT_EQ(ch.TotalExpected(), c.total);
    EXPECT_EQ(ch.IsByteMode(), c.byteMode);
    ch.OnServerData("+OK\r\nabc");
    EXPECT_EQ(ch.BytesReceived(), 8u);
  }
}

// Feeds the server bytes in pieces, asking for a keep-alive byte after each when
// `keepAlive`; returns what the program got.
std::string Feed(CPop3Channel& ch, const std::string& client, const std::string& server,
                 const std::vector<size_t>& cuts, bool keepAlive) {
  ch.OnClientData(client);
  std::string got;
  size_t at = 0;
  for (size_t cut : cuts) {
    ch.OnServerData(server.substr(at, cut - at));
    if (keepAlive) ch.KeepAlive();
    got += ch.TakeOutput();
    at = cut;
  }
  ch.OnServerData(server.substr(at));
  return got + ch.TakeOutput();
}

// The length of the keep-alive field at the front of `text` (0 when there is none).
size_t KeepAliveLength(const std::string& text) {
  if (!text.starts_with(CPop3Channel::KeepAliveFirstLine())) return 0;
  size_t n = CPop3Channel::KeepAliveFirstLine().size();
  while (text.compare(n, CPop3Channel::kKeepAliveNextLine.size(), CPop3Channel::kKeepAliveNextLine) == 0) {
    n += CPop3Channel::kKeepAliveNextLine.size();
  }
  return n;
}

TEST(Pop3Channel, EverySplitGivesEachByteOnce) {
  const std::string client = "CAPA\r\nRETR 1\r\nLIST 1\r\nRETR 2\r\nQUIT\r\n";
  const std::string body1 = "Subject: a\r\n\r\nline\r\n..dot\r\n";
  const std::string server = kGreeting + "+OK\r\nTOP\r\n.\r\n" + "+OK 30 octets\r\n" + body1 + "\r\n.\r\n" +
                             "+OK 1 30\r\n" + "-ERR gone\r\n" + "+OK bye\r\n";
  const std::string rest = "+OK 1 30\r\n-ERR gone\r\n+OK bye\r\n";
  const std::string head = kGreeting + "+OK\r\nTOP\r\n.\r\n";
  const std::string want = head + Marked("+OK 30 octets", body1) + rest;

  auto check = [&](const std::vector<size_t>& cuts, const std::string& label) {
    SCOPED_TRACE(label);
    {
      MarkingRewriter rw;
      CPop3Channel ch(rw.Get());
      EXPECT_EQ(Feed(ch, client, server, cuts, false), want);
      EXPECT_EQ(rw.calls, 1);
    }
    // With keep-alive lines: the status line, the keep-alive field, then the rewritten
    // mail without its status line.
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    const std::string got = Feed(ch, client, server, cuts, true);
    const std::string status = "+OK 30 octets\r\n";
    ASSERT_TRUE(got.starts_with(head + status)) << got;
    std::string tail = got.substr(head.size() + status.size());
    tail = tail.substr(KeepAliveLength(tail));
    EXPECT_EQ(tail, Marked("+OK 30 octets", body1).substr(status.size()) + rest);
  };
  for (size_t cut = 0; cut <= server.size(); ++cut) check({cut}, "cut " + std::to_string(cut));
  std::vector<size_t> every;
  for (size_t i = 1; i < server.size(); ++i) every.push_back(i);
  check(every, "byte by byte");
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
      at += 1 + rng() % 20;
      if (at >= server.size()) break;
      cuts.push_back(at);
    }
    check(cuts, "random " + std::to_string(round));
  }
}

// A held mail: its status line at once, then one whole line of the keep-alive field per
// call; nothing when no mail is held.
TEST(Pop3Channel, KeepAliveLinesWhileAMailIsHeld) {
  for (size_t calls : {0, 1, 2, 5}) {
    SCOPED_TRACE(calls);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    ch.OnServerData(kGreeting);
    EXPECT_FALSE(ch.KeepAlive());
    ch.OnClientData("LIST\r\nRETR 1\r\nNOOP\r\n");
    ch.OnServerData("+OK\r\n1 ");
    EXPECT_FALSE(ch.IsHoldingMail());
    EXPECT_FALSE(ch.KeepAlive());
    ch.OnServerData("5\r\n.\r\n+OK 5\r\nSub");
    EXPECT_EQ(ch.TakeOutput(), kGreeting + "+OK\r\n1 5\r\n.\r\n+OK 5\r\n");
    EXPECT_TRUE(ch.IsHoldingMail());
    std::string want;
    for (size_t i = 0; i < calls; ++i) {
      ASSERT_TRUE(ch.KeepAlive());
      const std::string line = ch.TakeOutput();
      EXPECT_EQ(line, i == 0 ? CPop3Channel::KeepAliveFieldName() + ": .\r\n" : "\t.\r\n");
      want += line;
    }
    ch.OnServerData("j\r\n.\r\n+OK\r\n");
    EXPECT_FALSE(ch.IsHoldingMail());
    EXPECT_FALSE(ch.KeepAlive());
    EXPECT_EQ(ch.TakeOutput(), "X-H: 1\r\nSubj\r\nscanned\r\n.\r\n+OK\r\n");
  }
}

TEST(Pop3Channel, WhatItCannotFollowPassesUnchanged) {
  struct Case {
    const char* name;
    std::string client;
    std::vector<std::string> server;  // one read each
    size_t keepAlives;                // lines asked for after the first read
    bool end;                         // the server closes after them
    std::string want;
    bool transparent;
    const char* notice;  // what the user is told, if anything
  };
  const Case cases[] = {
      {"STLS, then TLS bytes", "STLS\r\n", {kGreeting + "+OK begin TLS\r\n\x16\x03\x01 binary"}, 0, false,
       kGreeting + "+OK begin TLS\r\n\x16\x03\x01 binary", true, "TLS"},
      {"STLS refused", "STLS\r\nNOOP\r\n", {kGreeting + "-ERR no\r\n+OK\r\n"}, 0, false, kGreeting + "-ERR no\r\n+OK\r\n",
       false, nullptr},
      {"unsolicited bytes", "NOOP\r\n", {kGreeting + "+OK\r\n* surprise\r\n"}, 0, false,
       kGreeting + "+OK\r\n* surprise\r\n", true, "answer no command"},
      {"a multi-line answer of an unknown command", "XTND XLST\r\n", {kGreeting + "+OK\r\nline\r\n.\r\n"}, 0, false,
       kGreeting + "+OK\r\nline\r\n.\r\n", true, "answer no command"},
      {"close in mid-mail", "RETR 1\r\n", {kGreeting + "+OK\r\nSubject: x\r\n\r\npart"}, 0, true,
       kGreeting + "+OK\r\nSubject: x\r\n\r\npart", true, nullptr},
      {"close in mid-mail, keep-alive lines out", "RETR 1\r\n", {kGreeting + "+OK\r\nSub", "j", "k"}, 2, true,
       kGreeting + "+OK\r\n" + CPop3Channel::KeepAliveFirstLine() + "\t.\r\nSubjk", true, nullptr},
      {"status line too long", "NOOP\r\n", {kGreeting + std::string(CPop3Channel::kMaxStatusLineBytes + 1, 'x')}, 0,
       false, kGreeting + std::string(CPop3Channel::kMaxStatusLineBytes + 1, 'x'), true, "too long"},
      {"command line too long", std::string(CPop3Channel::kMaxCommandBytes + 1, 'c'), {kGreeting + "+OK\r\n"}, 0,
       false, kGreeting + "+OK\r\n", true, "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    std::vector<std::string> notices;
    ch.SetNoticeSink([&](const CPop3Channel::MailReport& r) {
      notices.push_back(r.what + (r.kind == kv::MailNoticeKind::kOverTls ? " [over TLS]" : " [not checked]"));
    });
    ch.OnClientData(c.client);
    std::string got;
    for (size_t i = 0; i < c.server.size(); ++i) {
      ch.OnServerData(c.server[i]);
      for (size_t k = 0; i == 0 && k < c.keepAlives; ++k) EXPECT_TRUE(ch.KeepAlive());
      got += ch.TakeOutput();
    }
    if (c.end) ch.OnServerEnd();
    got += ch.TakeOutput();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ch.IsTransparent(), c.transparent);
    EXPECT_EQ(rw.calls, 0);
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
      // A session over TLS is told as such, so that the tray says it once per server.
      EXPECT_EQ(notices[0].ends_with(" [over TLS]"), std::string_view(c.notice) == "TLS") << notices[0];
    } else {
      EXPECT_TRUE(notices.empty()) << notices[0];
    }
  }
}

TEST(Pop3Channel, MailOverTheCapPassesUnscanned) {
  for (bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive);
    MarkingRewriter rw;
    rw.report = "\xC3\xA9icar.com";
    CPop3Channel ch(rw.Get(), {}, 100);
    std::vector<std::pair<kv::MailNoticeKind, std::string>> reports;
    ch.SetNoticeSink([&](const CPop3Channel::MailReport& r) { reports.emplace_back(r.kind, r.what); });
    const std::string big = "+OK\r\n" + std::string(150, 'm') + "\r\n.\r\n";
    const std::string small = "+OK\r\nsmall\r\n.\r\n";
    std::string server = kGreeting + big + small + "+OK\r\n";
    std::vector<size_t> cuts;
    for (size_t i = 1; i < server.size(); ++i) cuts.push_back(i);
    std::string got = Feed(ch, "RETR 1\r\nRETR 2\r\nNOOP\r\n", server, cuts, keepAlive);
    EXPECT_EQ(rw.calls, 1);
    if (keepAlive) {
      // Each mail: its status line, the keep-alive field, the rest.
      for (int mail = 0; mail < 2; ++mail) {
        const size_t at = got.find("+OK\r\n" + CPop3Channel::KeepAliveFirstLine());
        ASSERT_NE(at, std::string::npos) << got;
        got.erase(at + 5, KeepAliveLength(got.substr(at + 5)));
      }
    }
    EXPECT_EQ(got, kGreeting + big + Marked("+OK", "small") + "+OK\r\n");
    EXPECT_FALSE(ch.IsTransparent());
    // The user is told of the mail that passed unchecked, and of what the check of the
    // other one reported.
    const std::vector<std::pair<kv::MailNoticeKind, std::string>> want = {
        {kv::MailNoticeKind::kNotChecked, "a mail larger than 100 bytes is passed on as it comes"},
        {kv::MailNoticeKind::kVirusRemoved, "\xC3\xA9icar.com"}};
    EXPECT_EQ(reports, want);
  }
}

}  // namespace

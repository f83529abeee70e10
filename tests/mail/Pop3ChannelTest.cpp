// The POP3 channel in memory: when answers are complete, pipelining, early delivery,
// and that the program gets exactly the expected bytes however the server's bytes are
// split.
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
  CPop3Channel::Rewriter Get() {
    return [this](std::string_view status, std::string_view text, std::string& body, std::string& out,
                  bool wantHeader) {
      ++calls;
      out = std::string(status) + " " + std::string(text) + "\r\n" + (wantHeader ? "X-H: 1\r\n" : "") + body +
            "\r\nscanned\r\n.\r\n";
      return true;
    };
  }
};

std::string Marked(const std::string& status, const std::string& body, bool header) {
  return status + "\r\n" + (header ? "X-H: 1\r\n" : "") + body + "\r\nscanned\r\n.\r\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    ch.OnServerData(kGreeting, false);
    EXPECT_EQ(ch.TakeOutput(), kGreeting);
    ch.OnClientData(std::string(c.command) + "\r\n");
    ch.OnServerData(c.answer.substr(0, c.answer.size() - 1), false);
    EXPECT_EQ(ch.Pending(), 0u);
    ch.OnServerData(c.answer.substr(c.answer.size() - 1), false);
    const bool scanned = std::string_view(c.command).starts_with("RETR") && c.answer.starts_with("+OK");
    EXPECT_EQ(ch.TakeOutput(), scanned ? Marked("+OK ", "", true) : c.answer);
    EXPECT_EQ(rw.calls, scanned ? 1 : 0);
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
  ch.OnServerData(kGreeting + "+OK\r\n+OK\r\n" + list + mail2 + mail3 + "+OK bye\r\n", false);
  EXPECT_EQ(ch.TakeOutput(), kGreeting + "+OK\r\n+OK\r\n" + list + Marked("+OK 10 octets", "Subject: 2\r\n\r\ntwo", true) +
                                 Marked("+OK ", "Subject: 3\r\n\r\n..three", true) + "+OK bye\r\n");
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
    ch.OnServerData(kGreeting, false);
    ch.OnClientData("LIST\r\n");
    ch.OnServerData(std::string("+OK\r\n") + c.list + (*c.list ? "\r\n" : "") + ".\r\n", false);
    ch.OnClientData(std::string(c.retr) + "\r\n");
    EXPECT_EQ(ch.TotalExpected(), c.total);
    EXPECT_EQ(ch.IsByteMode(), c.byteMode);
    ch.OnServerData("+OK\r\nabc", false);
    EXPECT_EQ(ch.BytesReceived(), 8u);
  }
}

// Feeds the server bytes in pieces; returns what the program got.
std::string Feed(CPop3Channel& ch, const std::string& client, const std::string& server,
                const std::vector<size_t>& cuts, bool async) {
  ch.OnClientData(client);
  std::string got;
  size_t at = 0;
  for (size_t cut : cuts) {
    ch.OnServerData(server.substr(at, cut - at), async);
    got += ch.TakeOutput();
    at = cut;
  }
  ch.OnServerData(server.substr(at), async);
  return got + ch.TakeOutput();
}

TEST(Pop3Channel, EverySplitGivesEachByteOnce) {
  const std::string client = "CAPA\r\nRETR 1\r\nLIST 1\r\nRETR 2\r\nQUIT\r\n";
  const std::string body1 = "Subject: a\r\n\r\nline\r\n..dot\r\n";
  const std::string server = kGreeting + "+OK\r\nTOP\r\n.\r\n" + "+OK 30 octets\r\n" + body1 + "\r\n.\r\n" +
                             "+OK 1 30\r\n" + "-ERR gone\r\n" + "+OK bye\r\n";
  const std::string rest = "+OK 1 30\r\n-ERR gone\r\n+OK bye\r\n";
  const std::string head = kGreeting + "+OK\r\nTOP\r\n.\r\n";
  const std::string blocking = head + Marked("+OK 30 octets", body1, true) + rest;
  const std::string field = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue;

  auto check = [&](const std::vector<size_t>& cuts, const std::string& label) {
    SCOPED_TRACE(label);
    {
      MarkingRewriter rw;
      CPop3Channel ch(rw.Get());
      EXPECT_EQ(Feed(ch, client, server, cuts, false), blocking);
    }
    // Asynchronous: the status line, then a padded header line, then the mail without
    // its status line.
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    const std::string got = Feed(ch, client, server, cuts, true);
    ASSERT_TRUE(got.starts_with(head + "+OK 30 octets\r\n")) << got;
    std::string tail = got.substr(head.size() + 15);
    const std::string mail = Marked("+OK 30 octets", body1, false).substr(15) + rest;
    if (!tail.starts_with("X-H: 1")) {
      ASSERT_TRUE(tail.starts_with(field)) << tail;
      const size_t crlf = tail.find("\r\n");
      ASSERT_LE(crlf, CPop3Channel::kHeaderLineBytes - 2);
      EXPECT_EQ(tail.find_first_not_of(' ', field.size()), crlf);
      tail = tail.substr(crlf + 2);
      EXPECT_EQ(tail, mail);
    } else {
      // No early bytes (the mail came in one read after its status line): scanned
      // with the header wanted.
      EXPECT_EQ(tail, Marked("+OK 30 octets", body1, true).substr(15) + rest);
    }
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

TEST(Pop3Channel, EarlyDeliveryTricklesTheHeaderLine) {
  MarkingRewriter rw;
  CPop3Channel ch(rw.Get());
  ch.OnServerData(kGreeting, true);
  ch.OnClientData("RETR 1\r\n");
  ch.TakeOutput();
  ch.OnServerData("+OK 5\r\nSub", true);
  EXPECT_EQ(ch.TakeOutput(), "+OK 5\r\n");
  const std::string line = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue;
  std::string trickled;
  for (size_t i = 0; i < CPop3Channel::kHeaderLineBytes + 3; ++i) {
    ch.OnServerData("j", true);
    const std::string out = ch.TakeOutput();
    EXPECT_EQ(out.size(), i < CPop3Channel::kHeaderLineBytes ? 1u : 0u) << i;
    trickled += out;
  }
  EXPECT_EQ(trickled, line + std::string(CPop3Channel::kHeaderLineBytes - 2 - line.size(), ' ') + "\r\n");
  ch.OnServerData("\r\n.\r\n", true);
  EXPECT_EQ(ch.TakeOutput(), "Sub" + std::string(CPop3Channel::kHeaderLineBytes + 3, 'j') + "\r\nscanned\r\n.\r\n");
}

TEST(Pop3Channel, WhatItCannotFollowPassesUnchanged) {
  const std::string field = MailTexts::HeaderName() + ": " + MailTexts::kHeaderValue;
  struct Case {
    const char* name;
    std::string client;
    std::vector<std::string> server;  // one read each
    bool end;                         // the server closes after them
    bool async;
    std::string want;
    bool transparent;
  };
  const Case cases[] = {
      {"STLS, then TLS bytes", "STLS\r\n", {kGreeting + "+OK begin TLS\r\n\x16\x03\x01 binary"}, false, false,
       kGreeting + "+OK begin TLS\r\n\x16\x03\x01 binary", true},
      {"unsolicited bytes", "NOOP\r\n", {kGreeting + "+OK\r\n* surprise\r\n"}, false, false,
       kGreeting + "+OK\r\n* surprise\r\n", true},
      {"close in mid-mail", "RETR 1\r\n", {kGreeting + "+OK\r\nSubject: x\r\n\r\npart"}, true, false,
       kGreeting + "+OK\r\nSubject: x\r\n\r\npart", true},
      {"close in mid-mail, early bytes out", "RETR 1\r\n", {kGreeting, "+OK\r\nSub", "j", "k"}, true, true,
       kGreeting + "+OK\r\n" + field.substr(0, 1) + field.substr(1) + "\r\nSubjk", true},
      {"status line too long", "NOOP\r\n", {kGreeting + std::string(CPop3Channel::kMaxStatusLineBytes + 1, 'x')},
       false, false, kGreeting + std::string(CPop3Channel::kMaxStatusLineBytes + 1, 'x'), true},
      {"command line too long", std::string(CPop3Channel::kMaxCommandBytes + 1, 'c'), {kGreeting + "+OK\r\n"},
       false, false, kGreeting + "+OK\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get());
    ch.OnClientData(c.client);
    std::string got;
    for (const std::string& piece : c.server) {
      ch.OnServerData(piece, c.async);
      got += ch.TakeOutput();
    }
    if (c.end) ch.OnServerEnd();
    got += ch.TakeOutput();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ch.IsTransparent(), c.transparent);
    EXPECT_EQ(rw.calls, 0);
  }
}

TEST(Pop3Channel, MailOverTheCapPassesUnscanned) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async);
    MarkingRewriter rw;
    CPop3Channel ch(rw.Get(), {}, 100);
    const std::string big = "+OK\r\n" + std::string(150, 'm') + "\r\n.\r\n";
    const std::string small = "+OK\r\nsmall\r\n.\r\n";
    std::string server = kGreeting + big + small + "+OK\r\n";
    std::vector<size_t> cuts;
    for (size_t i = 1; i < server.size(); ++i) cuts.push_back(i);
    const std::string got = Feed(ch, "RETR 1\r\nRETR 2\r\nNOOP\r\n", server, cuts, async);
    EXPECT_EQ(rw.calls, 1);
    EXPECT_TRUE(got.ends_with(Marked("+OK ", "small", !async).substr(async ? 6 : 0) + "+OK\r\n")) << got;
    EXPECT_NE(got.find(std::string(150, 'm') + "\r\n.\r\n"), std::string::npos);
    EXPECT_FALSE(ch.IsTransparent());
  }
}

}  // namespace

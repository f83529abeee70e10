// The rule bag's walk orders, the socket-type target, the error record, and the
// socket state the mail layer reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Kvlsp/provider/CReqRuleBag.h"
#include "Kvlsp/provider/RuleServices.h"
#include "Kvlsp/provider/SocketServices.h"
#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/SystemInfo.h"

using namespace kvlsp;

namespace {

sockaddr_in To(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("10.1.2.3");
  return a;
}

// Both bag orders get the same two rules. In ascending order the plain rule is walked first and
// takes every port. Newest first lets the port rule win only its listed ports 110 and 26199, while
// 25 and 80 fall through to the plain rule.
TEST(ReqRuleBag, WalkOrderIsFixedPerBag) {
  // A plain rule first, a port rule second (as the mail layer adds them).
  for (auto order : {CReqRuleBag::Order::kAscending, CReqRuleBag::Order::kNewestFirst}) {
    SCOPED_TRACE(order == CReqRuleBag::Order::kAscending ? "ascending" : "newest first");
    CReqRuleBag bag(order);
    CReqRule* plain = bag.Add(std::make_unique<CReqRule>());
    auto pop = std::make_unique<CReqRule>();
    pop->SetPorts("110;26199");
    pop->SetTarget("", 1);
    CReqRule* pop3 = bag.Add(std::move(pop));
    // The walk order follows the serials, so the later Add must hand out the larger one.
    ASSERT_LT(plain->Serial(), pop3->Serial());
    const bool newest = order == CReqRuleBag::Order::kNewestFirst;
    struct Case {
      uint16_t port;
      bool pop3Decides;
    };
    for (Case c : {Case{110, true}, Case{26199, true}, Case{25, false}, Case{80, false}}) {
      SCOPED_TRACE(c.port);
      EXPECT_EQ(bag.FindRuleForProcess("fetchmail", To(c.port)), newest && c.pop3Decides ? pop3 : plain);
    }
    // A socket with no peer: the port rule's remote-port test fails, the plain rule takes it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(bag.FindRuleForSocket(s), plain);
    ::close(s);
  }
}

TEST(ReqRuleBag, SetTargetTestsTheSocketType) {
  const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
  const int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without root this is -1, so the raw checks below are skipped rather than failing.
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);  // needs root; -1 otherwise
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  ::close(closed);
  struct Case {
    uint32_t kind;
    bool stream, dgram, raw;
  };
  // Kinds 1, 2 and 3 are expected to match only stream, datagram and raw sockets respectively.
  // Kinds 0 and 4 match none, and the closed descriptor matches under no kind.
  for (Case c : {Case{1, true, false, false}, Case{2, false, true, false}, Case{3, false, false, true},
                 Case{0, false, false, false}, Case{4, false, false, false}}) {
    SCOPED_TRACE(c.kind);
    CReqRule r;
    r.SetTarget("word", c.kind);
    EXPECT_EQ(r.Target(), "word");
    EXPECT_EQ(r.MatchesSocketType(stream), c.stream);
    EXPECT_EQ(r.MatchesSocketType(dgram), c.dgram);
    if (raw >= 0) {
      EXPECT_EQ(r.MatchesSocketType(raw), c.raw);
    }
    EXPECT_FALSE(r.MatchesSocketType(closed));
  }
  ::close(stream);
  ::close(dgram);
  if (raw >= 0) ::close(raw);
}

TEST(ReqRuleBag, ErrorRecordByteExact) {
  CReqRule rule;
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const std::string r = rule.DataRecord(s, To(110), "", "CAvPop3Rule::Recv", "SOCKET_ERROR");
  // The record opens with CRLF, 53 dashes and CRLF. The caller name follows on its own line, then
  // a time stamp whose text varies, so the checks step over it.
  const std::string sep = "\r\n" + std::string(53, '-') + "\r\n";
  ASSERT_EQ(r.substr(0, sep.size()), sep);
  // The search starts 19 bytes past the separator, the length of "CAvPop3Rule::Recv\r\n", so the
  // first CRLF found ends the stamp line and substr(stampEnd) starts at that CRLF.
  const size_t stampEnd = r.find("\r\n", sep.size() + 19);
  EXPECT_EQ(r.substr(sep.size(), 19), "CAvPop3Rule::Recv\r\n");
  EXPECT_EQ(r.substr(stampEnd),
            "\r\nPeer:\t10.1.2.3:110\r\nHost:\t0.0.0.0:0\r\nType:\tstream\r\nUser Name:\t" + UserName() +
                "\r\nApplication:\t" + CFilePath::FromModule(nullptr).GetPath() + "\r\nComment:\tSOCKET_ERROR\r\n");
  ::close(s);
}

TEST(SocketState, NonBlockingCountsAsAsynchronous) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(IsSocketAsynchronous(s));
  // Setting O_NONBLOCK through fcntl alone is enough for IsSocketAsynchronous to answer true.
  ASSERT_EQ(fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK), 0);
  EXPECT_TRUE(IsSocketAsynchronous(s));
  ::close(s);
  // Once closed, the descriptor no longer counts as asynchronous, even though its last flags were
  // non-blocking.
  EXPECT_FALSE(IsSocketAsynchronous(s));
}

}  // namespace

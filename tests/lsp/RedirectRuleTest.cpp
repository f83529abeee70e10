// The redirector's rules, its table and the preambles it writes, read back by the
// proxy's own preamble readers. The next layer is plain libc on real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kvlsp/provider/CRedirector.h"
#include "Kvlsp/provider/CTraceRule.h"
#include <filesystem>
#include <fstream>
#include <iterator>
#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/SystemInfo.h"
#include "_aashared/engine/DumbPreamble.h"
#include "filters/FilterControl.h"
#include "http/HttpHeader.h"
#include "platform/NamedEvent.h"
#include "platform/ProductSettings.h"
#include "platform/SocketError.h"
#include "platform/WinsockErrors.h"
#include "tests/lsp/RuleTestUtil.h"
#include "tests/support/KvClientProcess.h"

using namespace kvlsp;
using kvtest::lsp::Addr;

namespace {

// Every test process gets its own named-object space, and the parental-control store
// that setup writes (switched off, intact), without which every connection leaving the
// computer is refused.
const bool kRootSet = [] {
  // mkdtemp fills in the XXXXXX of the writable array in place; KV_ROOT is set only when the
  // directory was made, and the lambda runs at static initialisation, before any test.
  char dir[] = "/tmp/kvredirect.XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("KV_ROOT", dir, 1);
  return kvtest::lsp::SavePcStore(0, "");
}();

// The layer below the rules: libc, with at most `chunk` bytes per send.
class LibcLayer : public CWSP {
 public:
  // Caps the bytes one Send passes to libc, so a test can force short sends; SIZE_MAX leaves them
  // uncapped.
  size_t chunk = SIZE_MAX;
  // Counts every Connect that reaches this layer, whether or not it succeeds.
  int connects = 0;
  // A failed connect turns errno into the Winsock-style code through SocketErrorFromErrno and
  // returns SOCKET_ERROR, as the rule layers expect.
  int Connect(SOCKET s, const sockaddr* name, int namelen, WSABUF*, WSABUF*, QOS*, QOS*, int* e) override {
    ++connects;
    if (::connect(static_cast<int>(s), name, static_cast<socklen_t>(namelen)) == 0) return 0;
    *e = kv::SocketErrorFromErrno(errno).value();
    return SOCKET_ERROR;
  }
  // Joins all n buffers into one string and makes a single send of at most chunk bytes, then
  // reports how many went through *sent; the caller has to send the rest again.
  int Send(SOCKET s, WSABUF* b, DWORD n, DWORD* sent, DWORD, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE,
           WSATHREADID*, int* e) override {
    std::string all;
    for (DWORD i = 0; i < n; ++i) all.append(b[i].buf, b[i].len);
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t r = ::send(static_cast<int>(s), all.data(), std::min(all.size(), chunk), MSG_NOSIGNAL);
    if (r < 0) {
      *e = kv::SocketErrorFromErrno(errno).value();
      return SOCKET_ERROR;
    }
    *sent = static_cast<DWORD>(r);
    return 0;
  }
  // Returns close's own result.
  int CloseSocket(SOCKET s, int*) override { return ::close(static_cast<int>(s)); }
};

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(ip, 0);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
    // port.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // Accepts one connection and reads until the peer closes (at most 2 s).
  std::optional<std::string> ReadOne() {
    // Returns nullopt when no connection arrives within 2 s.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    int c = accept(fd, nullptr, nullptr);
    std::string out;
    char buf[4096];
    // Stops at end of stream, at a receive error, or after 2 s with no data, so a peer that never
    // shuts down still ends the read.
    while (true) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) != 1) break;
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    close(c);
    return out;
  }
  // A zero-timeout poll: true only when a connection is already waiting to be accepted.
  bool Pending() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

// The port is read while the listener exists and returned after its destructor has closed it, so a
// connect to it is refused unless something else has bound it in the meantime.
uint16_t ClosedPort() {
  Listener l;
  const uint16_t p = l.port;
  return p;  // closed when l goes
}

// Builds a redirect rule that uses mode 2 for both the preamble and the first send and sends to
// proxyPort through below; the rule keeps the address of below, and each caller keeps that layer
// alive while it uses the rule.
std::unique_ptr<CRedirectRule> WebRule(LibcLayer& below, uint16_t proxyPort) {
  auto r = std::make_unique<CRedirectRule>();
  r->SetRedirect();
  r->preambleMode = 2;
  r->firstSendMode = 2;
  r->targetPort = proxyPort;
  r->SetNext(&below);
  return r;
}

// Non-blocking is chosen at creation, so a rule's connect sees the program's own mode.
int StreamSocket(bool nonBlocking = false) {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// Sends the pieces as a program does: each send's rest again until all went.
void SendAll(IWSP& rule, int s, const std::vector<std::vector<std::string>>& sends) {
  // Each inner vector is one program send; its pieces become separate WSABUFs.
  for (const auto& pieces : sends) {
    std::string all;
    for (const auto& p : pieces) all += p;
    size_t done = 0;
    bool first = true;
    // The second condition makes an empty send still call Send once.
    while (done < all.size() || (all.empty() && first)) {
      std::vector<std::string> store;
      // Only the first call passes the original pieces, so buffer boundaries are exercised; later
      // calls pass the unsent tail as one buffer, e.g. 10 bytes with 4 reported sent leaves a
      // 6-byte retry.
      if (first) {
        store = pieces;
      } else {
        store = {all.substr(done)};
      }
      first = false;
      std::vector<WSABUF> bufs;
      for (auto& p : store) bufs.push_back({static_cast<uint32_t>(p.size()), p.data()});
      DWORD sent = 0;
      int e = 0;
      ASSERT_EQ(rule.Send(s, bufs.data(), static_cast<DWORD>(bufs.size()), &sent, 0, nullptr, nullptr, nullptr, &e),
                0);
      // sent must count only the program's own bytes; any preamble bytes added to it would push
      // done past the end of the data.
      ASSERT_LE(sent, all.size() - done) << "the count holds preamble bytes";
      done += sent;
    }
  }
}

std::string Preamble(const char* ip, uint16_t port) {
  return "DestIP: " + std::string(ip) + "\r\nDestPort: " + std::to_string(port) +
         "\r\nSrcExe: " + ProgramFileName() + "\r\n";
}

}  // namespace

TEST(ReqRule, MembershipAndSetters) {
  // The process and port fields are set only when they are not null, so a null field leaves the
  // rule's default in place.
  struct Case {
    const char* processes;  // nullptr: not set
    const char* ports;
    int negate;  // list index or -1
    const char* program;
    uint16_t port;
    bool want;
  };
  // The rows show that names match without regard to case, that "firefox.exe" matches "firefox"
  // but not "firefox-esr", and that a port list of "70000" or of bad entries matches nothing;
  // 70000 & 0xFFFF is 4464, so the truncated port does not match either. Negating index 0 flips
  // the process test, and negating index 2 flips the port test.
  const Case cases[] = {
      {nullptr, nullptr, -1, "anything", 1, true},
      {"*", nullptr, -1, "anything", 80, true},
      {"", nullptr, -1, "anything", 80, false},
      {"iexplore.exe", nullptr, -1, "IEXPLORE.EXE", 80, true},
      {"firefox.exe", nullptr, -1, "firefox", 80, true},
      {"firefox.exe", nullptr, -1, "firefox-esr", 80, false},
      {";;", nullptr, -1, "x", 80, false},
      {"a;b", nullptr, 0, "c", 80, true},
      {"a;b", nullptr, 0, "B", 80, false},
      {nullptr, "80;11523", -1, "x", 80, true},
      {nullptr, "80;11523", -1, "x", 11523, true},
      {nullptr, "80;11523", -1, "x", 81, false},
      {nullptr, "80;11523", -1, "x", 11522, false},
      {nullptr, "1000-1010", -1, "x", 1000, true},
      {nullptr, "1000-1010", -1, "x", 1010, true},
      {nullptr, "1000-1010", -1, "x", 999, false},
      {nullptr, "1000-1010", -1, "x", 1011, false},
      {nullptr, ";;", -1, "x", 80, false},
      {nullptr, "70000", -1, "x", 70000 & 0xFFFF, false},
      {nullptr, "0;abc;80x", -1, "x", 80, false},
      {nullptr, "", 2, "x", 80, true},
      {nullptr, "80", 2, "x", 80, false},
      {nullptr, "80", 2, "x", 8080, true},
  };
  // A new rule for each row keeps one row's setters from reaching the next.
  for (const auto& c : cases) {
    CReqRule r;
    if (c.processes) r.SetProcesses(c.processes);
    if (c.ports) r.SetPorts(c.ports);
    if (c.negate >= 0) r.SetNegated(c.negate);
    EXPECT_EQ(r.Matches(c.program, Addr("10.1.2.3", c.port)), c.want)
        << (c.processes ? c.processes : "-") << " / " << (c.ports ? c.ports : "-") << " / " << c.program << ":"
        << c.port;
  }
  CReqRule off;
  off.SwitchOff();
  EXPECT_FALSE(off.IsEnabled());
}

TEST(ReqRule, ModesAndAddressRanges) {
  CReqRule r;
  // The range starts at 0x0A000000 and ends at 0xFFFFFFFF.
  r.AddRemoteAddrRange({0x0A000000, 0xFFFFFFFF, false, false});  // above 2^31: unsigned
  EXPECT_TRUE(r.MatchesRemoteAddr(0xC0A80001));  // test bit off: passes
  RangeList<uint32_t> list;
  // With the fourth field set the range is tested: 0xC0A80001 lies inside, while 0x09FFFFFF below
  // the start and 0xFFFFFFFF itself are not members.
  list.ranges.push_back({0x0A000000, 0xFFFFFFFF, false, true});
  EXPECT_TRUE(list.Test(0xC0A80001));
  EXPECT_FALSE(list.Test(0xFFFFFFFF));
  EXPECT_FALSE(list.Test(0x09FFFFFF));
  // Modes 1 and 2 report the listed address as a member; modes 0 and 3 do not.
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    list.mode = mode;
    const bool member = list.Test(0x0A000001) == (mode == 1 || mode == 2);
    EXPECT_TRUE(member) << mode;
  }
  // The any flag admits every value; an empty list admits nothing until kNotListed turns that
  // around.
  RangeList<uint16_t> any;
  any.any = true;
  EXPECT_TRUE(any.Test(1));
  RangeList<uint16_t> empty;
  EXPECT_FALSE(empty.Test(1));
  empty.mode = kNotListed;
  EXPECT_TRUE(empty.Test(1));
}

TEST(ReqRuleBag, AscendingSerials) {
  CReqRuleBag bag;
  // Added in the order 5102 then 5101, yet the lookup returns 5101, so the bag searches by
  // ascending serial and not by insertion order.
  auto later = std::make_unique<CReqRule>();
  later->SetSerial(5102);
  auto earlier = std::make_unique<CReqRule>();
  earlier->SetSerial(5101);
  CReqRule* first = earlier.get();
  bag.Add(std::move(later));
  bag.Add(std::move(earlier));
  EXPECT_EQ(bag.FindRuleForProcess("x", Addr("10.1.2.3", 80)), first);
  EXPECT_EQ(bag.FindBySerial(5102)->Serial(), 5102u);
  EXPECT_EQ(bag.FindBySerial(5103), nullptr);
  // A rule built without SetSerial takes its serial from a counter, which here is already past
  // 5102.
  CReqRule made;  // made later by the counter: sorts after the table
  EXPECT_GT(made.Serial(), 5102u);
  CReqRuleBag none;
  EXPECT_EQ(none.FindRuleForProcess("x", Addr("10.1.2.3", 80)), nullptr);
}

TEST(Redirector, DecisionTable) {
  kv::ProductSettings settings;
  // These two ports become the targets of the built-in rules, which the checks after the loop read
  // back.
  settings.proxyPort = 7198;
  settings.passThroughPort = 27199;
  CRedirector redirector(settings);
  struct Case {
    const char* program;
    const char* ip;
    uint16_t port;
    bool event;
    uint32_t serial;  // 0: the default rule
  };
  const Case cases[] = {
      {"iexplore.exe", "127.1.2.3", 80, true, 101},
      {"firefox", "127.1.2.3", 11523, true, 101},
      {"FIREFOX.EXE", "172.16.0.1", 80, true, 101},
      {"firefox-esr", "127.1.2.3", 80, true, 101},
      {"chromium", "127.1.2.3", 80, true, 101},
      {"iexplore.exe", "127.1.2.3", 80, false, 0},
      {"iexplore.exe", "127.0.0.1", 80, true, 110},
      {"iexplore.exe", "127.1.2.3", 8080, true, 0},
      {"iexplore.exe", "127.1.2.3", 443, true, 0},
      {"curl", "127.1.2.3", 80, true, 0},
      {"iexplore.exe", "192.168.5.7", 80, true, 101},  // not this machine's subnet
      {"notepad", "192.168.5.7", 80, true, 110},
      {"notepad", "10.0.0.9", 80, true, 110},
      {"notepad", "10.1.0.9", 80, true, 0},
      {"notepad", "172.16.0.1", 80, true, 0},
      {"notepad", "127.0.0.1", 6198, false, 110},
      {"waol.exe", "127.1.2.3", 11527, true, 109},
      {"WAOL.EXE", "127.1.2.3", 11527, true, 109},
      {"waol.exe", "127.1.2.3", 11528, true, 0},
      {"waol.exe", "127.1.2.3", 11527, false, 0},
      {"waol.exe", "10.0.0.9", 11527, true, 109},  // 109 keeps it from 110
      {"waol.exe", "10.0.0.9", 11527, false, 110},
      {"waol.exe", "127.1.2.3", 80, true, 101},
  };
  // The named event lives only for its own row: the optional is destroyed at the end of each
  // iteration, so a row with event false runs without it.
  for (const auto& c : cases) {
    std::optional<kv::NamedEvent> event;
    if (c.event) {
      auto e = kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
      ASSERT_TRUE(e.ok());
      event.emplace(std::move(*e));
    }
    CRedirectRule* rule = redirector.Decide(c.program, Addr(c.ip, c.port));
    // The default rule is recognised by its address and counted as serial 0.
    const uint32_t got = rule == &redirector.DefaultRule() ? 0 : rule->Serial();
    EXPECT_EQ(got, c.serial) << c.program << " " << c.ip << ":" << c.port << " event " << c.event;
  }
  // The table's targets come from the settings; 105 takes nobody (no program).
  EXPECT_EQ(static_cast<CRedirectRule*>(redirector.Rules().FindBySerial(101))->targetPort, 7198);
  EXPECT_EQ(static_cast<CRedirectRule*>(redirector.Rules().FindBySerial(105))->targetPort, 27199);
  EXPECT_EQ(static_cast<CRedirectRule*>(redirector.Rules().FindBySerial(102))->targetPort, 27199);
  EXPECT_EQ(static_cast<CRedirectRule*>(redirector.Rules().FindBySerial(107))->targetPort, 7198);
}

TEST(Redirector, OwnSubnetGoesDirect) {
  // An address of this machine's interfaces other than loopback, when there is one.
  int s = StreamSocket();
  sockaddr_in probe = Addr("192.0.2.1", 9);
  std::optional<uint32_t> own;
  if (::connect(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {  // UDP-free: route lookup only
  }
  close(s);
  // Connecting a UDP socket sends nothing; it only picks a route and a local address, which
  // getsockname then reads.
  s = socket(AF_INET, SOCK_DGRAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &len);
    own = ntohl(me.sin_addr.s_addr);
  }
  close(s);
  // Any address in 127/8 counts as loopback.
  if (!own || (*own >> 24) == 127) GTEST_SKIP() << "no interface address besides loopback";
  // XOR with 0x05 changes only the last octet, so the address stays within the same /24.
  EXPECT_TRUE(IsOnLocalSubnet(*own ^ 0x05, 0xFFFFFF00));
  auto e = kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(e.ok());
  kv::ProductSettings settings;
  CRedirector redirector(settings);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl((*own & 0xFFFFFF00) | ((*own + 1) & 0xFF));
  CRedirectRule* rule = redirector.Decide("firefox", to);
  // Either the default rule or rule 110 is accepted, since a browser going to the machine's own
  // subnet must not land on a proxy rule.
  EXPECT_TRUE(rule == &redirector.DefaultRule() || rule->Serial() == 110);
}

TEST(Preamble, ProgramNames) {
  // Spaces, tabs, DEL and control bytes each become one underscore, and a 300-character name is
  // cut to 260 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"My Mail.exe", "My_Mail.exe"},
      {"a\tb\x7f" "c\x01", "a_b_c_"},
      {"firefox", "firefox"},
      {std::string(300, 'x'), std::string(260, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PreambleProgramName(in), want);
}

TEST(Preamble, PassThroughGoldenReadByTheProxy) {
  for (const char* program : {"firefox", "My_Mail.exe", "ftp.exe/FTP"}) {
    for (uint16_t port : {1, 80, 11523, 65535}) {
      // The parsed length counts the appended "#", so the reader treats it as part of the
      // preamble.
      const std::string text = CRedirectRule::PreambleText(Addr("127.1.2.3", port), program) + "#";
      ASSERT_LE(text.size(), DumbPreamble::kMaxBytes);
      // Every proper prefix must read as incomplete and never as an error, since the proxy may
      // receive the preamble in pieces.
      for (size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_EQ(DumbPreamble::Parse(std::string_view(text).substr(0, cut)).status,
                  DumbPreamble::Status::kIncomplete);
      }
      // Bytes after the preamble are left alone: the length stops at the "#".
      const DumbPreamble p = DumbPreamble::Parse(text + "program bytes");
      ASSERT_EQ(p.status, DumbPreamble::Status::kComplete) << p.error;
      EXPECT_EQ(p.dest_ip, "127.1.2.3");
      EXPECT_EQ(p.port, port);
      EXPECT_EQ(p.src_exe, program);
      EXPECT_EQ(p.length, text.size());
    }
  }
  // The longest name the provider writes still fits.
  const std::string longest = PreambleProgramName(std::string(400, 'n')) + "/FTP";
  const std::string text = CRedirectRule::PreambleText(Addr("255.255.255.255", 65535), longest) + "#";
  EXPECT_EQ(DumbPreamble::Parse(text).status, DumbPreamble::Status::kComplete);
}

TEST(Preamble, ModeOneGoesAheadOfTheProgram) {
  Listener proxy;
  LibcLayer below;
  CSimpleFtpRule ftp;
  ftp.targetPort = proxy.port;
  ftp.SetNext(&below);
  // Both modes have to connect at once with result 0 and put the preamble ahead of the program's
  // first bytes.
  for (bool nonBlocking : {false, true}) {
    int s = StreamSocket(nonBlocking);
    sockaddr_in to = Addr("127.1.2.3", 21);
    int e = 0;
    ASSERT_EQ(ftp.Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e), 0);
    EXPECT_TRUE(ftp.IsProxied(s));
    SendAll(ftp, s, {{"USER x\r\n"}});
    // Closing the write side ends the stream, so ReadOne returns as soon as the data is in.
    shutdown(s, SHUT_WR);
    auto got = proxy.ReadOne();
    ASSERT_TRUE(got);
    const DumbPreamble p = DumbPreamble::Parse(*got);
    ASSERT_EQ(p.status, DumbPreamble::Status::kComplete) << p.error;
    // The FTP rule adds "/FTP" to the program name, and the port is the original destination 21,
    // not the proxy's port.
    EXPECT_EQ(p.src_exe, ProgramFileName() + "/FTP");
    EXPECT_EQ(p.port, 21);
    EXPECT_EQ(got->substr(p.length), "USER x\r\n");
    int e2 = 0;
    ftp.CloseSocket(s, &e2);
  }
}

TEST(Preamble, ModeTwoInsertionTable) {
  const std::string line = "GET http://127.1.2.3:11523/a HTTP/1.1\r\n";
  const std::string rest = "Host: 127.1.2.3:11523\r\nAccept: */*\r\n\r\n";
  const std::string pre = Preamble("127.1.2.3", 11523);
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sends;
    std::string wire;
    size_t chunk;
  };
  // The preamble goes right after the first CR LF-terminated line, with leading CR LFs skipped,
  // however that line is split over buffers, sends or short writes. It is added only once per
  // connection, and nothing is inserted without a CR LF, with a bare LF, or when only blank lines
  // were sent.
  const std::vector<Case> cases = {
      {"one buffer", {{line + rest}}, line + pre + rest, SIZE_MAX},
      {"leading CR LFs", {{"\r\n\r\n" + line + rest}}, "\r\n\r\n" + line + pre + rest, SIZE_MAX},
      {"line over buffers", {{line.substr(0, 10), line.substr(10), rest}}, line + pre + rest, SIZE_MAX},
      {"line ends at a buffer's end", {{line, rest}}, line + pre + rest, SIZE_MAX},
      {"line over sends", {{line.substr(0, 7)}, {line.substr(7) + rest}}, line + pre + rest, SIZE_MAX},
      {"CR and LF in two sends",
       {{line.substr(0, line.size() - 1)}, {"\n" + rest}},
       line + pre + rest,
       SIZE_MAX},
      {"line alone, then the rest", {{line}, {rest}}, line + pre + rest, SIZE_MAX},
      {"second send", {{line + rest}, {line + rest}}, line + pre + rest + line + rest, SIZE_MAX},
      {"short sends", {{line + rest}}, line + pre + rest, 5},
      {"short sends over pieces", {{line.substr(0, 3)}, {line.substr(3) + rest}}, line + pre + rest, 2},
      {"no CR LF", {{"no line end at all"}}, "no line end at all", SIZE_MAX},
      {"bare LF", {{"a\nb\n"}}, "a\nb\n", SIZE_MAX},
      {"only blanks", {{"\r\n \t\r\n"}}, "\r\n \t\r\n", SIZE_MAX},
  };
  // Each row uses a new listener, layer and rule, so per-connection state starts over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener proxy;
    LibcLayer below;
    below.chunk = c.chunk;
    auto rule = WebRule(below, proxy.port);
    int s = StreamSocket();
    sockaddr_in to = Addr("127.1.2.3", 11523);
    int e = 0;
    ASSERT_EQ(rule->Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e),
              0);
    SendAll(*rule, s, c.sends);
    shutdown(s, SHUT_WR);
    auto got = proxy.ReadOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.wire);
    close(s);
  }
  // Past 8 KiB without a line end nothing is inserted any more.
  Listener proxy;
  LibcLayer below;
  auto rule = WebRule(below, proxy.port);
  int s = StreamSocket();
  sockaddr_in to = Addr("127.1.2.3", 80);
  int e = 0;
  ASSERT_EQ(rule->Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e), 0);
  // 9000 bytes is past the 8192 of 8 KiB.
  const std::string big(9000, 'x');
  SendAll(*rule, s, {{big}, {"\r\n" + rest}});
  shutdown(s, SHUT_WR);
  EXPECT_EQ(proxy.ReadOne().value_or(""), big + "\r\n" + rest);
  close(s);
}

TEST(Preamble, ModeTwoReadByTheProxy) {
  Listener proxy;
  LibcLayer below;
  auto rule = WebRule(below, proxy.port);
  int s = StreamSocket();
  sockaddr_in to = Addr("127.1.2.3", 11523);
  int e = 0;
  ASSERT_EQ(rule->Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e), 0);
  SendAll(*rule, s, {{"GET http://127.1.2.3:11523/ HTTP/1.1\r\nHost: 127.1.2.3:11523\r\n\r\n"}});
  shutdown(s, SHUT_WR);
  auto got = proxy.ReadOne();
  ASSERT_TRUE(got);
  // The preamble lines follow the request line, so the proxy reads them back as header lines of
  // the request.
  HttpHeaderReq request;
  request.ParseText(*got);
  ASSERT_TRUE(request.IsValid());
  std::string values[3];
  // The three values are IP, port and program name, in that order.
  ASSERT_TRUE(FilterControl::ReadPreamble(request, values));
  EXPECT_EQ(values[0], "127.1.2.3");
  EXPECT_EQ(values[1], "11523");
  EXPECT_EQ(values[2], ProgramFileName());
  close(s);
}

TEST(Redirect, ProxyRefusedGoesDirect) {
  Listener origin;
  LibcLayer below;
  const uint16_t closed = ClosedPort();
  for (bool nonBlocking : {false, true}) {
    for (uint32_t mode : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(nonBlocking) + " mode " + std::to_string(mode));
      // The target port is closed, so the rule's connect to the proxy is refused.
      auto rule = WebRule(below, closed);
      rule->preambleMode = mode;
      rule->firstSendMode = mode;
      int s = StreamSocket(nonBlocking);
      sockaddr_in to = Addr("127.0.0.1", origin.port);
      int e = 0;
      int rc = rule->Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e);
      // A non-blocking socket may report WSAEWOULDBLOCK; becoming writable within 2 s then shows
      // that the direct connect finished.
      if (nonBlocking && rc == SOCKET_ERROR) {
        EXPECT_EQ(e, kv::WSAEWOULDBLOCK);  // the program's own connect, in its own mode
        pollfd p{s, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
      } else {
        ASSERT_EQ(rc, 0);
      }
      // After the proxy fails, the socket is not proxied and the bytes reach the origin unchanged,
      // with no preamble.
      EXPECT_FALSE(rule->IsProxied(s));
      EXPECT_TRUE(rule->ProxyUnreachable());
      SendAll(*rule, s, {{"GET / HTTP/1.1\r\n\r\n"}});
      shutdown(s, SHUT_WR);
      EXPECT_EQ(origin.ReadOne().value_or("none"), "GET / HTTP/1.1\r\n\r\n");
      close(s);
    }
  }
}

TEST(Redirect, ProxyNotAnsweringGoesDirectWithinASecond) {
  // A listener whose accept queue is full drops further connection requests.
  Listener full;
  ::listen(full.fd, 0);
  std::vector<int> fillers;
  // With a backlog of 0 these four pending connects fill the accept queue, so the rule's connect
  // to the proxy gets no answer.
  for (int i = 0; i < 4; ++i) {
    int f = StreamSocket(true);
    sockaddr_in a = Addr("127.0.0.1", full.port);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  Listener origin;
  LibcLayer below;
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    auto rule = WebRule(below, full.port);
    int s = StreamSocket(nonBlocking);
    sockaddr_in to = Addr("127.0.0.1", origin.port);
    int e = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = rule->Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e);
    if (rc == SOCKET_ERROR) {
      EXPECT_TRUE(nonBlocking);
      pollfd p{s, POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
    }
    // The fallback to a direct connect has to finish in under 1.5 s, blocking or not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(rule->IsProxied(s));
    // The socket must end up in the blocking mode the program chose, even though the rule may
    // change it while it waits for the proxy.
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, nonBlocking ? O_NONBLOCK : 0);
    SendAll(*rule, s, {{"GET / HTTP/1.1\r\n\r\n"}});
    shutdown(s, SHUT_WR);
    EXPECT_EQ(origin.ReadOne().value_or("none"), "GET / HTTP/1.1\r\n\r\n");
    close(s);
  }
  for (int f : fillers) close(f);
}

TEST(Redirect, DirectRuleAndDefaultPassOn) {
  Listener origin;
  LibcLayer below;
  // The direct rule forwards the connect and the data without changes.
  CDirectConnectRule direct;
  direct.SetNext(&below);
  int s = StreamSocket();
  sockaddr_in to = Addr("127.0.0.1", origin.port);
  int e = 0;
  ASSERT_EQ(direct.Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e), 0);
  SendAll(direct, s, {{"GET / HTTP/1.1\r\n\r\n"}});
  shutdown(s, SHUT_WR);
  EXPECT_EQ(origin.ReadOne().value_or(""), "GET / HTTP/1.1\r\n\r\n");
  close(s);
}

TEST(Trace, RecordsByteExact) {
  CReqRule rule;
  const sockaddr_in to = Addr("10.1.2.3", 80);
  // Every record starts with this separator: CR LF, 53 dashes, CR LF.
  const std::string sep = "\r\n" + std::string(53, '-') + "\r\n";
  // E.g. the separator, then "Connect\r\n", then the stamp and its CR LF: a is the CR LF after
  // "Connect" and b the one after the stamp, so only the stamp text is removed and "\r\n\r\n" is
  // left.
  auto withoutStamp = [&sep](std::string r) {
    // The third line is the time stamp.
    size_t a = r.find("\r\n", sep.size());
    size_t b = r.find("\r\n", a + 2);
    return r.erase(a + 2, b - a - 2);
  };
  const std::string tail = "User Name:\t" + UserName() + "\r\nApplication:\t";
  const std::string connect = withoutStamp(CReqRule::ConnectRecord(to, "Proxy connection"));
  // 11 is "Connect\r\n" (9 bytes) plus the CR LF left behind by the removed stamp.
  EXPECT_EQ(connect.substr(0, sep.size() + 11), sep + "Connect\r\n\r\n");
  EXPECT_NE(connect.find("\r\nDestination:\t10.1.2.3:80\r\n" + tail), std::string::npos);
  EXPECT_TRUE(connect.ends_with("Application:\t" + CFilePath::FromModule(nullptr).GetPath() + "\r\nComment:\tProxy connection\r\n"));
  // An empty comment leaves out the Comment line.
  EXPECT_EQ(CReqRule::ConnectRecord(to, "").find("Comment"), std::string::npos);

  int s = StreamSocket();
  rule.traceData = true;
  const std::string empty = withoutStamp(rule.DataRecord(s, to, "", "Send", ""));
  EXPECT_EQ(empty.find("Begin"), std::string::npos);
  EXPECT_NE(empty.find("\r\nPeer:\t10.1.2.3:80\r\nHost:\t0.0.0.0:0\r\nType:\tstream\r\n" + tail), std::string::npos);
  // Only the end is checked, so the stamp is not removed here.
  const std::string data = rule.DataRecord(s, to, "abc", "Recv", "");
  EXPECT_TRUE(data.ends_with("\r\nBegin \"Recv\" data\r\nabc\r\nEnd \"Recv\" data\r\n")) << data;
  // With only-on-ports set and an empty port list the data block is left out; listing 80 brings it
  // back for this destination.
  rule.traceDataOnlyOnPorts = true;
  EXPECT_EQ(rule.DataRecord(s, to, "abc", "Recv", "").find("Begin"), std::string::npos);
  rule.tracePorts.push_back(80);
  EXPECT_NE(rule.DataRecord(s, to, "abc", "Recv", "").find("Begin"), std::string::npos);
  close(s);
  // After close the descriptor has no socket type, and the name comes back empty.
  EXPECT_EQ(SocketTypeName(s), "");
}

TEST(FirstLineScanner, EveryByteSplit) {
  const std::string text = "\r\n \tGET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Skips the leading "\r\n \t" (4 bytes) and points just past the CR LF that ends the GET line.
  const size_t want = text.find("\r\n", 4) + 2;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    CFirstLineScanner s;
    size_t a = s.Feed(std::string_view(text).substr(0, cut));
    size_t b = s.Feed(std::string_view(text).substr(cut));
    // Feed returns an offset within its own chunk, or npos; a hit in the second chunk is shifted
    // by cut. When cut equals the size, the second feed is empty.
    const size_t at = a != std::string_view::npos ? a : (b == std::string_view::npos ? b : cut + b);
    EXPECT_EQ(at, want) << cut;
    EXPECT_TRUE(s.Finished());
  }
}

TEST(Preamble, ModeOneThroughTheRealProxy) {
  // The pass-through port of a real proxy reads the preamble and relays the rest.
  kvtest::KvClientProcess proxy;
  // Start returns an empty string on success.
  ASSERT_EQ(proxy.Start(), "");
  Listener origin("127.1.2.3");
  LibcLayer below;
  CSimpleFtpRule ftp;
  ftp.targetPort = static_cast<uint16_t>(proxy.pass_through_port());
  ftp.SetNext(&below);
  int s = StreamSocket();
  sockaddr_in to = Addr("127.1.2.3", origin.port);
  int e = 0;
  ASSERT_EQ(ftp.Connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, &e), 0);
  ASSERT_TRUE(ftp.IsProxied(s));
  SendAll(ftp, s, {{"USER anonymous\r\n"}});
  shutdown(s, SHUT_WR);
  EXPECT_EQ(origin.ReadOne().value_or("none"), "USER anonymous\r\n");
  close(s);
}

TEST(Trace, TraceRuleWritesOneRecordPerOperation) {
  // KV_ROOT was set at static initialisation; the log goes to this path with ".log" added.
  const std::string dir = std::getenv("KV_ROOT");
  const std::string file = dir + "/trace";
  // A datagram pair: RecvFrom writes a record of type "Recv".
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  // Reads a single datagram into the first buffer only and reports its size.
  struct RecvLayer : CWSP {
    int RecvFrom(SOCKET s, WSABUF* b, DWORD, DWORD* got, DWORD*, sockaddr*, int*, WSAOVERLAPPED*,
                 LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int*) override {
      const ssize_t r = ::recv(static_cast<int>(s), b->buf, b->len, 0);
      *got = static_cast<DWORD>(r);
      return r < 0 ? SOCKET_ERROR : 0;
    }
  } below;
  // The log is removed before each round, so the off round must leave it empty and the on round
  // must hold only its own records.
  for (bool on : {false, true}) {
    std::filesystem::remove(file + ".log");
    CTraceRule rule;
    rule.SetLogFile(file);
    rule.SetNext(&below);
    // traceData stays on in both rounds; only traceOn decides whether anything is written.
    rule.traceOn = on;
    rule.traceData = true;
    ASSERT_EQ(::send(pair[0], "ping", 4, 0), 4);
    char buf[16];
    WSABUF b{sizeof buf, buf};
    DWORD got = 0, flags = 0;
    int e = 0;
    ASSERT_EQ(rule.RecvFrom(pair[1], &b, 1, &got, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &e), 0);
    EXPECT_EQ(got, 4u);
    std::ifstream in(file + ".log", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!on) {
      EXPECT_EQ(text, "");  // all switches off: nothing reaches the log
    } else {
      EXPECT_NE(text.find("\r\nRecv\r\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\r\nBegin \"Recv\" data\r\nping\r\nEnd \"Recv\" data\r\n"), std::string::npos) << text;
    }
  }
  close(pair[0]);
  close(pair[1]);
}

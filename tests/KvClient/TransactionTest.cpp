/*
 * Drives Transaction through its state machine, using in-memory pseudo sockets for browser and
 * server, feeding each message's bytes into its receive slice and calling UpdateState after every
 * piece. Table-driven cases check where a response or request ends under its body-length rules.
 * They run across every split and a set of random chunkings, so the outcome cannot depend on how
 * the bytes arrive. Further tables cover when a transaction may finish or keep waiting, how
 * cleanup hands connections to pools, hands-off removal of validators, dependent range requests,
 * and ordered erasing in the transaction container. Tests that read the log reset its settings
 * afterwards.
 */
#include "transaction/Transaction.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/HttpHeader.h"
#include "tests/KvClient/PendingSlice.h"
#include "sockets/SocketPseudo.h"
#include "system/Log.h"
#include "tests/KvClient/PeerScript.h"
#include "tests/KvClient/SplitFeed.h"
#include "tests/support/TestSupport.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/SliceZero.h"

namespace {

// Marks a response that does not end before the close. It is also the starting ended_at, so a
// kNever case passes only if kStateComplete was never reached while the connection was open.
constexpr size_t kNever = SIZE_MAX;

const std::string kGet = "GET http://example.test/page.html HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string kHead = "HEAD http://example.test/page.html HTTP/1.1\r\nHost: example.test\r\n\r\n";

// A transaction whose request has arrived, with a server connection that stands for
// the server: the response is fed into its receive slice as a reader would.
struct Exchange {
  // The browser-side pseudo socket goes to the transaction's constructor; server is a raw pointer
  // handed both to the transaction and to the response message below.
  std::unique_ptr<Transaction> t = std::make_unique<Transaction>(new SocketPseudo);
  SocketPseudo* server = new SocketPseudo;

  // The route is set before the request is parsed. The response message is reached only after the
  // server socket has been attached.
  explicit Exchange(const std::string& request = kGet, int route = kRouteOrigin) {
    t->route = route;
    Feed(kDirectionRequest, request);
    t->AttachServerSocket(server);
    // The test stands for the pool: the message frees the connection.
    t->resp()->AttachSocket(server, true);
  }
  // Appends the bytes to that direction's receive slice as a socket reader would, then lets
  // UpdateState parse them; hzip is passed through so a compressed header frame can be read.
  void Feed(int direction, std::string_view bytes, int hzip = 0) {
    t->msg(direction)->Receive()->AppendReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
    t->UpdateState(direction, hzip);
  }
  // The socket state changes first, so UpdateState sees the close and can settle a message that
  // was waiting for it.
  void Close(int direction, int socket_state) {
    t->msg(direction)->socket()->changeState(socket_state);
    t->UpdateState(direction);
  }
  int state(int direction) const { return t->msg(direction)->state; }
};

// One response scenario. States are raw numbers as the machine reports them; in and out are the
// accelerator's sizes, or -1 when they are not read.
struct ResponseCase {
  const char* name;
  std::string request;
  int route;
  std::string response;
  // The byte count at which the response ends (kNever: not before the close).
  size_t ends_at;
  int state_open;   // after all bytes, connection still open
  int close_state;  // socket state given at the close (0: no close)
  int state_final;
  int status;
  int64_t in;
  int64_t out;
  // Expected closeDownSocket. In this table only the malformed chunk and the wrapping chunk size
  // set it; both stop the response at once.
  bool close_down;
};

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// A chunked head with a PS-Sizes field. The in= and out= values on the final chunk are read only
// on route 2, and per the table a zero out leaves both sizes at -1.
const std::string kAccelHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nPS-Sizes: 2r0\r\n\r\n";

std::string S(const std::string& a, const std::string& b) { return a + b; }

// ends_at counts bytes from the start of the response. In the first row the header is 15+2 + 17+2
// + 2 = 38 bytes, and 5 body bytes bring it to 43. With Content-Length 2 it ends at 40, and the
// three bytes after that do not change the state.
const ResponseCase kResponses[] = {
    {"content-length", kGet, 1, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 43, 3, 0, 3, 200, -1, -1,
     false},
    {"content-length with extra bytes", kGet, 1, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 40, 3, 0, 3,
     200, -1, -1, false},
    {"content-length zero", kGet, 1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38, 3, 0, 3, 200, -1, -1,
     false},
    {"content-length cut by the close", kGet, 1, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", kNever, 2, 3, 5,
     200, -1, -1, false},
    {"close-delimited", kGet, 1, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsome text", kNever, 2, 3, 3, 200,
     -1, -1, false},
    {"close-delimited on a failed connection", kGet, 1, "HTTP/1.0 200 OK\r\n\r\nsome text", kNever, 2, 4, 5, 200, -1,
     -1, false},
    {"unusable length: gzip transfer coding", kGet, 1,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef", kNever, 2, 3, 3, 200, -1, -1,
     false},
    {"answer to HEAD", kHead, 1, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 40, 3, 0, 3, 200, -1, -1, false},
    {"204", kGet, 1, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 47, 3, 0, 3, 204, -1, -1, false},
    {"304", kGet, 1, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 49, 3, 0, 3, 304, -1, -1, false},
    {"100 Continue before the answer", kGet, 1,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 65, 3, 0, 3, 200, -1, -1,
     false},
    {"101 ends at its header", kGet, 1, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nbytes", 48, 3, 0, 3,
     101, -1, -1, false},
    {"chunked", kGet, 1, S(kChunkedHead, "5\r\nhello\r\n0\r\n\r\n"), 62, 3, 0, 3, 200, -1, -1, false},
    {"chunked with trailer fields", kGet, 1, S(kChunkedHead, "2\r\nok\r\n0\r\nX-Check: 1\r\n\r\n"), 71, 3, 0, 3, 200,
     -1, -1, false},
    {"chunked with extensions", kGet, 1, S(kChunkedHead, "2;a=b\r\nok\r\n0;c\r\n\r\n"), 65, 3, 0, 3, 200, -1, -1,
     false},
    {"chunked cut by the close", kGet, 1, S(kChunkedHead, "5\r\nhel"), kNever, 2, 3, 5, 200, -1, -1, false},
    {"chunked malformed ends at once", kGet, 1, S(kChunkedHead, "5\r\nhelloXX0\r\n\r\n"), 56, 5, 3, 5, 200, -1, -1,
     true},
    {"chunk size that would wrap", kGet, 1, S(kChunkedHead, "FFFFFFFFFFFF\r\n0123"), 55, 5, 0, 5, 200, -1, -1,
     true},
    {"accelerator sizes on route 2", kGet, 2, S(kAccelHead, "2\r\nok\r\n0; in=40; out=90\r\n\r\n"), 89, 3, 0, 3, 200,
     40, 90, false},
    {"accelerator out of zero", kGet, 2, S(kAccelHead, "2\r\nok\r\n0; in=40; out=0\r\n\r\n"), 88, 3, 0, 3, 200, -1,
     -1, false},
    {"PS-Sizes from an origin server is not read", kGet, 1, S(kAccelHead, "2\r\nok\r\n0; in=40; out=90\r\n\r\n"), 89,
     3, 0, 3, 200, -1, -1, false},
    {"closed before the header", kGet, 1, "HTTP/1.1 200 OK\r\nContent-Le", kNever, 0, 3, 4, 0, -1, -1, false},
};

// What one run of a response case produced. ended_at stays kNever if the state never reached
// kStateComplete while bytes were arriving.
struct Observed {
  int state_open = -1;
  int state_final = -1;
  size_t ended_at = kNever;
  int status = 0;
  int64_t in = -1;
  int64_t out = -1;
  bool close_down = false;
};

// Feeds the response piece by piece. ended_at records the running byte count after the first piece
// that brought the state to kStateComplete or beyond. The state is read again after the optional
// close, and then the status, slice sizes and closeDownSocket.
Observed RunResponse(const ResponseCase& c, const std::vector<size_t>& sizes) {
  Observed o;
  Exchange x(c.request, c.route);
  size_t pos = 0;
  for (size_t n : sizes) {
    x.Feed(kDirectionResponse, std::string_view(c.response).substr(pos, n));
    pos += n;
    if (o.ended_at == kNever && x.state(kDirectionResponse) >= Msg::kStateComplete) o.ended_at = pos;
  }
  o.state_open = x.state(kDirectionResponse);
  // A close_state of zero leaves the connection open, so state_final equals state_open.
  if (c.close_state) x.Close(kDirectionResponse, c.close_state);
  o.state_final = x.state(kDirectionResponse);
  // With no parsed header RespHeader is null, and status stays 0, as the last row expects.
  if (HttpHeaderResp* h = x.t->RespHeader()) o.status = h->Status();
  o.in = x.t->resp()->Receive()->InSize();
  o.out = x.t->resp()->Receive()->OutSize();
  o.close_down = x.t->closeDownSocket;
  return o;
}

TEST(Transaction, ResponseEndsByTheBodyLengthRulesHoweverTheBytesArrive) {
  for (const auto& c : kResponses) {
    SCOPED_TRACE(c.name);
    // The whole response, every two-piece split, byte by byte (each response here is under 600
    // bytes) and six random chunkings; each must give the same table values.
    for (const auto& sizes : splitfeed::Chunkings(c.response.size(), true, 6)) {
      Observed o = RunResponse(c, sizes);
      // The end is seen at the first piece boundary at or past the byte that ends it.
      size_t boundary = kNever, pos = 0;
      // For example, ends_at 43 with pieces {40, 5}: nothing has ended after 40 bytes, and after
      // 45 it has, so the expected ended_at is 45, not 43.
      for (size_t n : sizes) {
        pos += n;
        if (c.ends_at != kNever && pos >= c.ends_at) {
          boundary = pos;
          break;
        }
      }
      // Names the failing chunking by its piece count and first size, since the full list can be
      // long.
      std::string where = std::to_string(sizes.size()) + " pieces, first " + std::to_string(sizes[0]);
      ASSERT_EQ(o.ended_at, boundary) << where;
      ASSERT_EQ(o.state_open, c.state_open) << where;
      ASSERT_EQ(o.state_final, c.state_final) << where;
      ASSERT_EQ(o.status, c.status) << where;
      ASSERT_EQ(o.in, c.in) << where;
      ASSERT_EQ(o.out, c.out) << where;
      ASSERT_EQ(o.close_down, c.close_down) << where;
    }
  }
}

// A response whose header comes in a compressed frame (coded by the independent peer
// tools/kv_frames.py) is read only from the accelerator server; from an origin server
// the same bytes are no header at all.
TEST(Transaction, HeaderFramesOnlyFromTheAcceleratorServer) {
  // Skipped when the Python peer that codes the frame is missing.
  if (!peer::HavePython()) GTEST_SKIP() << "needs /usr/bin/python3";
  kvtest::TempDir dir("txnframes");
  peer::WriteFile(dir.path() / "h0", kAccelHead);
  ASSERT_EQ(peer::RunFrames({"frames-encode", (dir.path() / "frames.bin").string(), (dir.path() / "h0").string()}),
            0);
  const std::string frame = peer::ReadFile(dir.path() / "frames.bin");
  // Checks that the peer produced a frame with its "z;" prefix before the frame is used.
  ASSERT_EQ(frame.rfind("z;", 0), 0u);
  // The final chunk carries in=5 and out=9; only the case that reads the frame expects InSize 5.
  const std::string body = "2\r\nok\r\n0; in=5; out=9\r\n\r\n";
  const std::string bytes = frame + body;
  struct Case {
    const char* name;
    int route;
    int hzip;
    int state;
    int status;
    int64_t in;
  } const cases[] = {
      {"accelerator, frames on", kRouteAccelerator, 1, 3, 200, 5},
      {"origin server, frames on", kRouteOrigin, 1, 2, 0, -1},
      {"accelerator, frames off", kRouteAccelerator, 0, 2, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every split plus four random chunkings, run for each case.
    for (const auto& sizes : splitfeed::Chunkings(bytes.size(), true, 4)) {
      Exchange x(kGet, c.route);
      size_t pos = 0;
      for (size_t n : sizes) {
        x.Feed(kDirectionResponse, std::string_view(bytes).substr(pos, n), c.hzip);
        pos += n;
      }
      ASSERT_EQ(x.state(kDirectionResponse), c.state);
      // A header object exists even when the frame is not read; its status is then 0.
      HttpHeaderResp* h = x.t->RespHeader();
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(h->Status(), c.status);
      ASSERT_EQ(x.t->resp()->Receive()->InSize(), c.in);
      // Only when the frame was read does the parsed header span exactly the frame's bytes.
      if (c.state == 3) {
        ASSERT_EQ(h->HeaderLength(), frame.size());
      }
    }
  }
}

// With every level on, the state machine and the chunk walk write their lines.
TEST(Transaction, LogsItsStepsWhenTheLogIsOn) {
  // The log goes under a temporary root, and every level is on so each step writes its line.
  kvtest::KvRootScope root;
  Log& log = Log::Get();
  LogSettings on;
  on.enabled = true;
  on.levels.fill(true);
  log.Configure(on);
  ASSERT_TRUE(log.Open());
  {
    // ok completes on the accelerator route with 5 bytes after its end, which gives the EXTRA DATA
    // line; the ratio 0.56 is 5/9 rounded.
    Exchange ok(kGet, kRouteAccelerator);
    ok.Feed(kDirectionResponse, S(kAccelHead, "2\r\nok\r\n0; in=5; out=9\r\n\r\nEXTRA"));
    Exchange bad;
    // bad's chunk-size line is split across two feeds. The first feed ends mid-line and gives the
    // cut-chunk line; the completed line "1Z" is then rejected as a bad chunk header.
    bad.Feed(kDirectionResponse, S(kChunkedHead, "5\r\nhello\r\n1"));
    bad.Feed(kDirectionResponse, "Z\r\n");
    // The browser took the answer.
    ok.t->resp()->Receive()->Current().Clear();
    // Emptying the slice and clearing header_pending leaves nothing waiting for the browser, so
    // mayFinish logs its OK line before cleanup.
    ok.t->resp()->header_pending = false;
    ok.t->mayFinish();
    ok.t->cleanup();
  }
  // Both exchanges were destroyed at the closing brace above, before the log is closed and read
  // back.
  log.Close();
  log.Configure(LogSettings{});
  std::ifstream in(Log::FilePath());
  std::stringstream text;
  text << in.rdbuf();
  // Each fragment only has to occur somewhere in the file; their order is not checked.
  for (const char* line : {"UpdateState(2)", "state: 2 --> 3", "Compression: dummy=0 in=5 out=9  ratio=0.56",
                           "is$ue: EXTRA DATA 5 bytes", "cut chunk header", "bad chunk header", "knowledge=-1",
                           "mayFinish() OK: resp().state=3", "cleanup(): reqsock=", "TestBodyLength(2 ..)",
                           "state: 2 ---> 5 on a bad chunk", "chunk with nlength=2"}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line;
  }
}

// Request-side table: the state after all bytes, then after an optional close. Per the table, a
// chunked POST with its zero chunk complete still stays at 2 until the close.
TEST(Transaction, RequestStatesFollowTheirBodyLength) {
  struct Case {
    const char* name;
    std::string request;
    int state_open;
    int close_state;
    int state_final;
  } const cases[] = {
      {"GET", kGet, 3, 0, 3},
      {"POST with a length", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 3, 0, 3},
      {"POST cut short", "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\nabc", 2, 3, 4},
      {"chunked POST waits for the close", "POST /f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       2, 3, 4},
      {"header never ends", "GET / HTTP/1.1\r\nHost: h\r\n", 1, 3, 4},
      {"browser connection fails", "GET / HT", 1, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // UpdateState runs after each piece here too, with no server attached.
    for (const auto& sizes : splitfeed::Chunkings(c.request.size(), true, 4)) {
      Transaction t(new SocketPseudo);
      size_t pos = 0;
      for (size_t n : sizes) {
        t.req()->Receive()->AppendReceived(c.request.data() + pos, static_cast<uint32_t>(n));
        pos += n;
        t.UpdateState(kDirectionRequest);
      }
      ASSERT_EQ(t.req()->state, c.state_open);
      if (c.close_state) {
        t.req()->socket()->changeState(c.close_state);
        t.UpdateState(kDirectionRequest);
      }
      ASSERT_EQ(t.req()->state, c.state_final);
    }
  }
}

TEST(Transaction, HeaderOfAMessageCarriesItsId) {
  Exchange x;
  x.Feed(kDirectionResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A header reports its message's id; transaction ids begin with "Tr" and message ids with "Ms".
  EXPECT_EQ(x.t->req()->header->Id(), x.t->req()->id());
  EXPECT_EQ(x.t->resp()->header->Id(), x.t->resp()->id());
  EXPECT_EQ(x.t->id().rfind("Tr", 0), 0u);
  EXPECT_EQ(x.t->req()->id().rfind("Ms", 0), 0u);
}

TEST(Transaction, ActiveAndPendingFollowStateAndSlices) {
  Transaction t(new SocketPseudo);
  EXPECT_FALSE(t.IsActive(kDirectionRequest));
  EXPECT_FALSE(t.IsActive(kDirectionResponse));
  // StageSlot for the response is null on a fresh transaction.
  EXPECT_EQ(t.StageSlot(kDirectionResponse, 0), nullptr);
  t.req()->Receive()->AppendReceived(kGet.data(), static_cast<uint32_t>(kGet.size()));
  t.UpdateState(kDirectionRequest);
  EXPECT_TRUE(t.IsActive(kDirectionRequest));
  // The header is still to be sent.
  EXPECT_TRUE(t.HasPendingData(kDirectionRequest));
  // Once the header is no longer pending, data counts as pending only while the receive slice
  // holds bytes; one more byte makes it true again.
  t.req()->header_pending = false;
  EXPECT_FALSE(t.HasPendingData(kDirectionRequest));
  t.req()->Receive()->AppendReceived("x", 1);
  EXPECT_TRUE(t.HasPendingData(kDirectionRequest));
  // Slot 21 gives null, while slot 0 is the receive slice itself.
  EXPECT_EQ(t.StageSlot(kDirectionRequest, 21), nullptr);
  EXPECT_EQ(*t.StageSlot(kDirectionRequest, 0), static_cast<DesignSlice*>(t.req()->Receive()));
}

// Each row sets states directly instead of parsing, and a socket state of 2 is left unchanged. Per
// the rows, with the server closed, 100 waiting bytes may finish after 1000 ms of browser
// idleness, but 30000 bytes need 120000 ms.
TEST(Transaction, MayFinishTable) {
  struct Case {
    const char* name;
    int req_state;
    bool has_resp;
    int resp_state;
    int browser_socket;  // socket state of the browser side
    int server_socket;
    uint64_t waiting;    // bytes waiting for the browser
    uint64_t idle_ms;    // since the browser side last moved
    bool want;
  } const cases[] = {
      {"complete response, nothing pending", 3, true, 3, 2, 2, 0, 0, true},
      {"unconfirmed response, nothing pending", 3, true, 5, 2, 3, 0, 0, true},
      {"complete response still sending", 3, true, 3, 2, 2, 100, 0, false},
      {"failed request", 4, false, 0, 2, 0, 0, 0, true},
      {"failed response", 3, true, 4, 2, 3, 0, 0, true},
      {"browser closed", 2, true, 2, 3, 2, 0, 0, true},
      {"no response yet", 3, false, 0, 2, 0, 0, 0, false},
      {"server still open", 3, true, 2, 2, 2, 100, 5000, false},
      {"server closed, browser busy", 3, true, 2, 2, 3, 100, 500, false},
      {"server closed, browser idle, little waiting", 3, true, 2, 2, 3, 100, 1000, true},
      {"server closed, browser idle, much waiting", 3, true, 2, 2, 3, 30000, 5000, false},
      {"server closed, browser idle for two minutes", 3, true, 2, 2, 3, 30000, 120000, true},
      {"server closed, nothing pending", 3, true, 2, 2, 3, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* browser = new SocketPseudo;
    Transaction t(browser);
    t.req()->state = c.req_state;
    t.req()->header_pending = false;
    SocketPseudo server;
    if (c.has_resp) {
      t.AttachServerSocket(&server);
      t.resp()->state = c.resp_state;
      t.resp()->header_pending = false;
      if (c.waiting) {
        // A PendingSlice at stage 5 makes its byte count wait for the browser.
        ASSERT_TRUE(t.resp()->SetStage(5, std::make_unique<PendingSlice>(c.waiting)));
      }
      if (c.server_socket != 2) server.changeState(c.server_socket);
    }
    if (c.browser_socket != 2) browser->changeState(c.browser_socket);
    // now is the browser socket's last state time plus idle_ms, so the idle time is exact.
    uint64_t now = browser->stateTime() + c.idle_ms;
    EXPECT_EQ(t.mayFinish(now), c.want);
    t.cleanup();
  }
}

// An answer converting off the engine thread has nothing for the browser yet, however
// long it takes: the transaction waits for it while the browser stays connected.
TEST(Transaction, AConversionUnderWayKeepsTheTransactionWhileTheBrowserStays) {
  struct Case {
    const char* name;
    bool converting;
    int browser_socket;
    bool want;
  } const cases[] = {
      {"converting, browser connected", true, 2, false},
      {"converting, browser gone", true, 3, true},
      {"not converting, browser connected", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* browser = new SocketPseudo;
    Transaction t(browser);
    t.req()->state = Msg::kStateComplete;
    t.req()->header_pending = false;
    SocketPseudo server;
    t.AttachServerSocket(&server);
    t.resp()->state = Msg::kStateBody;
    t.resp()->header_pending = false;
    ASSERT_TRUE(t.resp()->SetStage(5, std::make_unique<PendingSlice>(100)));
    // The server is closed and 100 bytes are waiting; without a conversion, the row expects
    // mayFinish to allow finishing at this time.
    server.changeState(3);
    t.converting = c.converting;
    if (c.browser_socket != 2) browser->changeState(c.browser_socket);
    // now is exactly kBrowserGiveUpMs past the browser's last state change.
    EXPECT_EQ(t.mayFinish(browser->stateTime() + Transaction::kBrowserGiveUpMs), c.want);
    t.cleanup();
  }
}

TEST(Transaction, FirstPassEndsOnceTheFiltersSawTheHeader) {
  Exchange x;
  EXPECT_TRUE(x.t->resp()->first_pass);
  // No header yet: the next pass is still the first over it.
  x.t->FiltersRan(kDirectionResponse);
  EXPECT_TRUE(x.t->resp()->first_pass);
  x.Feed(kDirectionResponse, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
  // With a header present, one filter pass ends the first pass.
  x.t->FiltersRan(kDirectionResponse);
  EXPECT_FALSE(x.t->resp()->first_pass);
  // The request's header was complete from the start.
  x.t->FiltersRan(kDirectionRequest);
  EXPECT_FALSE(x.t->req()->first_pass);
}

// The rows fix KeepWaiting's limits. With nothing pending, a would-block waits under 1000 ms; with
// more than 20480 bytes pending, it waits under 120000 ms. A main stream asked with flag 1 waits
// under 180000 ms, while flag 1 on a plain transaction gives no longer wait.
TEST(Transaction, KeepWaitingTable) {
  struct Case {
    const char* name;
    int stream_kind;
    int flag;
    uint64_t waited;
    uint64_t pending;
    bool want;
  } const cases[] = {
      {"fresh would-block", 0, 0, 999, 0, true},
      {"a second of would-block", 0, 0, 1000, 0, false},
      {"much pending", 0, 0, 119999, 20481, true},
      {"much pending for two minutes", 0, 0, 120000, 20481, false},
      {"little pending", 0, 0, 5000, 20480, false},
      {"main stream asked as main", 1, 1, 179999, 0, true},
      {"main stream past three minutes", 1, 1, 180000, 0, false},
      {"plain transaction asked as main", 0, 1, 5000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t;
    t.streamKind = c.stream_kind;
    EXPECT_EQ(t.KeepWaiting(c.flag, c.waited, c.pending), c.want);
  }
}

// Records what a pool was handed.
class RecordingPool : public DesignSocketPool {
 public:
  // Records each release and deletes the socket, so whatever the transaction hands over ends here.
  void Release(SocketPipeline* s, bool hard) override {
    released.push_back({s, hard});
    delete s;
  }
  std::vector<std::pair<SocketPipeline*, bool>> released;
};

TEST(Transaction, CleanupKeepsTheServerConnectionOnlyAfterACompleteResponse) {
  struct Case {
    const char* name;
    int resp_state;
    bool close_down;
    int server_state;
    bool want_hard;
  } const cases[] = {
      {"complete, keep-alive", 3, false, 2, false},
      {"complete, close asked", 3, true, 2, true},
      {"unconfirmed", 5, false, 2, true},
      {"complete, server closed", 3, false, 3, true},
      {"in progress", 2, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPool browsers, servers;
    auto* b = new SocketPseudo;
    auto* s = new SocketPseudo;
    Transaction t(b);
    t.AttachServerSocket(s);
    t.resp()->state = c.resp_state;
    t.closeDownSocket = c.close_down;
    if (c.server_state != 2) s->changeState(c.server_state);
    // The browser connection is always released hard. In these rows the server connection is
    // released softly only with state 3, closeDownSocket unset and the server socket unchanged.
    t.cleanup(&browsers, &servers);
    ASSERT_EQ(browsers.released.size(), 1u);
    EXPECT_EQ(browsers.released[0].first, b);
    EXPECT_TRUE(browsers.released[0].second);
    ASSERT_EQ(servers.released.size(), 1u);
    EXPECT_EQ(servers.released[0].first, s);
    EXPECT_EQ(servers.released[0].second, c.want_hard);
    // Cleanup also drops both messages.
    EXPECT_EQ(t.req(), nullptr);
    EXPECT_EQ(t.resp(), nullptr);
    // A second clean-up hands nothing twice.
    t.cleanup(&browsers, &servers);
    EXPECT_EQ(servers.released.size(), 1u);
  }
}

TEST(Transaction, ServerConnectionStaysThePoolsWithoutCleanup) {
  SocketPseudo server;  // the pool's
  {
    // Destroyed at the closing brace without cleanup.
    Transaction t(new SocketPseudo);
    t.AttachServerSocket(&server);
  }
  // Destroying the transaction did not free the pool's connection.
  EXPECT_EQ(server.state(), SocketPipeline::kConnected);
}

TEST(Transaction, HandsOffDropsTheValidators) {
  // The entry goes into the shared Log's hands-off list and is not removed afterwards.
  Log::Get().HandsOff().Add("http://handsoff.test/page/", 7);
  struct Case {
    const char* name;
    std::string request;
    uint32_t want;
  } const cases[] = {
      {"by URL", "GET http://handsoff.test/page HTTP/1.1\r\nIf-Modified-Since: x\r\nIf-None-Match: y\r\n\r\n", 7},
      {"by Referer",
       "GET http://other.test/a.gif HTTP/1.1\r\nReferer: http://handsoff.test/page/\r\nIf-None-Match: y\r\n\r\n", 7},
      {"not listed", "GET http://other.test/ HTTP/1.1\r\nIf-None-Match: y\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t(new SocketPseudo);
    t.req()->Receive()->AppendReceived(c.request.data(), static_cast<uint32_t>(c.request.size()));
    t.UpdateState(kDirectionRequest);
    // The listed URL ends in '/' while the request's does not, and a Referer naming the listed
    // page also matches.
    t.CheckHandsOff();
    EXPECT_EQ(t.handsOff, c.want);
    // If-None-Match stays only on requests that are not listed, and If-Modified-Since must be gone
    // whenever handsOff is set.
    EXPECT_EQ(t.ReqHeader()->HasField("If-None-Match"), c.want == 0);
    EXPECT_FALSE(c.want != 0 && t.ReqHeader()->HasField("If-Modified-Since"));
  }
}

TEST(Transaction, DescribeNamesHostAndUrl) {
  Transaction t(new SocketPseudo);
  // Before any request is parsed, the URL part is the literal "(null)".
  EXPECT_EQ(std::string(t.Describe()), "(" + t.id() + ") (null)");
  t.req()->Receive()->AppendReceived(kGet.data(), static_cast<uint32_t>(kGet.size()));
  t.UpdateState(kDirectionRequest);
  EXPECT_EQ(std::string(t.Describe()), "(" + t.id() + ") 'example.test' http://example.test/page.html");
}

TEST(Transaction, DependentAsksForItsRangeOnAPlaceholderConnection) {
  Transaction main(new SocketPseudo);
  const std::string req = "GET http://dl.test/big.zip HTTP/1.1\r\nHost: dl.test\r\nRange: bytes=0-393215\r\n\r\n";
  main.req()->Receive()->AppendReceived(req.data(), static_cast<uint32_t>(req.size()));
  main.UpdateState(kDirectionRequest);
  main.streamKind = Transaction::kStreamMain;
  main.streamGroup = 42;
  main.route = kRouteAccelerator;
  main.closeDownSocket = true;
  main.weight = 3.0;
  // Asks for bytes 393216 to 524288, starting just past the main's range of 0 to 393215.
  auto dep = Transaction::MakeDependent(main, 393216, 524288);
  EXPECT_EQ(dep->streamKind, Transaction::kStreamDependent);
  EXPECT_EQ(dep->streamGroup, 42u);
  EXPECT_EQ(dep->route, kRouteAccelerator);
  // The dependent copies group, route and weight, but not closeDownSocket, which the main has set.
  EXPECT_FALSE(dep->closeDownSocket);
  EXPECT_EQ(dep->weight, 3.0);
  uint32_t from = 0, to = 0;
  ASSERT_TRUE(dep->ReqHeader()->GetRange(from, to));
  EXPECT_EQ(from, 393216u);
  EXPECT_EQ(to, 524288u);
  EXPECT_EQ(dep->ReqHeader()->Url(), "http://dl.test/big.zip");
  // Its own header: the main's keeps its range.
  ASSERT_TRUE(main.ReqHeader()->GetRange(from, to));
  EXPECT_EQ(to, 393215u);
  EXPECT_TRUE(dep->IsActive(kDirectionRequest));
  EXPECT_TRUE(dep->HasPendingData(kDirectionRequest));
  // Its request socket is a placeholder that accepts sends: 3 bytes in, 3 reported.
  ASSERT_NE(dep->req()->socket(), nullptr);
  EXPECT_EQ(dep->req()->socket()->Send("abc", 3), 3);
  EXPECT_NE(dep->id(), main.id());
}

TEST(ContainerTransactions, KeepsArrivalOrderAndErasesInPlace) {
  ContainerTransactions list;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(list.Push(std::make_unique<Transaction>(new SocketPseudo)).id());
  EXPECT_EQ(list.Size(), 4u);
  // Erase the second and the last while walking.
  int index = 0;
  // Erase returns the following position, so the loop moves on in both branches, and index counts
  // original positions 0 to 3; removing 1 and 3 leaves 0 and 2 in order.
  for (auto p = list.Begin(); !list.AtEnd(p); ++index) {
    p = (index == 1 || index == 3) ? list.Erase(p) : list.Next(p);
  }
  std::vector<std::string> left;
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) left.push_back(list.At(p).id());
  EXPECT_EQ(left, (std::vector<std::string>{ids[0], ids[2]}));
}

}  // namespace

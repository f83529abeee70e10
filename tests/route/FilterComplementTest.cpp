/*
 * Runs FilterComplement over a request and its response, then checks the status line, the fields
 * present and absent, and the transaction's close decision. A ConvertedBody placed at
 * kConverterStage makes a response look as if the converter handled it. PS-Sizes is always removed
 * on such a first pass, and its content sets the framing and Cache-Control. Connection and
 * Proxy-Connection are always forced to close, and Keep-Alive is removed.
 */
#include "filters/FilterComplement.h"

#include <gtest/gtest.h>

#include <vector>

#include "RouteTestSupport.h"

namespace {

// What the response converter leaves in its stage.
class ConvertedBody : public DesignSlice {
 public:
  ByteBuffer* Data() override { return &buffer_; }
  bool HasPending() override { return false; }

 private:
  ByteBuffer buffer_{16};
};

}  // namespace

TEST(FilterComplement, FitsResponsesForTheBrowser) {
  struct Case {
    const char* name;
    const char* request;
    std::string response;
    const char* status_line;
    std::vector<std::pair<const char*, const char*>> present;
    std::vector<const char*> absent;
    bool close;
    // By default a converter ran and the route is the accelerator; the last two fields let cases
    // change either.
    bool converter = true;
    int route = kRouteAccelerator;
  };
  const char* get11 = "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n";
  const char* get10 = "GET http://h.test/ HTTP/1.0\r\nHost: h.test\r\n\r\n";
  // From the table: PS-Sizes "2r0..l1234#" with chunking yields Content-Length 1234 and no
  // Transfer-Encoding. "2r0" without an l part removes the chunking and gives no length. Forms
  // starting "2i" or "2b" give no length. "1r0" keeps the chunking. Flag d strips "private" from
  // Cache-Control, matching "Private" too, and drops the field when nothing else remains, but not
  // on the origin route. An HTTP/1.0 browser gets an HTTP/1.0 status line, while an HTTP/1.0
  // server or a server close sets closeDownSocket.
  const std::vector<Case> cases = {
      {"plain keep-alive answer", get11, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {{"Connection", "close"}, {"Proxy-Connection", "close"}, {"Content-Length", "5"}},
       {"Keep-Alive"}, false},
      {"server closes", get11, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       {{"Connection", "close"}}, {}, true},
      {"HTTP/1.0 server", get11, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "HTTP/1.0 200 OK\r\n", {}, {}, true},
      {"HTTP/1.0 browser", get10, "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n", "HTTP/1.0 404 Not Found\r\n",
       {}, {}, false},
      {"converted units with a length", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0..l1234#\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       {{"Content-Length", "1234"}}, {"PS-Sizes", "Transfer-Encoding"}, false},
      {"converted units without a length", get11, "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {}, {"PS-Sizes", "Transfer-Encoding", "Content-Length"}, false},
      {"image: no length", get11, "HTTP/1.1 200 OK\r\nPS-Sizes: 2i0..l99#\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {}, {"PS-Sizes", "Transfer-Encoding", "Content-Length"}, false},
      {"pass-through coding: no length", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 2b0..l99#\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK\r\n", {},
       {"Content-Length"}, false},
      {"other source keeps the chunking", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 1r0\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       {{"Transfer-Encoding", "chunked"}}, {"PS-Sizes"}, false},
      {"code from the origin server is not honoured", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0d..l1234#\r\nCache-Control: private\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {{"Transfer-Encoding", "chunked"}, {"Cache-Control", "private"}},
       {"PS-Sizes", "Content-Length"}, false, true, kRouteOrigin},
      {"no converter ran: framing kept", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0..l1234#\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       {{"Transfer-Encoding", "chunked"}}, {"PS-Sizes", "Content-Length"}, false, false},
      {"flag d drops private", get11,
       "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0d\r\nCache-Control: private, max-age=60\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {{"Cache-Control", "max-age=60"}}, {}, false},
      {"flag d with private alone", get11, "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0d\r\nCache-Control: Private\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {}, {"Cache-Control"}, false},
      {"no flag d keeps private", get11, "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0\r\nCache-Control: private\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", {{"Cache-Control", "private"}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = routetest::WithRequest(c.request);
    // The route is set before the response, since the case on the origin route expects flag d to
    // be ignored.
    t->route = c.route;
    routetest::SetResponse(*t, c.response);
    ASSERT_TRUE(t->RespHeader());
    if (c.converter) {
      // Leaving this out is the "no converter ran" case, where framing and length stay as the
      // server sent them.
      ASSERT_TRUE(t->resp()->SetStage(FilterComplement::kConverterStage, std::make_unique<ConvertedBody>()));
    }
    FilterComplement f;
    f.Process(*t, nullptr, nullptr);
    const HttpHeader& h = *t->resp()->header;
    std::string text = h.Text();
    // Compares through the first CRLF inclusive.
    EXPECT_EQ(text.substr(0, text.find("\r\n") + 2), c.status_line);
    for (const auto& [name, value] : c.present) EXPECT_EQ(h.JoinField(name), value) << name;
    for (const char* name : c.absent) EXPECT_FALSE(h.HasField(name)) << name;
    EXPECT_EQ(h.JoinField("Connection"), "close");
    EXPECT_EQ(h.JoinField("Proxy-Connection"), "close");
    EXPECT_EQ(t->closeDownSocket, c.close);
  }
}

// A generated response whose header carries a major error only sets closeDownSocket. A response
// already past its first pass keeps PS-Sizes, so Complete leaves it untouched.
TEST(FilterComplement, BadHeaderOnlyClosesAndLaterPassesDoNothing) {
  auto t = routetest::WithRequest("GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n");
  auto bad = std::make_unique<HttpHeaderResp>();
  bad->SetErrorLevel(HTTP_MAJOR_ERROR);
  t->SetGeneratedResponse(std::make_unique<Msg>(std::move(bad), 0, nullptr));
  ASSERT_TRUE(t->resp()->header);
  FilterComplement::Complete(*t);
  EXPECT_TRUE(t->closeDownSocket);
  auto u = routetest::WithRequest("GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n\r\n");
  routetest::SetResponse(*u, "HTTP/1.1 200 OK\r\nPS-Sizes: 2r0\r\n\r\n");
  u->resp()->first_pass = false;
  FilterComplement::Complete(*u);
  EXPECT_TRUE(u->resp()->header->HasField("PS-Sizes"));
}

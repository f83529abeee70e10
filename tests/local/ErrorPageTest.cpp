// The page a browser gets when nothing else went out, by what went wrong.
#include "local/ErrorPage.h"

#include <gtest/gtest.h>

#include "LocalTestSupport.h"
#include "sockets/SocketPseudo.h"
#include "transaction/Transaction.h"

namespace {

// One transaction state, and the page that ErrorPage::For is expected to build from it.
struct Case {
  const char* name;
  const char* method;
  int failure;
  bool server_socket;    // a server connection was taken
  bool server_answered;  // the server's header arrived
  bool answer_started;   // bytes went to the browser
  // An empty status means For must return an empty string.
  const char* status;    // "" for no page
  // A nullptr means the body text is not checked.
  const char* says;
  bool body;
};

// Three cases expect no page: the request never got a server socket, the server's header arrived,
// or bytes had already gone to the browser. A HEAD request gets the 504 header with an empty body,
// and kNoFailure with a server socket but no header gives 502.
const Case kCases[] = {
    {"server never answers", "GET", Transaction::kTimedOut, true, false, false, "HTTP/1.1 504 Gateway Timeout",
     "did not answer in time", true},
    {"HEAD to a server that never answers", "HEAD", Transaction::kTimedOut, true, false, false,
     "HTTP/1.1 504 Gateway Timeout", nullptr, false},
    {"host does not resolve", "GET", Transaction::kUnresolved, true, false, false, "HTTP/1.1 502 Bad Gateway",
     "The host name site.test cannot be resolved", true},
    {"host name that leads to this computer", "GET", Transaction::kLoopbackRefused, true, false, false,
     "HTTP/1.1 403 Forbidden", "The host name site.test leads to this computer itself", true},
    {"server refuses", "GET", Transaction::kConnectFailed, true, false, false, "HTTP/1.1 502 Bad Gateway",
     "cannot be reached", true},
    {"server closes without an answer", "GET", Transaction::kNoFailure, true, false, false,
     "HTTP/1.1 502 Bad Gateway", "closed the connection without an answer", true},
    {"the proxy's own address", "GET", Transaction::kSelfLoop, true, false, false, "HTTP/1.1 200 OK",
     "This is the tolvenmarkgate accelerator proxy", true},
    {"request that never left", "GET", Transaction::kNoFailure, false, false, false, "", nullptr, false},
    {"the server's answer is on its way", "GET", Transaction::kTimedOut, true, true, false, "", nullptr, false},
    {"the browser already has part of the answer", "GET", Transaction::kTimedOut, true, false, true, "", nullptr,
     false},
};

}  // namespace

TEST(ErrorPage, ByWhatWentWrong) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPseudo server;  // the pool's, outliving the transaction
    auto t = localtest::WithRequest(std::string(c.method) + " http://site.test/page.html HTTP/1.1\r\n\r\n");
    // The request must parse before any state is attached to it.
    ASSERT_TRUE(t->ReqHeader());
    if (c.server_socket) t->AttachServerSocket(&server);
    if (c.server_answered) t->resp()->header = localtest::Parse(2, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    t->upstreamFailure = c.failure;
    t->answerStarted = c.answer_started;
    const std::string page = ErrorPage::For(*t);
    // Dereferencing the status reads its first character, so this test is for an empty string.
    if (*c.status == '\0') {
      EXPECT_EQ(page, "");
      continue;
    }
    // Only the status line, up to the first CRLF, is compared.
    EXPECT_EQ(page.substr(0, page.find("\r\n")), c.status);
    const size_t end = page.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The head keeps the blank line that ends it, and the body is everything after that line.
    const std::string head = page.substr(0, end + 4);
    const std::string body = page.substr(end + 4);
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos);
    if (c.says) { EXPECT_NE(body.find(c.says), std::string::npos) << body; }
    // The body must be non-empty exactly when the case expects one, so a HEAD request gets the
    // header alone.
    EXPECT_EQ(!body.empty(), c.body);
  }
}

// Make is expected to turn <, >, & and " into entities. Its Content-Length must equal the byte
// count after the blank line, which is page.size() - end - 4.
TEST(ErrorPage, OutsideTextIsEscaped) {
  const std::string page = ErrorPage::Make(502, "Bad Gateway", "The server <script>&\" cannot be reached.", false);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;&amp;&quot;"), std::string::npos);
  const size_t end = page.find("\r\n\r\n");
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - end - 4) + "\r\n"), std::string::npos);
}

/*
 * Checks that FindHeader parses HTTP request and response headers out of a ByteBuffer with the
 * same result however the bytes arrive. Each table row is first fed whole through Feed into a
 * Parse and checked against its expected finish flag, error level, port, status, kind and
 * Content-Length. splitfeed::ExpectSameOutcome then replays the same input in chunks and compares
 * the Describe strings of the results. The remaining tests rewrite a parsed request between
 * absolute and origin form, and read host and port from bracketed IPv6 addresses.
 */
#include "http/FindHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SplitFeed.h"

// Rows leave the checks they do not need at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// State of one incremental parse: buffer holds the bytes FindHeader has not taken, out receives
// the header, and fed counts every byte appended, so fed minus the buffer's size is what the parse
// consumed; direction is 1 for a request and 2 for a response in these tests.
struct Parse {
  ByteBuffer buffer;
  std::unique_ptr<HttpHeader> out;
  bool done = false;
  size_t fed = 0;
  int direction = 1;
  HeaderCodec codec;
  HeaderFrameOptions frames;
};

// Appends the chunk, then calls FindHeader only until it first reports done, so bytes arriving
// after that stay in the buffer and show up in the final state.
void Feed(Parse& p, std::string_view chunk) {
  p.buffer.Append(chunk);
  p.fed += chunk.size();
  if (!p.done) p.done = FindHeader(p.direction, p.buffer, p.out, p.frames);
}

// Puts every observable part of the result into one string, so two parses of differently split
// input compare equal only when they agree on all of it; with no header yet, only the done flag is
// shown.
std::string Describe(const Parse& p) {
  std::string s = "done=" + std::to_string(p.done);
  if (!p.out) return s;
  const HttpHeader& h = *p.out;
  // consumed is derived rather than stored: 80 bytes fed with 4 still buffered gives consumed=76.
  s += " level=" + std::to_string(h.ErrorLevel()) + " consumed=" + std::to_string(p.fed - p.buffer.Size()) +
       " length=" + std::to_string(h.HeaderLength()) + " fields=" + std::to_string(h.FieldCount()) +
       " cl=" + std::to_string(h.ContentLength()) + " text=[" + h.Text() + "]";
  // Request and response details are added only when the header has the matching dynamic type.
  if (auto* r = dynamic_cast<const HttpHeaderReq*>(&h)) {
    s += " port=" + std::to_string(r->Port()) + " kind=" + r->Kind().Describe() + " url=" + r->Url();
  }
  if (auto* r = dynamic_cast<const HttpHeaderResp*>(&h)) {
    s += " status=" + std::to_string(r->Status()) + " reason=" + r->Reason() + " ps=" + r->PsSizesCode();
  }
  return s;
}

// Builds n distinct field lines "X-F0: v", "X-F1: v" and so on; with them 199 fields parse soundly
// and 200 are flagged with level 2.
std::string Fields(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "X-F" + std::to_string(i) + ": v\r\n";
  return s;
}

struct Case {
  std::string name;
  int direction;
  std::string input;
  bool done;
  int level;
  int port = -1;           // request port, -1: not checked
  int status = -1;         // response status, -1: not checked
  std::string kind;        // request kind, "": not checked
  int64_t length = -2;     // Content-Length, -2: not checked
};

std::vector<Case> Cases() {
  // no_end contains no line break at all, so its prefixes probe the size limit of a header that
  // never ends: 20479 bytes still waits, 20480 and more are flagged.
  std::string no_end(25000, 'a');
  // 1195 characters for the host part; the row using substr(1) has 1194 and passes, while the full
  // length is flagged with level 2.
  std::string long_host(1195, 'h');
  std::string exact = "HTTP/1.1 200 OK\r\nX-Pad: ";
  // Pads the response so that the start line, the pad field and the final "\r\n\r\n" (the 4
  // subtracted) add up to exactly kMaxHeaderBytes; the later row puts one more byte in front to go
  // one past it.
  exact += std::string(HttpHeader::kMaxHeaderBytes - exact.size() - 4, 'p') + "\r\n\r\n";
  // Each row gives a name, direction, input, whether FindHeader finishes and the expected error
  // level, then optionally the port, status, kind and Content-Length.
  return {
      {"absolute GET", 1, "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\nBODY", true,
       0, 80, -1, "(PAGE not-query 0)"},
      {"port in url", 1, "GET http://h.example:8080/a.gif HTTP/1.0\r\n\r\n", true, 0, 8080, -1,
       "(MEDIA_IMG not-query 11)"},
      {"port 99999", 1, "GET http://h.example:99999/ HTTP/1.1\r\n\r\n", true, 0, 80},
      {"port 0", 1, "GET http://h.example:0/ HTTP/1.1\r\n\r\n", true, 0, 80},
      {"port from Host", 1, "GET /x.js?a=1 HTTP/1.1\r\nHost: h.example:81\r\n\r\n", true, 0, 81, -1,
       "(CODE_TEXT query 0)"},
      {"ftp", 1, "GET ftp://ftp.example/pub/file.gif HTTP/1.0\r\n\r\n", true, 0, 21, -1, "(UNKNOWN not-query 0)"},
      {"CONNECT", 1, "CONNECT secure.example:443 HTTP/1.1\r\n\r\n", true, 0, 443},
      // The Host field and the request line name one host, or the header is bad.
      {"Host agrees", 1, "GET http://H.example:8080/ HTTP/1.1\r\nHost: h.EXAMPLE:8080\r\n\r\n", true, 0, 8080},
      {"Host agrees, default port spelt", 1, "GET http://h.example:80/ HTTP/1.1\r\nHost: h.example\r\n\r\n", true, 0, 80},
      {"Host agrees, user part", 1, "GET http://u:p@h.example/ HTTP/1.1\r\nHost: h.example:80\r\n\r\n", true, 0, 80},
      {"Host agrees, IPv6", 1, "GET http://[::1]:81/ HTTP/1.1\r\nHost: [::1]:81\r\n\r\n", true, 0},
      {"Host agrees, ftp", 1, "GET ftp://f.example/ HTTP/1.0\r\nHost: f.example:21\r\n\r\n", true, 0, 21},
      {"Host agrees, CONNECT", 1, "CONNECT s.example:443 HTTP/1.1\r\nHost: s.example\r\n\r\n", true, 0, 443},
      {"Host names another host", 1, "GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n", true, 2},
      {"Host without the port", 1, "GET http://a.example:8080/ HTTP/1.1\r\nHost: a.example\r\n\r\n", true, 0, 8080},
      {"Host with a trailing dot", 1, "GET http://a.example/ HTTP/1.1\r\nHost: a.example.\r\n\r\n", true, 2},
      {"IPv6 Host names another", 1, "GET http://[::1]/ HTTP/1.1\r\nHost: [::2]\r\n\r\n", true, 2},
      {"empty Host", 1, "GET http://a.example/ HTTP/1.1\r\nHost:\r\n\r\n", true, 2},
      {"CONNECT to another host", 1, "CONNECT s.example:443 HTTP/1.1\r\nHost: t.example:443\r\n\r\n", true, 2},
      {"two Host fields", 1, "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nhost: a.example\r\n\r\n", true, 2},
      {"two Host fields, origin form", 1, "GET / HTTP/1.1\r\nHost: a.example\r\nHOST: b.example\r\n\r\n", true, 2},
      {"HTTP/0.9", 1, "GET / HTTP/0.9\r\n\r\n", true, 1},
      {"no version", 1, "GET /\r\n\r\n", true, 2},
      {"bad version", 1, "GET / HTTP/1.x\r\n\r\n", true, 2},
      {"response", 2, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 0, -1, 200, "", 5},
      {"no reason", 2, "HTTP/1.1 200\r\n\r\n", true, 1, -1, 200},
      {"blank reason", 2, "HTTP/1.1 200 \r\n\r\n", true, 1, -1, 200},
      {"response 0.9", 2, "HTTP/0.9 200 OK\r\n\r\n", true, 1, -1, 200},
      {"status letters", 2, "HTTP/1.1 2x0 OK\r\n\r\n", true, 2},
      {"bare LF", 2, "HTTP/1.0 404 Not Found\nServer: x\n\n", true, 0, -1, 404},
      {"199 fields", 1, "GET / HTTP/1.1\r\n" + Fields(199) + "\r\n", true, 0},
      {"200 fields", 1, "GET / HTTP/1.1\r\n" + Fields(200) + "\r\n", true, 2},
      {"TE identity", 2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 10\r\n\r\n", true, 0, -1,
       200, "", 10},
      {"TE chunked", 2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n", true, 0, -1,
       200, "", -1},
      {"folded field", 2, "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\r\n", true, 0},
      {"field without colon", 1, "GET / HTTP/1.1\r\nNoColon\r\n\r\n", true, 2},
      {"blank in name", 1, "GET / HTTP/1.1\r\nHost : x\r\n\r\n", true, 2},
      {"bad start line", 1, "HELLO\r\n\r\n", true, 2},
      {"NUL in header", 1, std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), true, 2},
      {"NUL before end", 1, std::string("GET / HTTP/1.1\r\nX: a\0", 21), true, 2},
      {"control byte", 1, "GET / HTTP/1.1\r\nX: a\x01", true, 2},
      {"NUL after end", 2, std::string("HTTP/1.1 200 OK\r\n\r\n\0\0", 21), true, 0, -1, 200},
      {"UTF-8 cookie", 1, "GET / HTTP/1.1\r\nCookie: n=\xc3\xa9t\xc3\xa9\r\n\r\n", true, 0},
      {"unfinished UTF-8", 1, "GET /caf\xc3\xa9 HTTP/1.1\r\n", false, -1},
      {"host part 1194", 1, "GET http://" + long_host.substr(1) + "/ HTTP/1.1\r\n\r\n", true, 0, 80},
      {"host part 1195", 1, "GET http://" + long_host + "/ HTTP/1.1\r\n\r\n", true, 2},
      {"z; without frames", 2, "z;    5;HTTP/1.1 200 OK\r\n\r\n", true, 2},
      {"20479 without end", 1, no_end.substr(0, 20479), false, -1},
      {"20480 without end", 1, no_end.substr(0, 20480), true, 2},
      {"20481 without end", 1, no_end.substr(0, 20481), true, 2},
      {"25000 without end", 2, no_end, true, 2},
      {"header of 20480 bytes", 2, exact + "body", true, 0, -1, 200},
      {"header of 20481 bytes", 2, "H" + exact, true, 2},
  };
}

}  // namespace

// For each row the whole-input parse is checked against the table before the split replays are
// compared with it.
TEST(FindHeader, CasesGiveTheSameResultHoweverSplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Parse whole;
    whole.direction = c.direction;
    Feed(whole, c.input);
    ASSERT_EQ(whole.done, c.done);
    if (c.done) {
      ASSERT_TRUE(whole.out);
      EXPECT_EQ(whole.out->ErrorLevel(), c.level);
      EXPECT_EQ(whole.out->IsRequest(), c.direction == 1);
      // A header below the major error level must consume exactly its own length and leave any
      // body, such as "BODY" in the first row, in the buffer; a flagged header takes nothing and
      // has empty text.
      if (c.level < HTTP_MAJOR_ERROR) {
        EXPECT_EQ(whole.fed - whole.buffer.Size(), whole.out->HeaderLength());
        EXPECT_GT(whole.out->HeaderLength(), 0u);
      } else {
        EXPECT_EQ(whole.buffer.Size(), whole.fed);  // a flagged header consumes nothing
        EXPECT_EQ(whole.out->Text(), "");
      }
      if (auto* r = dynamic_cast<HttpHeaderReq*>(whole.out.get())) {
        if (c.port >= 0) { EXPECT_EQ(r->Port(), c.port); }
        if (!c.kind.empty()) { EXPECT_EQ(r->Kind().Describe(), c.kind); }
      }
      if (auto* r = dynamic_cast<HttpHeaderResp*>(whole.out.get())) {
        if (c.status >= 0) { EXPECT_EQ(r->Status(), c.status); }
      }
      if (c.length != -2) { EXPECT_EQ(whole.out->ContentLength(), c.length); }
    }
    // Inputs of 4000 bytes or more, the size-limit rows, are replayed with small set to false and
    // 3 instead of 8 as the last argument.
    bool small = c.input.size() < 4000;
    splitfeed::ExpectSameOutcome<Parse>(
        c.input, small,
        [&](Parse& p, std::string_view chunk) {
          // Each Parse the splitter creates starts with direction 1, so the row's direction is set
          // before each chunk is fed.
          p.direction = c.direction;
          Feed(p, chunk);
        },
        Describe, small ? 8 : 3);
  }
}

// The input uses bare LF line ends, and Text matches RawText with the "\n\n" terminator until the
// header is changed; after the changes the header is written anew with CRLF, the URL is reduced to
// its path and query, and the TE field is gone.
TEST(FindHeader, WritesTheHeaderAnewAfterAChange) {
  ByteBuffer b;
  b.Append("GET http://a.example/p?q HTTP/1.1\nHost: a.example\nCookie: c=1\nTE: x\n\n");
  std::unique_ptr<HttpHeader> h;
  ASSERT_TRUE(FindHeader(1, b, h));
  EXPECT_EQ(h->Terminator(), "\n\n");
  EXPECT_EQ(h->Text(), h->RawText());
  auto& req = static_cast<HttpHeaderReq&>(*h);
  // "te" matches the field written as "TE", and the count of removed fields is returned.
  EXPECT_EQ(req.RemoveField("te"), 1u);
  req.ToOriginForm();
  EXPECT_EQ(req.Text(), "GET /p?q HTTP/1.1\r\nHost: a.example\r\nCookie: c=1\r\n\r\n");
  // Going back to absolute form rebuilds the URL from the Host field and gives the original URL
  // again.
  req.ToAbsoluteForm();
  EXPECT_EQ(req.Url(), "http://a.example/p?q");
  // A value containing CRLF is refused, so no extra field can be slipped into the header.
  EXPECT_FALSE(req.AddField("X-Evil", "a\r\nInjected: 1"));
}

// The URL has a user part and no path: Host drops the user part, origin form uses "/" as the path,
// and the added Host field keeps the non-default port.
TEST(FindHeader, OriginFormAddsHost) {
  ByteBuffer b;
  b.Append("GET http://user@b.example:8080 HTTP/1.0\r\n\r\n");
  std::unique_ptr<HttpHeader> h;
  ASSERT_TRUE(FindHeader(1, b, h));
  auto& req = static_cast<HttpHeaderReq&>(*h);
  EXPECT_EQ(req.Host(), "b.example");
  EXPECT_EQ(req.Port(), 8080);
  req.ToOriginForm();
  EXPECT_EQ(req.Url(), "/");
  EXPECT_EQ(req.GetField("Host"), "b.example:8080");
}

// Host keeps the brackets of an IPv6 literal and Port falls back to 80 when none is given; a Host
// field with an unclosed bracket is returned as written, with port 80.
TEST(FindHeader, HostAndPortOfBracketedIpv6Addresses) {
  struct Case {
    const char* request;
    const char* host;
    int port;
  } const cases[] = {
      {"GET http://[fd00::5]/ HTTP/1.1\r\n\r\n", "[fd00::5]", 80},
      {"GET http://[fd00::5]:8080/p HTTP/1.1\r\n\r\n", "[fd00::5]", 8080},
      {"GET http://u@[::1]:81/ HTTP/1.0\r\n\r\n", "[::1]", 81},
      {"GET / HTTP/1.1\r\nHost: [::1]:8081\r\n\r\n", "[::1]", 8081},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "[::1", 80},
      {"GET http://a.example:82/ HTTP/1.1\r\n\r\n", "a.example", 82},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ByteBuffer b;
    b.Append(c.request);
    std::unique_ptr<HttpHeader> h;
    ASSERT_TRUE(FindHeader(1, b, h));
    auto& req = static_cast<HttpHeaderReq&>(*h);
    EXPECT_EQ(req.Host(), c.host);
    EXPECT_EQ(req.Port(), c.port);
  }
}

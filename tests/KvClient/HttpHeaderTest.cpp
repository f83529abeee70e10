/*
 * Exercises HttpHeader after parsing raw text through FindHeader, which picks the request or
 * response form from its direction argument. The tests cover field lookup and editing with a field
 * cap, cache-control decisions, connection persistence, Range and Content-Range parsing, immediate
 * refresh, conditional requests, and the PS-Sizes accelerator field. One test also checks that the
 * header dump written to the log masks secret fields and reports malformed headers.
 */
#include "http/HttpHeader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "http/FindHeader.h"
#include "system/Log.h"
#include "tests/support/TestSupport.h"

namespace {

// T must match the direction: 1 for HttpHeaderReq and 2 for HttpHeaderResp, as Request and
// Response pair them. The EXPECTs let a test go on after a failed parse, and the result may then
// be null.
template <typename T>
std::unique_ptr<T> Parse(int direction, const std::string& text) {
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  EXPECT_TRUE(FindHeader(direction, b, h));
  EXPECT_TRUE(h && h->IsValid()) << text;
  return std::unique_ptr<T>(static_cast<T*>(h.release()));
}

std::unique_ptr<HttpHeaderResp> Response(const std::string& fields, const char* start = "HTTP/1.1 200 OK") {
  // Each field line brings its own CRLF, so the closing CRLF here ends the header.
  return Parse<HttpHeaderResp>(2, std::string(start) + "\r\n" + fields + "\r\n");
}

std::unique_ptr<HttpHeaderReq> Request(const std::string& fields, const char* start = "GET / HTTP/1.1") {
  return Parse<HttpHeaderReq>(1, std::string(start) + "\r\n" + fields + "\r\n");
}

}  // namespace

TEST(HttpHeader, FieldOperations) {
  // The two Vary lines differ in case, and X-Empty has no value.
  auto h = Response("Vary: a\r\nSet-Cookie: x=1\r\nvary: b\r\nX-Empty:\r\n");
  EXPECT_TRUE(h->HasField("VARY"));
  EXPECT_EQ(h->GetField("Vary"), "a");
  // JoinField gathers every field of that name, ignoring case, in order, joined with ", ".
  EXPECT_EQ(h->JoinField("vary"), "a, b");
  EXPECT_EQ(h->GetField("X-Empty"), "");
  EXPECT_EQ(h->GetField("Missing"), "");
  EXPECT_FALSE(h->Changed());
  // Given a value, RemoveField drops only the matching field and returns how many it removed. It
  // also marks the header as changed.
  EXPECT_EQ(h->RemoveField("Vary", "b"), 1u);
  EXPECT_TRUE(h->Changed());
  EXPECT_EQ(h->JoinField("Vary"), "a");
  EXPECT_TRUE(h->ReplaceField("Vary", "c"));
  // ReplaceField appends the new field at the end of the header. Serializing writes a space after
  // every colon, including the one in the empty X-Empty field.
  EXPECT_EQ(h->Text(), "HTTP/1.1 200 OK\r\nSet-Cookie: x=1\r\nX-Empty: \r\nVary: c\r\n\r\n");
  EXPECT_EQ(h->RemoveField("Nothing"), 0u);
  while (h->FieldCount() < HttpHeader::kMaxFields) ASSERT_TRUE(h->AddField("X-More", "1"));
  EXPECT_FALSE(h->AddField("X-More", "1"));
}

TEST(HttpHeader, TokensAndCacheRules) {
  struct Case {
    const char* fields;
    bool fresh;       // request asks for a fresh copy
    bool serve;       // response may be served from the cache
    bool cacheable;   // response may be cached
    int64_t max_age;  // ms
  } const cases[] = {
      {"", false, true, true, -1},
      {"Cache-Control: no-cache\r\n", true, false, false, -1},
      {"Pragma: no-cache\r\n", true, true, true, -1},
      {"Cache-Control: public, max-age=0\r\n", true, false, false, 0},
      {"Cache-Control: max-age=60\r\n", false, true, true, 60000},
      {"Cache-Control: max-age=600, no-store\r\n", true, false, false, 600000},
      {"Cache-Control: private=\"Set-Cookie\"\r\n", false, false, false, -1},
      {"Cache-Control: must-revalidate\r\n", false, false, false, -1},
      {"Cache-Control: PROXY-REVALIDATE\r\n", false, false, false, -1},
      {"Cache-Control: public\r\nCache-Control: max-age=5\r\n", false, true, true, 5000},
      {"Set-Cookie: a=b\r\n", false, true, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto h = Response(c.fields);
    EXPECT_EQ(h->WantsFreshCopy(), c.fresh);
    EXPECT_EQ(h->MayServeFromCache(), c.serve);
    EXPECT_EQ(h->MayBeCached(), c.cacheable);
    EXPECT_EQ(h->MaxAgeMs(), c.max_age);
  }
  auto h = Response("Cache-Control: public, max-age=600\r\n");
  // RewriteMaxAge changes only the number and keeps the other directives. Without a max-age to
  // rewrite, it returns false.
  EXPECT_TRUE(h->RewriteMaxAge(30));
  EXPECT_EQ(h->GetField("Cache-Control"), "public, max-age=30");
  EXPECT_FALSE(Response("")->RewriteMaxAge(30));
}

TEST(HttpHeader, KeepAliveAndConnection) {
  struct Case {
    const char* start;
    const char* fields;
    bool keep_alive;
    bool close;
  } const cases[] = {
      {"HTTP/1.1 200 OK", "", true, false},
      {"HTTP/1.1 200 OK", "Connection: close\r\n", false, true},
      {"HTTP/1.1 200 OK", "Proxy-Connection: Close\r\n", false, true},
      {"HTTP/1.0 200 OK", "", false, false},
      {"HTTP/1.0 200 OK", "Connection: keep-alive\r\n", true, false},
      {"HTTP/1.0 200 OK", "Proxy-Connection: Keep-Alive\r\n", true, false},
      {"HTTP/1.0 200 OK", "Connection: keep-alive, x\r\n", false, false},
      {"HTTP/1.0 200 OK", "Keep-Alive: 300\r\n", true, false},
  };
  // HTTP/1.1 keeps the connection by default. HTTP/1.0 needs keep-alive in Connection or
  // Proxy-Connection, or a Keep-Alive field. A list such as "keep-alive, x" is not taken as
  // keep-alive, and "close" is matched without regard to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " " + c.fields);
    auto h = Response(c.fields, c.start);
    EXPECT_EQ(h->AllowsKeepAlive(), c.keep_alive);
    EXPECT_EQ(h->IsConnectionClose(), c.close);
  }
  auto h = Response("Connection: keep-alive\r\n");
  // With true, SetConnection writes the value to both Connection and Proxy-Connection.
  h->SetConnection("close", true);
  EXPECT_EQ(h->GetField("Connection"), "close");
  EXPECT_EQ(h->GetField("Proxy-Connection"), "close");
}

TEST(HttpHeader, RangesAndContentRanges) {
  struct RangeCase {
    const char* value;
    bool read;
    uint32_t from, to;
    bool multi;
    uint32_t open_start;
  } const ranges[] = {
      {"bytes=0-99", true, 0, 99, false, 0},
      {"bytes=100-", false, 0, 0, false, 100},
      {"bytes=1-2,5-6", true, 1, 2, true, 0},
      {"bytes=-500", false, 0, 0, false, 0},
      {"bytes=99999999999-1", false, 0, 0, false, 0},
      {"items=1-2", false, 0, 0, false, 0},
  };
  // Only a closed first pair is read, and a multi-range value reads its first pair and is flagged.
  // An open end such as "100-" is not read but reports its start. Suffix ranges, values beyond 32
  // bits and units other than bytes give nothing.
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.value);
    auto h = Request(std::string("Range: ") + c.value + "\r\n");
    uint32_t from = 0, to = 0;
    EXPECT_EQ(h->GetRange(from, to), c.read);
    if (c.read) {
      EXPECT_EQ(from, c.from);
      EXPECT_EQ(to, c.to);
    }
    EXPECT_EQ(h->IsMultiRange(), c.multi);
    EXPECT_EQ(h->OpenRangeStart(), c.open_start);
  }
  auto req = Request("");
  req->SetRange(10, 20);
  EXPECT_EQ(req->GetField("Range"), "bytes=10-20");

  struct ContentRangeCase {
    const char* value;
    int count;
    bool valid;
  } const content_ranges[] = {
      {"bytes 0-99/100", 3, true},    {"bytes=0-99/100", 3, true}, {"bytes 0-100/100", 3, false},
      {"bytes 5-4/100", 3, false},    {"bytes 0-99/*", 2, true},   {"bytes 9-3/*", 2, false},
      {"bytes x-1/2", 0, false},
  };
  // GetContentRange returns the count of numbers read: 3 with a total, 2 with "*", and 0 on
  // garbage. Validity needs start ≤ end and end below the total. The form with '=' after "bytes"
  // is also accepted.
  for (const auto& c : content_ranges) {
    SCOPED_TRACE(c.value);
    auto h = Response(std::string("Content-Range: ") + c.value + "\r\n", "HTTP/1.1 206 Partial Content");
    uint32_t s = 0, e = 0, t = 0;
    EXPECT_EQ(h->GetContentRange(s, e, t), c.count);
    EXPECT_EQ(h->IsContentRangeValid(), c.valid);
  }
}

TEST(HttpHeader, RefreshConditionalAndAcceleratorCode) {
  struct RefreshCase {
    const char* value;
    bool immediate;
  } const refreshes[] = {
      {"0; url=http://a/", true}, {"0;http://a/", true}, {"5; url=http://a/", false}, {"0", false}, {"0; ", false},
  };
  // A refresh is immediate only for a 0 delay followed by a URL after the semicolon, with or
  // without "url=".
  for (const auto& c : refreshes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Response(std::string("Refresh: ") + c.value + "\r\n")->IsImmediateRefresh(), c.immediate);
  }
  EXPECT_TRUE(Request("If-None-Match: \"x\"\r\n")->IsConditional());
  EXPECT_FALSE(Request("Accept: */*\r\n")->IsConditional());

  // Here "2r1d l1234#" reads as source 2, coding 'r', reference 1, flag d and length 1234. Without
  // the field, the getters give 0, '\0' and -1.
  auto h = Response("PS-Sizes: 2r1d l1234#\r\n");
  EXPECT_TRUE(h->IsAccelerated());
  EXPECT_EQ(h->PsSource(), 2);
  EXPECT_EQ(h->PsCoding(), 'r');
  EXPECT_EQ(h->PsReference(), 1);
  EXPECT_TRUE(h->PsFlagD());
  EXPECT_EQ(h->PsLength(), 1234);
  auto plain = Response("");
  EXPECT_FALSE(plain->IsAccelerated());
  EXPECT_EQ(plain->PsSource(), 0);
  EXPECT_EQ(plain->PsCoding(), '\0');
  EXPECT_EQ(plain->PsLength(), -1);
  // When no digit follows the coding letter, the reference is 0.
  EXPECT_EQ(Response("PS-Sizes: 2i\r\n")->PsReference(), 0);
}

TEST(HttpHeader, LogDumpHidesSecrets) {
  // The scope points the log's root at a temporary folder, so Log::FilePath resolves there.
  kvtest::KvRootScope root;
  LogSettings s;
  s.enabled = true;
  s.levels[69] = true;  // the header dump
  Log::Get().Configure(s);
  ASSERT_TRUE(Log::Get().Open());
  // Only the parse is wanted: FindHeader writes the header dump for this request into the log.
  Request("Cookie: session=s3cr3t\r\nAuthorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic cHc=\r\n");
  ByteBuffer bad;
  // A line without a colon makes this a major error, yet FindHeader still returns a header.
  bad.Append("GET / HTTP/1.1\r\nCookie: session=s3cr3t\r\nbroken line\r\n\r\n");
  std::unique_ptr<HttpHeader> h;
  ASSERT_TRUE(FindHeader(1, bad, h));
  EXPECT_EQ(h->ErrorLevel(), HTTP_MAJOR_ERROR);
  // The singleton is closed and reset so later tests find logging off.
  Log::Get().Close();
  Log::Get().Configure(LogSettings{});
  std::ifstream in(Log::FilePath());
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  EXPECT_NE(log.find("FindHeader() ------[\n"), std::string::npos);
  EXPECT_NE(log.find("Cookie: <hidden>"), std::string::npos);
  EXPECT_NE(log.find("bad fields"), std::string::npos);
  for (const char* secret : {"s3cr3t", "dXNlcjpwYXNz", "cHw="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

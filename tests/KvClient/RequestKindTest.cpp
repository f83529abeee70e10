/*
 * Checks how a parsed request header is classified and how MatchUrl applies its numbered pattern
 * kinds. Each classification case builds a request text from a URL, an agent string and an
 * optional Accept line, parses it with FindHeader, and compares the Describe() text of the kind
 * and the IsPassBy answer. The other tests check kind names at both ends of the table, the version
 * read from the agent string, and MatchUrl cases that match and fail for every kind, including the
 * out-of-range ones.
 */
#include "http/RequestKind.h"

#include <gtest/gtest.h>

#include <string>

#include "http/FindHeader.h"
#include "http/MatchUrl.h"

namespace {

constexpr const char* kIe6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
constexpr const char* kIe55 = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)";
constexpr const char* kIe4 = "Mozilla/4.0 (compatible; MSIE 4.01; Windows 95)";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// The URL goes in as given, absolute or a bare path, and the Accept line is added only when accept
// is non-null, so the no-Accept cases really lack that header.
std::unique_ptr<HttpHeaderReq> Request(const std::string& url, const char* ua, const char* accept) {
  std::string text = "GET " + url + " HTTP/1.1\r\nUser-Agent: " + ua + "\r\n";
  if (accept) text += std::string("Accept: ") + accept + "\r\n";
  text += "\r\n";
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value; a
  // failed parse leaves h null and a null pointer is returned.
  EXPECT_TRUE(FindHeader(1, b, h));
  EXPECT_TRUE(h && h->IsValid());
  // release hands ownership to the returned pointer, and the static_cast assumes that the parsed
  // header is a request header, as it is for these request lines.
  return std::unique_ptr<HttpHeaderReq>(static_cast<HttpHeaderReq*>(h.release()));
}

}  // namespace

TEST(RequestKind, ClassifiesByPathAndBrowser) {
  struct Case {
    const char* url;
    const char* ua;
    const char* accept;
    const char* kind;
    bool pass_by;
  } const cases[] = {
      {"http://a.com/", kFirefox, "*/*", "(PAGE not-query 0)", false},
      {"http://a.com", kFirefox, "*/*", "(PAGE not-query 0)", false},
      {"http://a.com/index.html", kFirefox, "*/*", "(PAGE not-query 0)", false},
      {"http://a.com/x.ASP?id=1", kFirefox, "*/*", "(PAGE query 0)", false},
      {"http://a.com/x.mspx", kFirefox, "*/*", "(PAGE not-query 0)", false},
      {"http://a.com/dir/?q", kFirefox, "*/*", "(PAGE query 0)", false},
      {"http://a.com/s.css", kFirefox, "*/*", "(CODE_TEXT not-query 0)", false},
      {"http://a.com/s.js?v=2", kFirefox, "*/*", "(CODE_TEXT query 0)", false},
      {"http://a.com/app.jar", kFirefox, "*/*", "(CODE_PROG not-query 0)", false},
      {"http://a.com/play.asx", kFirefox, "*/*", "(CODE_PROG not-query 0)", true},
      {"http://a.com/i.gif", kFirefox, "*/*", "(MEDIA_IMG not-query 11)", false},
      {"http://a.com/I.JPG", kFirefox, "*/*", "(MEDIA_IMG not-query 12)", false},
      {"http://a.com/p.jpeg?x=1", kFirefox, "*/*", "(MEDIA_IMG query 12)", false},
      {"http://a.com/p.png", kFirefox, "*/*", "(MEDIA_IMG not-query 0)", false},
      {"http://a.com/a.b/c.tiff", kFirefox, "*/*", "(MEDIA_IMG not-query 0)", false},
      {"http://a.com/m.swf", kFirefox, "*/*", "(MEDIA_SWF not-query 0)", false},
      {"http://a.com/v.wmv", kFirefox, "*/*", "(MEDIA_OTHER not-query 0)", true},
      {"http://a.com/setup.exe", kFirefox, "*/*", "(UNKNOWN not-query 0)", true},
      {"http://a.com/data.ZIP", kFirefox, "*/*", "(CODE_PROG not-query 0)", true},
      {"http://a.com/dir.d/file", kFirefox, "*/*", "(UNKNOWN not-query 0)", false},
      {"http://a.com/r?u=http://b.com/x.php", kFirefox, "*/*", "(REDIR query 1)", false},
      {"http://a.com/r?u=http%3A%2F%2Fb.net", kFirefox, "*/*", "(REDIR query 1)", false},
      {"http://a.com/r?u=http://b.com/p.gif", kFirefox, "*/*", "(REDIR query -1)", false},
      {"http://a.com/r?u=http://b.org/x", kFirefox, "*/*", "(REDIR query 0)", false},
      {"http://a.com/r?u=http://b.com/movie.swf", kFirefox, "*/*", "(UNKNOWN query 0)", false},
      {"ftp://f.com/a.gif", kIe6, "*/*", "(UNKNOWN not-query 0)", true},
      {"http://a.com/data", kIe6, "image/gif, */*", "(PAGE not-query 0)", false},
      {"http://a.com/data", kIe6, nullptr, "(PAGE not-query 0)", false},
      {"http://a.com/data", kIe6, "*/*", "(UNKNOWN_NONPAGE not-query 0)", false},
      {"http://a.com/x.asp?id=1", kIe6, "*/*", "(UNKNOWN_NONPAGE_MAYBE query 0)", false},
      {"http://a.com/x.asp", kIe6, "*/*", "(PAGE not-query 0)", false},
      {"http://a.com/i.gif", kIe6, "image/png", "(MEDIA_IMG not-query 11)", false},
      {"http://a.com/r?u=http://b.com", kIe6, "text/html", "(REDIR query 1)", false},
      {"http://a.com/s.css", kIe55, "*/*", "(CODE_TEXT not-query 0)", false},
      {"http://a.com/s.css", kIe55, "text/css", "(PAGE not-query 0)", false},
      {"http://a.com/data", kIe4, "text/html", "(UNKNOWN not-query 0)", false},
      {"http://a.com/data", kFirefox, "text/html", "(UNKNOWN not-query 0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.ua + " / " + (c.accept ? c.accept : "(no Accept)"));
    auto req = Request(c.url, c.ua, c.accept);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Kind().Describe(), c.kind);
    EXPECT_EQ(req->IsPassBy(), c.pass_by);
  }
}

// Code 10 has a name, while 0 and 11 both give "error". The version is the major number times 100
// plus the minor part read as two digits, so 6.0 gives 600, 5.5 gives 550, 4.01 gives 401, and an
// agent without that part gives 0.
TEST(RequestKind, NamesAndMsieVersions) {
  EXPECT_STREQ(RequestKindName(10), "UNKNOWN_NONPAGE_MAYBE");
  EXPECT_STREQ(RequestKindName(0), "error");
  EXPECT_STREQ(RequestKindName(11), "error");
  EXPECT_EQ(Request("/", kIe6, nullptr)->MsieVersion(), 600);
  EXPECT_EQ(Request("/", kIe55, nullptr)->MsieVersion(), 550);
  EXPECT_EQ(Request("/", kIe4, nullptr)->MsieVersion(), 401);
  EXPECT_EQ(Request("/", kFirefox, nullptr)->MsieVersion(), 0);
  EXPECT_TRUE(Request("/", kIe6, nullptr)->IsMsie());
}

// As the cases fix them: kind 1 compares whole URLs, allowing one trailing slash on either side
// but not two; 2 finds the pattern anywhere; 3 needs no letter or digit before it, no letter after
// it, and no '?' ahead of it; 4 wants a whole path segment ending at '/', '.' or the end, before
// any '?'; 5 accepts the pattern only before the query.
TEST(MatchUrl, EveryKind) {
  struct Case {
    const char* text;
    const char* pattern;
    int kind;
    bool match;
  } const cases[] = {
      {"http://a.com/x", "http://a.com/x", 1, true},
      {"http://a.com/x/", "http://a.com/x", 1, true},
      {"http://a.com/x", "http://a.com/x/", 1, true},
      {"http://a.com/x//", "http://a.com/x", 1, false},
      {"http://a.com/x", "http://a.com/y", 1, false},
      {"http://a.com/ads/x", "ads", 2, true},
      {"http://a.com/x?ads", "ads", 2, true},
      {"http://a.com/y", "ads", 2, false},
      {"http://a.com/ad/x", "ad", 3, true},
      {"http://a.com/ad_x", "ad", 3, true},   // '_' is not a letter
      {"http://a.com/ad2", "ad", 3, true},    // followed by a digit is fine
      {"http://a.com/bad/x", "ad", 3, false},  // preceded by a letter
      {"http://a.com/1ad/x", "ad", 3, false},  // preceded by a digit
      {"http://a.com/adx", "ad", 3, false},    // followed by a letter
      {"http://a.com/x?ad", "ad", 3, false},   // after '?'
      {"http://a.com/x/ad.b/y", "ad", 4, true},
      {"ad/x", "ad", 4, true},
      {"http://a.com/x/ad", "ad", 4, true},
      {"http://a.com/x/ad-b", "ad", 4, false},
      {"http://a.com/x?/ad/", "ad", 4, false},
      {"http://a.com/banner?x", "banner", 5, true},
      {"http://a.com/x?banner", "banner", 5, false},
      {"http://ads.a.com/", "http://ads.", 6, true},
      {"http://a.com/http://ads.", "http://ads.", 6, false},
      {"http://a.com/x.gif?1", ".gif", 7, true},
      {"http://a.com/x.gif", ".gif", 7, true},
      {"http://a.com/x.gifs", ".gif", 7, false},
      {"http://a.com/x.gif", "x.gif", 8, true},
      {"http://a.com/x.gif?", "x.gif", 8, false},
      {"doubleclick.com", "doubleclick", 9, true},
      {"ad.doubleclick.com", "doubleclick", 9, true},
      {"ad.doubleclick.co.uk", "doubleclick", 9, true},
      {"ad.doubleclick.com.au", "doubleclick", 9, true},
      {"ad.doubleclick.akamaihd.net", "doubleclick", 9, true},
      {"ad.notdoubleclick.com", "doubleclick", 9, false},
      {"ad.doubleclick.com.a1", "doubleclick", 9, false},
      {"ad.doubleclick.net", "doubleclick", 9, false},
      {"ad.doubleclick.comx", "doubleclick", 9, false},
      {"x.falkag.net", "falkag", 10, true},
      {"x.falkag.ne.jp", "falkag", 10, true},
      {"x.falkag.net.br", "falkag", 10, true},
      {"x.falkag.com", "falkag", 10, false},
      {"anything", "anything", 11, false},
      {"anything", "anything", 0, false},
  };
  // The cases also fix the other kinds: 6 matches only at the start; 7 needs the pattern at the
  // end or just before '?'; 8 needs it at the very end; 9 and 10 need the pattern as a host label
  // followed by particular endings, one rejecting .net and the other .com; 0 and 11 never match.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern + " kind " + std::to_string(c.kind));
    EXPECT_EQ(MatchUrl(c.text, c.pattern, c.kind), c.match);
  }
}

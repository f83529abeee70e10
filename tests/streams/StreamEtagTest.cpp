/*
 * These tests cover the ETag tagging done on responses and the handling of that tag when it
 * returns in a browser's conditional request. addLastDate2Etag appends a marker and an HTTP date
 * to the response's ETag inside its closing quote, or creates the tag when there is no ETag. The
 * date is kNow plus a share of the file's age, with a cap. checkOurEtag looks for that marker in
 * If-Range and If-None-Match. It either puts back the origin's own ETag, or swaps in the browser's
 * date, or drops the range so the whole file is fetched again.
 */
#include "filters/StreamEtag.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpHeader.h"
#include "system/HttpDate.h"

namespace {

constexpr int64_t kNow = 1118836800000;  // Wed, 15 Jun 2005 12:00:00 GMT
constexpr int64_t kHour = 3600000;

std::string FieldOf(const HttpHeader& h, const char* name) { return h.HasField(name) ? h.GetField(name) : "<none>"; }

}  // namespace

// Worked example for the first case: a file 10 h old gets 5 % of 10 h, which is 0.5 h = kHour / 2.
// With an ETag the cap is 30 h; without one the share is 10 % and the cap 120 h. A missing
// Last-Modified uses the cap. A value with no closing quote is not changed.
TEST(StreamEtag, TagsTheResponseEtag) {
  struct Case {
    const char* name;
    const char* etag;           // nullptr: none
    int64_t modified_ago;       // -1: no Last-Modified
    std::string expected;
  } const cases[] = {
      {"10 h old: 5 % of the age", "\"abc\"", 10 * kHour, "\"abckvc-826519-" + FormatHttpDate(kNow + kHour / 2) + "\""},
      {"old file: capped at 30 h", "\"abc\"", 1000 * kHour,
       "\"abckvc-826519-" + FormatHttpDate(kNow + 30 * kHour) + "\""},
      {"no date: 30 h", "\"abc\"", -1, "\"abckvc-826519-" + FormatHttpDate(kNow + 30 * kHour) + "\""},
      {"no ETag: 10 % of the age", nullptr, 10 * kHour, "\"kvc-826519-" + FormatHttpDate(kNow + kHour) + "\""},
      {"no ETag, old file: capped at 120 h", nullptr, 10000 * kHour,
       "\"kvc-826519-" + FormatHttpDate(kNow + 120 * kHour) + "\""},
      {"no closing quote: left alone", "abc", 10 * kHour, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaderResp h;
    if (c.etag) h.AddField("ETag", c.etag);
    if (c.modified_ago >= 0) h.AddField("Last-Modified", FormatHttpDate(kNow - c.modified_ago));
    addLastDate2Etag(h, kNow);
    EXPECT_EQ(FieldOf(h, "ETag"), c.expected);
  }
}

// Whether a tag is fresh is read from the date it carries, compared with kNow: fresh is one hour
// ahead, stale one hour behind. A date that cannot be parsed is treated as stale.
TEST(StreamEtag, BrowserConditionalRequests) {
  const std::string fresh = FormatHttpDate(kNow + kHour);
  const std::string stale = FormatHttpDate(kNow - kHour);
  const std::string modified = "Tue, 14 Jun 2005 10:00:00 GMT";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string range, if_range, if_none_match, if_unmodified;
  } const cases[] = {
      {"fresh tag with the origin's ETag: the ETag stays the validator",
       {{"Range", "bytes=100-"}, {"If-Range", "\"abckvc-826519-" + fresh + "\""}},
       "bytes=100-", "\"abc\"", "<none>", "<none>"},
      {"fresh tag alone, browser's date: the date becomes the validator",
       {{"Range", "bytes=100-"}, {"If-Range", "\"kvc-826519-" + fresh + "\""}, {"Unless-Modified-Since", modified}},
       "bytes=100-", modified, "<none>", "<none>"},
      {"fresh tag alone, no validator: the whole file again",
       {{"Range", "bytes=100-"}, {"If-Range", "\"kvc-826519-" + fresh + "\""}},
       "<none>", "<none>", "<none>", "<none>"},
      {"expired tag alone: the whole file again",
       {{"Range", "bytes=100-"}, {"If-Range", "\"kvc-826519-" + stale + "\""}, {"Unless-Modified-Since", modified}},
       "<none>", "<none>", "<none>", "<none>"},
      {"expired tag with the origin's ETag: the origin decides",
       {{"Range", "bytes=100-"}, {"If-Range", "\"abckvc-826519-" + stale + "\""}},
       "bytes=100-", "\"abc\"", "<none>", "<none>"},
      {"If-None-Match loses the tag", {{"If-None-Match", "\"abckvc-826519-" + fresh + "\""}},
       "<none>", "<none>", "\"abc\"", "<none>"},
      {"If-None-Match with only the tag is dropped", {{"If-None-Match", "\"kvc-826519-" + fresh + "\""}},
       "<none>", "<none>", "<none>", "<none>"},
      {"no tag: untouched", {{"Range", "bytes=5-"}, {"If-Range", "\"xyz\""}, {"If-Unmodified-Since", modified}},
       "bytes=5-", "\"xyz\"", "<none>", modified},
      {"unreadable date counts as expired",
       {{"Range", "bytes=100-"}, {"If-Range", "\"kvc-826519-garbage\""}},
       "<none>", "<none>", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpHeaderReq r;
    // Fields are added in the order listed, so the case controls whether a browser date such as
    // Unless-Modified-Since is there for checkOurEtag to use.
    for (const auto& [n, v] : c.fields) r.AddField(n, v);
    checkOurEtag(r, kNow);
    EXPECT_EQ(FieldOf(r, "Range"), c.range);
    EXPECT_EQ(FieldOf(r, "If-Range"), c.if_range);
    EXPECT_EQ(FieldOf(r, "If-None-Match"), c.if_none_match);
    EXPECT_EQ(FieldOf(r, "If-Unmodified-Since"), c.if_unmodified);
    EXPECT_FALSE(r.HasField("Unless-Modified-Since") && std::string(c.name).find("tag") != std::string::npos &&
                 std::string(c.name) != "no tag: untouched");
  }
}

/*
 * These tests cover splitting a download into ranged streams and joining them back. FilterStreams
 * runs on the request and makes the transaction a main stream, asking for bytes 0-393215, or
 * leaves it plain. Once an answer is set, FilterStreamed rewrites the main's 206 into a 200 for
 * the browser, adds dependent transactions to the shared ContainerTransactions for the remaining
 * spans, and merges their bodies in order into the main's SliceStreamed. Every test keeps that
 * order: request filter, answer, response filter. Dependent answers that fail are fetched again or
 * end the download.
 */
#include "filters/FilterStreamed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters/FilterStreams.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

// Direction 1 parses a request and 2 a response. Null comes back when FindHeader finds no complete
// header.
std::unique_ptr<HttpHeader> Parse(int direction, const std::string& text) {
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  if (!FindHeader(direction, b, h)) return nullptr;
  return h;
}

std::string Get(const std::string& url, const std::string& lines = "") {
  std::string host = url.substr(url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + lines + "\r\n";
}

// The request is put in the body state so the filters treat its header as complete.
std::unique_ptr<Transaction> WithRequest(const std::string& text) {
  auto t = std::make_unique<Transaction>();
  t->req()->header = Parse(1, text);
  t->req()->state = Msg::kStateBody;
  return t;
}

// The file of the merge tests: byte i is a function of i.
std::string FileBytes(int64_t first, int64_t last) {
  std::string s;
  for (int64_t i = first; i <= last; ++i) s.push_back(static_cast<char>((i * 31 + (i >> 9)) & 0xFF));
  return s;
}

// A received answer on the transaction: the header and the first body bytes.
void Answer(Transaction& t, const std::string& header, const std::string& body = "") {
  t.SetGeneratedResponse(std::make_unique<Msg>());
  Msg* m = t.resp();
  m->header = Parse(2, header);
  ASSERT_TRUE(m->header);
  m->state = Msg::kStateBody;
  m->Receive()->AppendReceived(header.data(), static_cast<uint32_t>(header.size()));
  m->Receive()->Current().Clear();
  m->Receive()->AppendReceived(body.data(), static_cast<uint32_t>(body.size()));
}

// Content-Length is last-first+1. Ranged(0, 393215, 1000000) gives "bytes 0-393215/1000000" with
// length 393216 and ETag "v1".
std::string Ranged(int64_t first, int64_t last, int64_t total, const std::string& etag = "\"v1\"") {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
         "/" + std::to_string(total) + "\r\nContent-Length: " + std::to_string(last - first + 1) +
         "\r\nETag: " + etag + "\r\n\r\n";
}

std::string Field(const HttpHeader& h, const char* name) { return h.HasField(name) ? h.GetField(name) : "<none>"; }

// One pass of the first response filter over a transaction.
void RunFilter(FilterStreamed& f, Transaction& t) {
  Msg* m = t.resp();
  ByteBuffer* input = m->Receive() ? m->Receive()->Data() : nullptr;
  f.Process(t, input, t.StageSlot(kDirectionResponse, 2));
  t.FiltersRan(kDirectionResponse);
}

// Dependents come back in list order, and the main itself is skipped.
std::vector<Transaction*> Dependents(ContainerTransactions& list) {
  std::vector<Transaction*> out;
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) {
    if (list.At(p).streamKind == Transaction::kStreamDependent) out.push_back(&list.At(p));
  }
  return out;
}

}  // namespace

TEST(FilterStreams, ChoosesDownloadsForSeveralStreams) {
  struct Case {
    const char* name;
    std::string request;
    int kind;
    bool browser_range;
    std::string range;
    std::string pq_version;
  };
  // The three downloads become mains asking for bytes 0-393215, and their browserRequestedRange is
  // set too. A request that already carries Range stays plain with its own range kept. A
  // conditional request, a POST and a page stay plain untouched.
  const Case cases[] = {
      {"zip download", Get("http://h.test/a.zip", "Accept-Encoding: gzip\r\n"), Transaction::kStreamMain, true,
       "bytes=0-393215", "<none>"},
      {"exe with accelerator flags", Get("http://h.test/setup.exe", "PQ-Version: 3DXY\r\n"), Transaction::kStreamMain,
       true, "bytes=0-393215", "3DZ"},
      {"cab, other flags", Get("http://h.test/x.cab", "PQ-Version: 3QX\r\n"), Transaction::kStreamMain, true,
       "bytes=0-393215", "3Z"},
      {"a page is no download", Get("http://h.test/index.html"), Transaction::kStreamPlain, false, "<none>", "<none>"},
      {"the browser asks for a range itself", Get("http://h.test/a.zip", "Range: bytes=10-\r\n"),
       Transaction::kStreamPlain, true, "bytes=10-", "<none>"},
      {"conditional request", Get("http://h.test/a.zip", "If-Modified-Since: Tue, 14 Jun 2005 10:00:00 GMT\r\n"),
       Transaction::kStreamPlain, false, "<none>", "<none>"},
      {"only plain fetches", "POST http://h.test/a.zip HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n\r\n",
       Transaction::kStreamPlain, false, "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = WithRequest(c.request);
    ASSERT_TRUE(t->ReqHeader());
    FilterStreams f;
    f.Process(*t, nullptr, nullptr);
    const HttpHeaderReq& r = *t->ReqHeader();
    EXPECT_EQ(t->streamKind, c.kind);
    EXPECT_EQ(t->browserRequestedRange, c.browser_range);
    EXPECT_EQ(Field(r, "Range"), c.range);
    EXPECT_EQ(Field(r, "PQ-Version"), c.pq_version);
    // A main forces both connection headers to close and drops Accept-Encoding.
    if (c.kind == Transaction::kStreamMain) {
      EXPECT_EQ(Field(r, "Connection"), "close");
      EXPECT_EQ(Field(r, "Proxy-Connection"), "close");
      EXPECT_FALSE(r.HasField("Accept-Encoding"));
      EXPECT_EQ(t->rangeLast, FilterStreams::kMainLastByte);
    }
  }
}

TEST(FilterStreamed, MainAnswerBecomesTheBrowsersHeader) {
  struct Case {
    const char* name;
    std::string answer;
    int kind;
    std::string status_line;
    std::string content_length;
    std::string content_range;
  };
  // For a main, the 206 becomes a 200 whose Content-Length is the total from Content-Range
  // (1000000, or 100 when one range held the whole file). A plain 200 or an unreadable
  // Content-Range leaves the answer as the server sent it.
  const Case cases[] = {
      {"range answered", Ranged(0, 393215, 1000000), Transaction::kStreamMain, "HTTP/1.1 200 OK", "1000000", "<none>"},
      {"small file in one range", Ranged(0, 99, 100), Transaction::kStreamMain, "HTTP/1.1 200 OK", "100", "<none>"},
      {"ranges not supported", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", Transaction::kStreamPlain,
       "HTTP/1.1 200 OK", "1000000", "<none>"},
      {"bad ranges", "HTTP/1.1 206 Partial\r\nContent-Range: bytes x-y/z\r\nContent-Length: 5\r\n\r\n",
       Transaction::kStreamPlain, "HTTP/1.1 206 Partial", "5", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerTransactions list;
    Transaction& t = list.Push(WithRequest(Get("http://h.test/a.zip")));
    FilterStreams().Process(t, nullptr, nullptr);
    Answer(t, c.answer);
    FilterStreamed f(&list);
    RunFilter(f, t);
    EXPECT_EQ(t.streamKind, c.kind);
    const HttpHeaderResp& h = *t.RespHeader();
    EXPECT_EQ(h.StartLine(), c.status_line + "\r\n");
    EXPECT_EQ(Field(h, "Content-Length"), c.content_length);
    EXPECT_EQ(Field(h, "Content-Range"), c.content_range);
    if (c.kind == Transaction::kStreamMain) {
      EXPECT_EQ(Field(h, "Accept-Ranges"), "bytes");
      // The browser gets an ETag built on the server's "v1" rather than the server's own. A merged
      // slice exists only for mains.
      EXPECT_NE(Field(h, "ETag").find("\"v1kvc-826519-"), std::string::npos);
      EXPECT_NE(FilterStreamed::MergedSlice(t), nullptr);
    }
  }
}

// A 600000-byte file: the main's 393216 bytes, then two dependents answered out of
// order, one of them starting 100 bytes early.
TEST(FilterStreamed, MergesStreamsInOrder) {
  // The spans are 393216-524288 (131073 bytes) and 524289-599999 (75711 bytes). With the main's
  // 393216 bytes they make up exactly 600000.
  const int64_t total = 600000;
  ContainerTransactions list;
  Transaction& main = list.Push(WithRequest(Get("http://h.test/a.zip")));
  FilterStreams().Process(main, nullptr, nullptr);
  FilterStreamed f(&list);
  Answer(main, Ranged(0, 393215, total), FileBytes(0, 393215));
  RunFilter(f, main);
  SliceStreamed* merged = FilterStreamed::MergedSlice(main);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->mss.current_last, 393215);
  EXPECT_EQ(merged->mss.main_active, 0);
  auto deps = Dependents(list);
  ASSERT_EQ(deps.size(), 2u) << "two streams run at once";
  EXPECT_EQ(deps[0]->rangeFirst, 393216u);
  EXPECT_EQ(deps[0]->rangeLast, 524288u);
  EXPECT_EQ(deps[1]->rangeFirst, 524289u);
  EXPECT_EQ(deps[1]->rangeLast, 599999u);
  EXPECT_EQ(Field(*deps[0]->ReqHeader(), "Range"), "bytes=393216-524288");
  // If-Range carries the main's ETag, so a changed file gives a whole new answer rather than a
  // range of another version.
  EXPECT_EQ(Field(*deps[0]->ReqHeader(), "If-Range"), "\"v1\"") << "the main's own validator";

  // The later span first: it waits.
  Answer(*deps[1], Ranged(524289, 599999, total), FileBytes(524289, 599999));
  RunFilter(f, *deps[1]);
  // Nothing is delivered past the main's last byte until the span right after it arrives, so the
  // later stream stays undone.
  EXPECT_EQ(merged->mss.current_last, 393215);
  EXPECT_FALSE(deps[1]->streamDone);
  // The earlier one starts 100 bytes before its range: those are dropped.
  Answer(*deps[0], Ranged(393116, 524288, total), FileBytes(393116, 524288));
  // The earlier stream starts at 393116, so its first 393216 - 393116 = 100 bytes are dropped
  // before merging.
  RunFilter(f, *deps[0]);
  EXPECT_TRUE(deps[0]->streamDone);
  // A second pass lets the waiting stream deliver once the gap before it is filled.
  RunFilter(f, *deps[1]);
  EXPECT_TRUE(deps[1]->streamDone);
  EXPECT_EQ(merged->mss.current_last, total - 1);
  EXPECT_TRUE(merged->mss.finished);
  EXPECT_EQ(merged->buffer().View(), FileBytes(0, total - 1));
  EXPECT_EQ(merged->mss.dep_streams, 0);
}

TEST(FilterStreamed, DependentFailuresAreFetchedAgainOrEndTheDownload) {
  struct Case {
    const char* name;
    std::string answer;
    bool fails_download;  // the streams disagree: the whole download ends
    int errors;
  };
  const int64_t total = 600000;
  // Answers that end early, start after 393216 or lack a length are counted as one retryable
  // error. A changed ETag, a whole new file or a different total fail the download with no error
  // counted.
  const Case cases[] = {
      {"answer ends early", Ranged(393216, 400000, total), false, 1},
      {"answer starts late", Ranged(393300, 524288, total), false, 1},
      {"no length", "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n", false, 1},
      {"file changed: other ETag", Ranged(393216, 524288, total, "\"v2\""), true, 0},
      {"file changed: whole new file", "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\nETag: \"v2\"\r\n\r\n", true, 0},
      {"other total", Ranged(393216, 524288, total + 1), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerTransactions list;
    Transaction& main = list.Push(WithRequest(Get("http://h.test/a.zip")));
    FilterStreams().Process(main, nullptr, nullptr);
    FilterStreamed f(&list);
    Answer(main, Ranged(0, 393215, total), FileBytes(0, 393215));
    RunFilter(f, main);
    SliceStreamed* merged = FilterStreamed::MergedSlice(main);
    ASSERT_NE(merged, nullptr);
    auto deps = Dependents(list);
    ASSERT_EQ(deps.size(), 2u);
    Answer(*deps[0], c.answer, "xyz");
    RunFilter(f, *deps[0]);
    EXPECT_TRUE(deps[0]->streamDone);
    EXPECT_EQ(merged->mss.failed, c.fails_download);
    EXPECT_EQ(merged->mss.err.num, c.errors);
    EXPECT_EQ(merged->mss.current_last, 393215) << "nothing of a failed stream is delivered";
    if (c.fails_download) {
      EXPECT_TRUE(merged->IsFinished());
      // After a fatal disagreement the main's answer state is left unconfirmed and the merged
      // slice is finished.
      EXPECT_EQ(main.resp()->state, Msg::kStateUnconfirmed);
      continue;
    }
    // The next pass of the main asks for the failed span again.
    RunFilter(f, main);
    deps = Dependents(list);
    ASSERT_EQ(deps.size(), 3u);
    EXPECT_EQ(deps[2]->rangeFirst, 393216u);
    EXPECT_EQ(deps[2]->rangeLast, 524288u);
    EXPECT_FALSE(merged->mss.err.pending);
  }
}

TEST(FilterStreamed, ErasedDependentCountsAsAnError) {
  ContainerTransactions list;
  Transaction& main = list.Push(WithRequest(Get("http://h.test/a.zip")));
  FilterStreams().Process(main, nullptr, nullptr);
  FilterStreamed f(&list);
  Answer(main, Ranged(0, 393215, 600000), FileBytes(0, 393215));
  RunFilter(f, main);
  auto deps = Dependents(list);
  ASSERT_EQ(deps.size(), 2u);
  // Its connection was refused: the engine erases it without an answer.
  FilterStreamed::DependentEnded(list, *deps[1]);
  SliceStreamed* merged = FilterStreamed::MergedSlice(main);
  EXPECT_EQ(merged->mss.err.num, 1);
  EXPECT_EQ(merged->mss.err.first, 524289);
  // A second error while one is pending ends the download.
  FilterStreamed::DependentEnded(list, *deps[0]);
  // A second error while one is still pending jumps straight to kFatalErrors. The next main pass
  // then marks the download failed.
  EXPECT_EQ(merged->mss.err.num, FilterStreamed::kFatalErrors);
  RunFilter(f, main);
  EXPECT_TRUE(merged->mss.failed);
}

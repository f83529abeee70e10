// The converter filter over transactions made in memory: which answers it converts,
// what the browser's header becomes, and how a failed conversion ends.
#include "conversion/FilterConverter.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "RouteTestSupport.h"
#include "UnitCoder.h"
#include "conversion/ASliceConverter.h"
#include "conversion/ConversionWorker.h"
#include "conversion/SliceInflatorImg.h"
#include "converters/ConversionStop.h"
#include "filters/FilterComplement.h"
#include "local/ErrorPage.h"

namespace {

// Builds a GET transaction on the given route whose chunked 200 answer carries the given PS-Sizes
// value, with the body still to come.
std::unique_ptr<Transaction> Answer(int route, const std::string& ps_sizes) {
  auto t = routetest::WithRequest(routetest::Get("http://site.test/page.html"));
  t->route = route;
  routetest::SetResponse(*t, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPS-Sizes: " + ps_sizes +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n");
  t->resp()->state = Msg::kStateBody;
  return t;
}

}  // namespace

// Only the accelerator route with a leading 2 in PS-Sizes converts. The letter "r" marks deflate
// units; any other letter is only dechunked. When the body converts it leaves the proxy dechunked,
// so Transfer-Encoding must go. PS-Sizes is removed in every case.
TEST(FilterConverter, ConvertsOnlyTheAcceleratorServersCodedAnswers) {
  const std::string page = convtest::PageText(20000);
  const std::string units = convtest::Chunked(convtest::Units(page, 8192), 2500);
  const std::string chunked = convtest::Chunked(page, 3000);
  struct Case {
    const char* name;
    int route;
    const char* ps;
    const std::string* body;
    bool converts;
    std::string want;  // the output stage when it converts
    bool keeps_chunking;  // "Transfer-Encoding" stays for the browser
  };
  const Case cases[] = {
      {"units from the accelerator", kRouteAccelerator, "2r0", &units, true, page, false},
      {"pass-through letter", kRouteAccelerator, "2b0", &chunked, true, page, false},
      {"unknown letter", kRouteAccelerator, "2q0", &chunked, true, page, false},
      {"source digit 1", kRouteAccelerator, "1r0", &units, false, "", true},
      {"code from the origin server", kRouteOrigin, "2r0", &units, false, "", true},
      {"code from a second upstream", kRouteSecondUpstream, "2i0", &chunked, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Answer(c.route, c.ps);
    FilterConverter filter;
    ByteBuffer input;
    input.Append(*c.body);
    // Stage slot 3 of the response direction is where the filter puts its slice; it stays null
    // when nothing is converted.
    DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
    // Marking the answer complete before the one Process call lets the whole body be converted and
    // ended in a single pass.
    t->resp()->state = Msg::kStateComplete;
    filter.Process(*t, &input, slot);
    EXPECT_EQ(FilterConverter::Converts(*t), c.converts);
    // FilterComplement finishes the browser's header, and the header checks below look at its
    // result.
    FilterComplement().Process(*t, nullptr, nullptr);
    EXPECT_EQ(t->RespHeader()->HasField("Transfer-Encoding"), c.keeps_chunking);
    EXPECT_FALSE(t->RespHeader()->HasField("PS-Sizes"));
    if (!c.converts) {
      EXPECT_EQ(*slot, nullptr);
      EXPECT_EQ(input.View(), *c.body) << "the body passes untouched";
      continue;
    }
    ASSERT_NE(*slot, nullptr);
    EXPECT_TRUE(input.Empty());
    EXPECT_TRUE((*slot)->Data()->View() == c.want);
  }
}

// Byte 2 is set to 0x80, as in the "invalid dictionary byte" inflation case, so the conversion
// fails on its first unit.
TEST(FilterConverter, FailedConversionEndsOnlyItsTransaction) {
  std::string broken = convtest::Units("hello", 100);
  broken[2] = static_cast<char>(0x80);
  const std::string body = convtest::Chunked(broken, 100);
  struct Case {
    const char* name;
    bool header_sent;
  };
  for (const Case& c : {Case{"before the header went out", false}, Case{"after the header went out", true}}) {
    SCOPED_TRACE(c.name);
    auto t = Answer(kRouteAccelerator, "2r0");
    FilterConverter filter;
    DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
    ByteBuffer input;
    if (c.header_sent) {
      // After this pass the header counts as sent, so the failure can no longer change the status.
      filter.Process(*t, &input, slot);  // the first pass, nothing of the body yet
      t->resp()->first_pass = false;
      t->answerStarted = true;  // the browser writer sent the header
    }
    input.Append(body);
    filter.Process(*t, &input, slot);
    auto* slice = dynamic_cast<ASliceConverter*>(*slot);
    ASSERT_NE(slice, nullptr);
    EXPECT_TRUE(slice->Failed());
    // In both cases the socket is closed and the answer is marked unconfirmed. Once a 200 header
    // has gone out, closing the connection is what reports the failure.
    EXPECT_TRUE(t->closeDownSocket);
    EXPECT_EQ(t->resp()->state, Msg::kStateUnconfirmed);
    EXPECT_EQ(t->RespHeader()->Status(), c.header_sent ? 200 : 502);
    if (c.header_sent) {
      EXPECT_FALSE(slice->HasPending());
    } else {
      // The error page says why, with its length.
      const std::string page(slice->Output().View());
      EXPECT_NE(page.find("502 Bad Gateway"), std::string::npos) << page;
      EXPECT_NE(page.find("http://site.test/page.html"), std::string::npos) << page;
      EXPECT_NE(page.find(slice->FailureReason()), std::string::npos) << page;
      EXPECT_EQ(t->RespHeader()->GetField("Content-Length"), std::to_string(page.size()));
      EXPECT_EQ(t->RespHeader()->GetField("Content-Type"), "text/html; charset=utf-8");
      EXPECT_TRUE(slice->HasPending()) << "the page is still to deliver";
    }
    // Later bytes of the failed body are dropped.
    input.Append("more");
    filter.Process(*t, &input, slot);
    EXPECT_TRUE(input.Empty());
    slice->Output().Clear();  // the browser took the page
    // Once its header went out the transaction may be finished.
    t->resp()->header_pending = false;
    EXPECT_TRUE(t->mayFinish(0));
  }
}

// The status comes from the accelerator's status line, and the PS-Error word selects the text. A
// 200 answer, or an answer from another route, is left as it came, PS-Error included.
TEST(FilterConverter, TheAcceleratorsWordThatItCouldNotGetThePageBecomesTheProxysOwnPage) {
  const std::string body = "origin: [Errno 111] Connection refused\n";
  struct Case {
    const char* name;
    int route;
    const char* status_line;
    const char* failure;
    const char* method;
    int want_status;  // 0: the answer passes untouched
    const char* want_text;
  };
  const Case cases[] = {
      {"refused", kRouteAccelerator, "502 Bad Gateway", "unreachable", "GET", 502,
       "The server site.test cannot be reached."},
      {"no such host", kRouteAccelerator, "502 Bad Gateway", "unresolved", "GET", 502,
       "The host name site.test cannot be resolved."},
      {"no answer in time", kRouteAccelerator, "504 Gateway Timeout", "Timeout", "GET", 504,
       "The server site.test did not answer in time."},
      {"closed without an answer", kRouteAccelerator, "502 Bad Gateway", " closed ", "GET", 502,
       "The server site.test closed the connection without an answer."},
      {"a site the service does not fetch", kRouteAccelerator, "403 Forbidden", "denied", "GET", 403,
       "The accelerator service does not fetch pages of site.test."},
      {"a failure the proxy does not know", kRouteAccelerator, "502 Bad Gateway", "overloaded", "GET", 502,
       "The accelerator service could not get this page from site.test."},
      {"HEAD", kRouteAccelerator, "502 Bad Gateway", "unreachable", "HEAD", 502, ""},
      {"the field on a good answer", kRouteAccelerator, "200 OK", "unreachable", "GET", 0, ""},
      {"the field from the origin server", kRouteOrigin, "502 Bad Gateway", "unreachable", "GET", 0, ""},
      {"the field from a second upstream", kRouteSecondUpstream, "502 Bad Gateway", "unreachable", "GET", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = routetest::Get("http://site.test/page.html");
    request.replace(0, 3, c.method);
    auto t = routetest::WithRequest(request);
    t->route = c.route;
    routetest::SetResponse(*t, std::string("HTTP/1.1 ") + c.status_line + "\r\nPS-Error: " + c.failure +
                                   "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n");
    t->resp()->state = Msg::kStateBody;
    FilterConverter filter;
    DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
    // The service's words come in two pieces, the second after the first pass.
    ByteBuffer input;
    // The first 10 bytes arrive in the first pass and the rest in a later one; neither part may
    // reach the browser.
    input.Append(body.substr(0, 10));
    filter.Process(*t, &input, slot);
    t->resp()->first_pass = false;
    input.Append(body.substr(10));
    filter.Process(*t, &input, slot);
    if (c.want_status == 0) {
      EXPECT_EQ(*slot, nullptr);
      EXPECT_EQ(input.View(), body) << "the answer passes untouched";
      continue;
    }
    EXPECT_TRUE(input.Empty()) << "the service's own words are dropped";
    ASSERT_NE(*slot, nullptr);
    const HttpHeaderResp& h = *t->RespHeader();
    EXPECT_EQ(h.Status(), c.want_status);
    EXPECT_FALSE(h.HasField("PS-Error"));
    EXPECT_EQ(h.GetField("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(h.GetField("Cache-Control"), "no-store");
    EXPECT_TRUE(t->closeDownSocket);
    const std::string page((*slot)->Data()->View());
    EXPECT_EQ(h.GetField("Content-Length"), std::to_string(page.size()));
    // A HEAD answer gets the same header but no page, so its Content-Length is "0".
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(page, "");
      continue;
    }
    // The page the proxy gives when it asks the site itself.
    EXPECT_EQ(page, ErrorPage::Body(c.want_status, h.Reason().c_str(), c.want_text));
    EXPECT_NE(page.find(c.want_text), std::string::npos) << page;
  }
}

TEST(FilterConverter, AnEndedAnswerIsPendingUntilTheFilterConcludedIt) {
  // The header came alone and the service closed: no byte comes with the end, yet
  // the filter must run once more to find the body cut short.
  auto t = Answer(kRouteAccelerator, "2r0");
  FilterConverter filter;
  DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
  ByteBuffer input;
  filter.Process(*t, &input, slot);
  ASSERT_NE(*slot, nullptr);
  // With the state still Body and no bytes, the slice has nothing to do; changing the state to
  // unconfirmed is what makes it pending again.
  EXPECT_FALSE((*slot)->HasPending());
  t->resp()->first_pass = false;
  t->answerStarted = true;  // the header went to the browser
  t->resp()->state = Msg::kStateUnconfirmed;
  EXPECT_TRUE((*slot)->HasPending());
  // This pass has no input at all, yet it finds the unit stream cut short and fails, which clears
  // the pending flag.
  filter.Process(*t, &input, slot);
  auto* slice = dynamic_cast<ASliceConverter*>(*slot);
  EXPECT_TRUE(slice->Failed());
  EXPECT_FALSE(slice->HasPending());
}

TEST(FilterConverter, AConverterThatCannotBeCreatedFailsItsTransaction) {
  // Each image kind: the converter cannot be made, so nothing of the coded image may
  // reach the browser as if it had been converted.
  for (int kind : {SliceInflatorImg::kTypePwc, SliceInflatorImg::kTypeJ2k, SliceInflatorImg::kTypeFlash}) {
    SCOPED_TRACE(kind);
    auto t = Answer(kRouteAccelerator, "2i0");
    FilterConverter filter;
    DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
    *slot = new SliceInflatorImg(95, [](int, ConvStream&, const ConvParams&, bool& created) {
      created = false;
      return static_cast<int>(kConvNoConverter);
    });
    dynamic_cast<ASliceConverter*>(*slot)->WatchMessage(t->resp());
    const std::string payload(500, 'x');
    ByteBuffer input;
    input.Append(convtest::Chunked(convtest::ImageHeader(kind, 500) + payload, 200));
    t->resp()->state = Msg::kStateComplete;
    filter.Process(*t, &input, slot);
    auto* slice = dynamic_cast<ASliceConverter*>(*slot);
    ASSERT_NE(slice, nullptr);
    EXPECT_TRUE(slice->Failed());
    EXPECT_TRUE(input.Empty());
    EXPECT_EQ(t->RespHeader()->Status(), 502);
    // The Content-Length must match the error page that replaced the image.
    EXPECT_EQ(t->RespHeader()->GetField("Content-Length"), std::to_string(slice->Output().Size()));
    EXPECT_NE(slice->Output().View().find("the image converter could not be created"), std::string::npos);
    EXPECT_FALSE(t->answerHeld) << "the error page goes out at once";
  }
}

namespace {

using namespace std::chrono_literals;

// A converter that waits for the test's word, then copies its input reversed; one that
// runs until it is asked to stop.
std::atomic<bool> g_go{false};
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop_seen{false};
// Busy-waits on g_go, then writes the input reversed, takes that many bytes from avail_out and
// reports the same count as total_out.
int WaitThenReverse(int, ConvStream& s, const ConvParams&, bool& created) {
  created = true;
  while (!g_go.load()) std::this_thread::sleep_for(1ms);
  for (uint32_t i = 0; i < s.avail_in; ++i) s.next_out[i] = s.next_in[s.avail_in - 1 - i];
  s.avail_out -= s.avail_in;
  s.total_out = s.avail_in;
  return kConvOk;
}
// Polls ConversionStop::Requested every millisecond and records that it saw the stop before
// returning.
int UntilStopped(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  g_started = true;
  while (!ConversionStop::Requested()) std::this_thread::sleep_for(1ms);
  g_stop_seen = true;
  return kConvJpegStage;
}
// The same, working all the while (its processor time counts against the time limit).
std::atomic<uint64_t> g_spun{0};
// Spins without sleeping so that it uses processor time; storing n in g_spun keeps the loop's
// result in use.
int WorksUntilStopped(int, ConvStream&, const ConvParams&, bool& created) {
  created = true;
  g_started = true;
  uint64_t n = 0;
  while (!ConversionStop::Requested()) n = n * 6364136223846793005u + 1442695040888963407u;
  g_spun = n;
  g_stop_seen = true;
  return kConvJpegStage;
}

// An image answer complete at the proxy, its slice converting with `run` on `worker`.
std::unique_ptr<Transaction> ImageAnswer(ConversionWorker& worker, SliceInflatorImg::ConverterRun run,
                                         const std::string& payload) {
  auto t = Answer(kRouteAccelerator, "2i0");
  DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
  // A slice built with a run function and a worker hands its conversion to that worker instead of
  // converting inline.
  auto* slice = new SliceInflatorImg(95, run, &worker);
  slice->WatchMessage(t->resp());
  *slot = slice;
  t->resp()->state = Msg::kStateComplete;
  ByteBuffer input;
  input.Append(convtest::Chunked(convtest::ImageHeader(SliceInflatorImg::kTypeJ2k,
                                                       static_cast<uint32_t>(payload.size())) + payload, 300));
  // A temporary filter processes the whole chunked image at once, and this is where the conversion
  // is handed to the worker.
  FilterConverter(&worker).Process(*t, &input, slot);
  return t;
}

// Waits up to 10 seconds for the worker's wake handle to become readable, then clears it so the
// next wait starts fresh.
void AwaitWake(ConversionWorker& worker) {
  pollfd p{worker.WakeHandle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  worker.ClearWake();
}

}  // namespace

TEST(FilterConverter, ImagesConvertOnTheWorkerWhileTheTransactionWaits) {
  // g_go is shared by all tests, so it is reset before a converter can read it.
  g_go = false;
  ConversionWorker worker;
  const std::string payload = "0123456789";
  auto t = ImageAnswer(worker, &WaitThenReverse, payload);
  DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
  auto* slice = dynamic_cast<SliceInflatorImg*>(*slot);
  ASSERT_NE(slice, nullptr);
  // Handed over: nothing to deliver yet, but the answer is not done, and nothing of it
  // goes to the browser meanwhile.
  EXPECT_TRUE(t->answerHeld);
  EXPECT_TRUE(slice->IsConverting());
  EXPECT_TRUE(slice->HasPending());
  EXPECT_TRUE(slice->Output().Empty());
  EXPECT_TRUE(t->converting);
  ByteBuffer none;
  FilterConverter filter(&worker);
  // A pass made before g_go is set must leave the conversion running.
  filter.Process(*t, &none, slot);
  EXPECT_TRUE(slice->IsConverting()) << "still waiting for the converter";
  g_go = true;
  AwaitWake(worker);
  // The pass after the wake collects the finished result and releases the held answer.
  filter.Process(*t, &none, slot);
  EXPECT_FALSE(slice->IsConverting());
  EXPECT_FALSE(t->converting);
  EXPECT_EQ(slice->result(), kConvOk);
  EXPECT_EQ(slice->Output().View(), std::string(payload.rbegin(), payload.rend()));
  EXPECT_EQ(t->RespHeader()->Status(), 200);
  // Held until now, the answer goes with the converted length.
  EXPECT_FALSE(t->answerHeld);
  // Reversing keeps the length, so the Content-Length is 10, the payload's size.
  EXPECT_EQ(t->RespHeader()->GetField("Content-Length"), std::to_string(payload.size()));
}

TEST(FilterConverter, AConversionPastTheDeadlineFailsOnlyItsTransaction) {
  g_stop_seen = false;
  g_go = false;
  // The 100 ms limit is what the failure reason reports as 0.1 seconds of work.
  ConversionWorker worker(100ms);
  auto slow = ImageAnswer(worker, &WorksUntilStopped, "slow image");
  auto other = ImageAnswer(worker, &WaitThenReverse, "other");
  ByteBuffer none;
  FilterConverter filter(&worker);
  auto* slice = dynamic_cast<SliceInflatorImg*>(*slow->StageSlot(kDirectionResponse, 3));
  // Looked at in every pass until its run used the limit.
  for (int i = 0; i < 1000 && !slice->Failed(); ++i) {
    std::this_thread::sleep_for(10ms);
    filter.Process(*slow, &none, slow->StageSlot(kDirectionResponse, 3));
  }
  EXPECT_TRUE(slice->Failed());
  EXPECT_EQ(slice->FailureReason(), "it was not converted within 0.1 seconds of work");
  EXPECT_FALSE(slow->answerHeld);
  EXPECT_FALSE(slow->converting);
  EXPECT_EQ(slow->RespHeader()->Status(), 502);
  // The converter was asked to stop; the other answer is untouched.
  for (int i = 0; i < 1000 && !g_stop_seen; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(g_stop_seen);
  EXPECT_TRUE(other->converting);
  EXPECT_TRUE(other->answerHeld);
  EXPECT_EQ(other->RespHeader()->Status(), 200);
  // Setting g_go releases the other answer's converter so that the worker can finish.
  g_go = true;
}

TEST(FilterConverter, AnAnswerThatGoesAwayStopsItsConversion) {
  g_started = false;
  g_stop_seen = false;
  ConversionWorker worker;
  auto t = ImageAnswer(worker, &UntilStopped, "image");
  ASSERT_TRUE(t->converting);
  for (int i = 0; i < 1000 && !g_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(g_started);
  // Destroying the transaction while its conversion runs must lead to a stop request, which
  // UntilStopped records in g_stop_seen.
  t.reset();  // the browser left: the transaction and its slice end
  for (int i = 0; i < 1000 && !g_stop_seen; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(g_stop_seen);
}

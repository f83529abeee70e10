// The converter filter over transactions made in memory: which answers it converts,
// what the browser's header becomes, and how a failed conversion ends.
#include "conversion/FilterConverter.h"

#include <gtest/gtest.h>

#include "RouteTestSupport.h"
#include "UnitCoder.h"
#include "conversion/ASliceConverter.h"
#include "conversion/SliceInflatorImg.h"
#include "filters/FilterComplement.h"

namespace {

std::unique_ptr<Transaction> Answer(int route, const std::string& ps_sizes) {
  auto t = routetest::WithRequest(routetest::Get("http://site.test/page.html"));
  t->route = route;
  routetest::SetResponse(*t, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPS-Sizes: " + ps_sizes +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n");
  t->resp()->state = Msg::kStateBody;
  return t;
}

}  // namespace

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
    DesignSlice** slot = t->StageSlot(kDirectionResponse, 3);
    t->resp()->state = Msg::kStateComplete;
    filter.Process(*t, &input, slot);
    EXPECT_EQ(FilterConverter::Converts(*t), c.converts);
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
      filter.Process(*t, &input, slot);  // the first pass, nothing of the body yet
      t->resp()->first_pass = false;
    }
    input.Append(body);
    filter.Process(*t, &input, slot);
    auto* slice = dynamic_cast<ASliceConverter*>(*slot);
    ASSERT_NE(slice, nullptr);
    EXPECT_TRUE(slice->Failed());
    EXPECT_FALSE(slice->HasPending());
    EXPECT_TRUE(t->closeDownSocket);
    EXPECT_EQ(t->resp()->state, Msg::kStateUnconfirmed);
    EXPECT_EQ(t->RespHeader()->Status(), c.header_sent ? 200 : 502);
    if (!c.header_sent) {
      EXPECT_EQ(t->RespHeader()->GetField("Content-Length"), "0");
    }
    // Later bytes of the failed body are dropped.
    input.Append("more");
    filter.Process(*t, &input, slot);
    EXPECT_TRUE(input.Empty());
    // Once its header went out the transaction may be finished.
    t->resp()->header_pending = false;
    EXPECT_TRUE(t->mayFinish(0));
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
  EXPECT_FALSE((*slot)->HasPending());
  t->resp()->first_pass = false;
  t->resp()->state = Msg::kStateUnconfirmed;
  EXPECT_TRUE((*slot)->HasPending());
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
    EXPECT_FALSE(slice->HasPending());
    EXPECT_TRUE(input.Empty());
    EXPECT_EQ(t->RespHeader()->Status(), 502);
    EXPECT_EQ(t->RespHeader()->GetField("Content-Length"), "0");
  }
}

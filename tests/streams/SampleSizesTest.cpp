// The sizes a finished transaction leaves in the statistics.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Manager/ModuleManager.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

// A transaction whose answer arrived: header and body as received.
std::unique_ptr<Transaction> Received(const std::string& header, const std::string& body, int route, int kind) {
  auto t = std::make_unique<Transaction>();
  t->route = route;
  t->streamKind = kind;
  t->SetGeneratedResponse(std::make_unique<Msg>());
  Msg* m = t->resp();
  ByteBuffer b;
  b.Append(header);
  // FindHeader parses the header bytes in the buffer into m->header. If it fails, the helper
  // returns null, and the test's ASSERT_TRUE stops on that case.
  if (!FindHeader(2, b, m->header)) return nullptr;
  m->state = Msg::kStateComplete;
  const std::string all = header + body;
  // Header and body go in as one received stream of header.size() + body.size() bytes, e.g. 44 +
  // 1000 for the plain header. The size is narrowed to uint32_t.
  m->Receive()->AppendReceived(all.data(), static_cast<uint32_t>(all.size()));
  // The chunk walk reads the accelerator's sizes from the last chunk.
  if (m->header->IsChunked()) (void)m->Receive()->ChunksUpdate(*m->header, t->IsAcceleratedResponse(), false, t->id());
  return t;
}

}  // namespace

// Every case goes through MakeSample with end time 12345, and the end must come back unchanged.
// For the dependent cases the adjustment is truncated before it multiplies: sqrt(4) = 2 gives 1000
// * 2 = 2000. sqrt(0.75) is about 0.866, which truncates to 0 and gives 0.
TEST(SampleSizes, ByRouteAndStreamKind) {
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  const std::string body(1000, 'x');
  const std::string accel = "HTTP/1.1 200 OK\r\nPS-Sizes: 1r0\r\nContent-Length: 1000\r\n\r\n";
  const std::string accel_chunked = "HTTP/1.1 200 OK\r\nPS-Sizes: 1r0\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "5\r\nhello\r\n0; in=100; out=400\r\n\r\n";
  struct Case {
    const char* name;
    std::string header, body;
    int route, kind;
    double adj_dsl;
    uint32_t orig, compressed;
  } const cases[] = {
      {"from the origin: the body as it came", plain, body, kRouteOrigin, Transaction::kStreamPlain, 0.75, 1000, 1000},
      {"from the accelerator without its sizes: a fifth", accel, body, kRouteAccelerator, Transaction::kStreamPlain,
       0.75, 1000, 200},
      {"from the accelerator with its sizes", accel_chunked, chunks, kRouteAccelerator, Transaction::kStreamPlain,
       0.75, 400, 100},
      {"dependent stream: times int(sqrt(0.75)) = 0", plain, body, kRouteOrigin, Transaction::kStreamDependent, 0.75,
       1000, 0},
      {"dependent stream: times int(sqrt(4)) = 2", plain, body, kRouteOrigin, Transaction::kStreamDependent, 4.0, 1000,
       2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Received(c.header, c.body, c.route, c.kind);
    ASSERT_TRUE(t);
    const TimeData s = ModuleManager::MakeSample(*t, 12345, c.adj_dsl);
    EXPECT_EQ(s.size_orig, c.orig);
    EXPECT_EQ(s.size_compressed, c.compressed);
    EXPECT_EQ(s.end, 12345u);
  }
  // Without an answer both sizes are 0.
  Transaction none;
  const TimeData s = ModuleManager::MakeSample(none, 7, 0.75);
  EXPECT_EQ(s.size_orig, 0u);
  EXPECT_EQ(s.size_compressed, 0u);
}

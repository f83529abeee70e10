// A whole answer through the proxy's response path: bytes as the server
// connection delivers them, in pieces sized from the input, through the response
// state machine (header, interim answers, body length, chunk walk, the close)
// and, once the header is known, the converter filter with the slice it makes
// (units, images, pass-through), its output drained as the browser side would.
// The first byte picks the route, the request's method and how the connection
// ends; the second seeds the piece sizes. Bounded: every input must finish
// within the fuzzer's time limit, however large the image its bytes declare.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion/FilterConverter.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"
#include "tests/fuzz/FuzzConversionBudget.h"

namespace {

constexpr int kConverterStage = 3;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DivideConversionBudgetsForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  uint32_t seed = data[1];
  std::string_view answer(reinterpret_cast<const char*>(data + 2), size - 2);

  Transaction t(new SocketPseudo);
  t.route = (mode & 1) ? kRouteOrigin : kRouteAccelerator;
  const std::string request = std::string((mode & 2) ? "HEAD" : "GET") +
                              " http://site.test/a.jpg HTTP/1.1\r\nHost: site.test\r\n\r\n";
  t.req()->Receive()->AppendReceived(request.data(), static_cast<uint32_t>(request.size()));
  t.UpdateState(kDirectionRequest);
  auto* server = new SocketPseudo;
  t.AttachServerSocket(server);
  t.resp()->AttachSocket(server, true);

  FilterConverter filter;
  DesignSlice** slot = t.StageSlot(kDirectionResponse, kConverterStage);
  Msg* resp = t.resp();
  SliceZero* slice = resp->Receive();
  int last_state = resp->state;
  auto pass = [&] {
    t.UpdateState(kDirectionResponse);
    // A message's state only moves forward.
    Check(resp->state >= last_state || last_state == Msg::kStateReading);
    last_state = resp->state;
    if (resp->state >= Msg::kStateBody && resp->header) {
      filter.Process(t, &slice->Current(), slot);
      t.FiltersRan(kDirectionResponse);
      if (*slot && (*slot)->Data()) (*slot)->Data()->Clear();
    }
  };

  size_t pos = 0;
  while (pos < answer.size() && !resp->IsEnded()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 512;
    if (n > answer.size() - pos) n = answer.size() - pos;
    slice->RestoreHeldBack();
    slice->AppendReceived(answer.data() + pos, static_cast<uint32_t>(n));
    pos += n;
    pass();
  }
  if (!resp->IsEnded()) {
    server->changeState((mode & 4) ? SocketPipeline::kFailed : SocketPipeline::kClosedByPeer);
    pass();
  }
  return 0;
}

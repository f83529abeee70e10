// The multi-stream filters over outside input: a browser's request fields (with the
// proxy's ETag tags in them) and the origin's answers to the main and to a dependent
// range request. Input: request fields, NUL, main answer header, NUL, dependent
// answer header, NUL, body bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/FilterStreamed.h"
#include "filters/FilterStreams.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "system/HttpDate.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

namespace {

// Returns the bytes before the next NUL and moves `in` past that NUL. With no NUL left, the whole
// rest is returned and `in` becomes empty, so every later part is empty. Example: "a\0b" gives "a"
// and leaves "b"; the next call gives "b" and leaves nothing.
std::string_view Take(std::string_view& in) {
  const size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return part;
}

// Gives `t` a generated response, parses `header` plus a blank line into it and queues `body` as
// received bytes. Returns false, with nothing received, when FindHeader fails or yields no header.
bool Answer(Transaction& t, std::string_view header, std::string_view body) {
  t.SetGeneratedResponse(std::make_unique<Msg>());
  Msg* m = t.resp();
  ByteBuffer b;
  b.Append(header);
  b.Append("\r\n\r\n");
  if (!FindHeader(2, b, m->header) || !m->header) return false;
  m->state = Msg::kStateBody;
  m->Receive()->AppendReceived(body.data(), static_cast<uint32_t>(body.size()));
  return true;
}

// Without a response there is nothing to filter. Otherwise the filter sees what the response's
// receive slice holds, for stage slot 2 of the response direction, and the transaction records
// that its response filters ran.
void Pass(FilterStreamed& f, Transaction& t) {
  if (!t.resp()) return;
  f.Process(t, t.resp()->Receive()->Data(), t.StageSlot(kDirectionResponse, 2));
  t.FiltersRan(kDirectionResponse);
}

}  // namespace

// The input splits at its first three NULs: request fields, main answer header, dependent answer
// header, and everything after is the body both answers share.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view fields = Take(in);
  const std::string_view main_answer = Take(in);
  const std::string_view dep_answer = Take(in);
  const std::string_view body = in;

  ContainerTransactions list;
  auto owned = std::make_unique<Transaction>();
  ByteBuffer req;
  req.Append("GET http://h.test/a.zip HTTP/1.1\r\nHost: h.test\r\n");
  req.Append(fields);
  req.Append("\r\n\r\n");
  // The fuzzed fields follow a fixed request line and Host field; input whose request does not
  // parse ends the run.
  if (!FindHeader(1, req, owned->req()->header) || !owned->req()->header) return 0;
  owned->req()->state = Msg::kStateBody;
  Transaction& main = list.Push(std::move(owned));
  FilterStreams().Process(main, nullptr, nullptr);
  // Only a request that FilterStreams marks as the main stream goes on to the streamed filter.
  if (main.streamKind != Transaction::kStreamMain) return 0;
  FilterStreamed f(&list);
  if (!Answer(main, main_answer, body)) return 0;
  // The filter runs twice over the same main answer before any dependent is looked at.
  Pass(f, main);
  Pass(f, main);
  // The walk covers transactions the filter added to `list`. Each dependent gets the dependent
  // header with the same body. It is passed a second time even when Answer failed, and then Pass
  // returns at once if the transaction has no response.
  for (auto p = list.Begin(); !list.AtEnd(p); p = list.Next(p)) {
    Transaction& t = list.At(p);
    if (t.streamKind != Transaction::kStreamDependent) continue;
    if (Answer(t, dep_answer, body)) Pass(f, t);
    Pass(f, t);
  }
  Pass(f, main);
  return 0;
}

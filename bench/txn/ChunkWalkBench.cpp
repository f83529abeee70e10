// The chunk walk of a response as the reader meets it: 1460-byte reads appended to the
// receive slice, the walk after each read, a filter taking the bytes. Against the same
// reads appended and taken without a walk (the "copy" rows), so the walk's share of a
// read shows as the ratio of the two. Chunks of 8 KiB (usual servers) and of 16 bytes
// (a worst case of size lines).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http/HttpHeader.h"
#include "transaction/SliceZero.h"

namespace {

constexpr size_t kBodyBytes = 1 << 20;
constexpr size_t kReadBytes = 1460;
const std::string kHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string ChunkedBody(size_t chunk) {
  std::string body;
  const std::string data(chunk, 'x');
  char line[32];
  for (size_t done = 0; done < kBodyBytes; done += chunk) {
    std::snprintf(line, sizeof line, "%zx\r\n", chunk);
    body += line;
    body += data;
    body += "\r\n";
  }
  return body + "0\r\n\r\n";
}

void Run(benchmark::State& state, bool walk) {
  const std::string body = ChunkedBody(static_cast<size_t>(state.range(0)));
  HttpHeaderResp header;
  if (header.ParseText(kHeader) != HttpHeader::ParseResult::kOk) state.SkipWithError("header");
  header.SetHeaderLength(static_cast<uint32_t>(kHeader.size()));
  for (auto _ : state) {
    SliceZero z;
    z.AppendReceived(kHeader.data(), static_cast<uint32_t>(kHeader.size()));
    z.Current().Consume(static_cast<uint32_t>(kHeader.size()));
    int64_t result = SliceZero::kChunksNeedMore;
    for (size_t pos = 0; pos < body.size(); pos += kReadBytes) {
      size_t n = std::min(kReadBytes, body.size() - pos);
      z.AppendReceived(body.data() + pos, static_cast<uint32_t>(n));
      if (walk) result = z.ChunksUpdate(header, false, false, "");
      z.Current().Consume(z.Current().Size());
    }
    if (walk && result != static_cast<int64_t>(body.size())) state.SkipWithError("walk did not end");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_Walk(benchmark::State& state) { Run(state, true); }
void BM_Copy(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_Walk)->Arg(8192)->Arg(16);
BENCHMARK(BM_Copy)->Arg(8192)->Arg(16);

}  // namespace

BENCHMARK_MAIN();

// The per-request costs of routing: the similar-page search against maps of growing
// size (it looks at a fixed number of neighbours, so its cost should not grow), the
// advertisement classification against the shipped list, and the whole routing filter.
#include <benchmark/benchmark.h>

#include <string>

#include "Manager/ConfigRecord.h"
#include "adrules/AdRules.h"
#include "filters/FilterControl.h"
#include "http/FindHeader.h"
#include "platform/Clock.h"
#include "refcache/UrlMap.h"
#include "transaction/Transaction.h"

namespace {

// Appends text to a buffer and returns whatever FindHeader stores in h, which starts out null.
std::unique_ptr<HttpHeader> Parse(const std::string& text) {
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  FindHeader(1, b, h);
  return h;
}

const std::string kRequest =
    "GET http://www.example.com/news/world/article-12345.html HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html\r\nAccept-Encoding: gzip\r\n"
    "Cookie: session=abc\r\nReferer: http://www.example.com/\r\n\r\n";

void BM_SelectBestUri(benchmark::State& state) {
  const int64_t now = kv::CalendarNowMs();
  UrlMap map;
  // Offers range(0) URLs spread over 97 hosts; every query below uses page number i*7 followed by
  // "x", so no query string equals an offered URL.
  for (int64_t i = 0; i < state.range(0); ++i) {
    map.Offer("http://host" + std::to_string(i % 97) + ".example.com/section/page-" + std::to_string(i) + ".html", now,
              20000, 1, now);
  }
  int i = 0;
  for (auto _ : state) {
    auto best = map.selectBestUri("http://host" + std::to_string(i % 97) + ".example.com/section/page-" +
                                  std::to_string(i * 7) + "x.html");
    benchmark::DoNotOptimize(best);
    ++i;
  }
}
BENCHMARK(BM_SelectBestUri)->Arg(1000)->Arg(100000);

void BM_AdClassify(benchmark::State& state) {
  auto h = Parse(kRequest);
  // dynamic_cast gives null when the parsed header is not a request, and the loop dereferences
  // req, so kRequest must parse as a request.
  auto* req = dynamic_cast<HttpHeaderReq*>(h.get());
  const AdRules& rules = AdRules::BuiltIn();
  for (auto _ : state) benchmark::DoNotOptimize(rules.AdClassify(*req, 75));
}
BENCHMARK(BM_AdClassify);

void BM_FilterControl(benchmark::State& state) {
  ConfigRecord config;
  config.Proxy0 = "127.0.0.1";
  SettingsRecord settings{};
  RouteEnvironment env;
  env.config = &config;
  env.settings = &settings;
  env.ad_rules = &AdRules::BuiltIn();
  FilterControl f(env);
  for (auto _ : state) {
    // The header is parsed anew for each fresh Transaction inside the loop, so the parsing cost is
    // part of this row's time.
    Transaction t;
    t.req()->header = Parse(kRequest);
    t.req()->state = Msg::kStateBody;
    benchmark::DoNotOptimize(f.Control(t));
  }
}
BENCHMARK(BM_FilterControl);

}  // namespace

BENCHMARK_MAIN();

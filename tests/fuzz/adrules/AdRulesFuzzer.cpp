// The rule-file reader over arbitrary text; a file it takes must classify requests
// without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adrules/AdRules.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::Result<AdRules> r = AdRules::Parse(text);
  // A rule file the reader refuses ends the run here, so only parsed rule sets are driven through
  // the classifiers below.
  if (!r) return 0;
  ByteBuffer b;
  // One fixed request, with an ad-like URL, agent and referer, ending in the blank line that
  // closes its header block.
  b.Append("GET http://ads.example.com/banner/x.gif?q=1 HTTP/1.1\r\nHost: ads.example.com\r\n"
           "User-Agent: Gator\r\nReferer: http://search.invalid/results?x\r\n\r\n");
  std::unique_ptr<HttpHeader> h;
  if (FindHeader(1, b, h)) {
    if (auto* req = dynamic_cast<HttpHeaderReq*>(h.get())) {
      // Both checks run with each of three values of the second argument: 0, 60 and 100.
      for (int a : {0, 60, 100}) {
        (void)r->AdClassify(*req, a, "client.exe");
        (void)r->OldStyleCheck(*req, a);
      }
    }
  }
  // PathScore is handed this bool's address as its last argument.
  bool flash = false;
  (void)r->PathScore("www.example.co.uk", "http://www.example.co.uk/ads/", &flash);
  (void)r->IsAdwareClientHost("srv.example.net");
  (void)r->IsDirectHost("a.update.test");
  return 0;
}

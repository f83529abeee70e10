#pragma once
// Requests for the local-answer tests, parsed as the proxy parses them.
#include <memory>
#include <string>

#include "Manager/ConfigRecord.h"
#include "filters/RouteEnvironment.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "tests/route/RouteTestSupport.h"
#include "transaction/Transaction.h"

namespace localtest {

// Requests are parsed and built as in the routing tests.
using routetest::Get;
using routetest::Parse;
using routetest::WithRequest;

// The generated answer's header and body ("" when none).
struct Answer {
  bool present = false;
  int status = 0;
  std::string header;
  std::string body;
};

inline Answer AnswerOf(Transaction& t) {
  Answer a;
  HttpHeaderResp* h = t.RespHeader();
  if (!h) return a;
  a.present = true;
  a.status = h->Status();
  a.header = h->Text();
  for (int k = 0; k < 21; ++k) {
    DesignSlice** s = t.StageSlot(kDirectionResponse, k);
    if (s && *s && (*s)->Data()) {
      ByteBuffer* b = (*s)->Data();
      a.body = std::string(b->View());
      break;
    }
  }
  return a;
}

// An environment of fresh records (no ads, no acceleration).
struct Env {
  ConfigRecord config;
  SettingsRecord settings{};
  RouteEnvironment Make() {
    RouteEnvironment e;
    e.config = &config;
    e.settings = &settings;
    return e;
  }
};

}  // namespace localtest

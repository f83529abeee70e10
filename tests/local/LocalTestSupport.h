#pragma once
// Requests for the local-answer tests, parsed as the proxy parses them.
#include <memory>
#include <string>

#include "Manager/ConfigRecord.h"
#include "filters/RouteEnvironment.h"
#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "transaction/Transaction.h"

namespace localtest {

inline std::unique_ptr<HttpHeader> Parse(int direction, const std::string& text) {
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  if (!FindHeader(direction, b, h)) return nullptr;
  return h;
}

// "GET <url> HTTP/1.1" with Host from the URL and the given further lines.
inline std::string Get(const std::string& url, const std::string& lines = "") {
  std::string host = url.substr(url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + lines + "\r\n";
}

// A transaction whose request header is complete (state 2, first pass).
inline std::unique_ptr<Transaction> WithRequest(const std::string& text) {
  auto t = std::make_unique<Transaction>();
  t->req()->header = Parse(1, text);
  t->req()->state = Msg::kStateBody;
  return t;
}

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

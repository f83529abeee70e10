#pragma once
// Requests and answers for the routing tests, parsed as the proxy parses them.
#include <memory>
#include <string>

#include "http/FindHeader.h"
#include "http/HttpHeader.h"
#include "transaction/Transaction.h"

namespace routetest {

inline std::unique_ptr<HttpHeader> Parse(int direction, const std::string& text) {
  ByteBuffer b;
  b.Append(text);
  std::unique_ptr<HttpHeader> h;
  if (!FindHeader(direction, b, h)) return nullptr;
  return h;
}

inline std::unique_ptr<HttpHeaderReq> Request(const std::string& text) {
  std::unique_ptr<HttpHeader> h = Parse(1, text);
  return std::unique_ptr<HttpHeaderReq>(dynamic_cast<HttpHeaderReq*>(h.release()));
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

inline void SetResponse(Transaction& t, const std::string& text) {
  t.SetGeneratedResponse(std::make_unique<Msg>(Parse(2, text), 0, nullptr));
}

}  // namespace routetest

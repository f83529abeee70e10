#include "filters/FilterControl.h"

#include <strings.h>

#include <memory>
#include <string>

#include "http/HttpHeader.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

namespace {

constexpr char kRefusalBody[] = "This proxy does not open tunnels (CONNECT).\r\n";

// A fixed body made in the proxy.
class SliceFixedBody : public DesignSlice {
 public:
  explicit SliceFixedBody(std::string_view text) { buffer_.Append(text); }
  ByteBuffer* Data() override { return &buffer_; }
  bool HasPending() override { return !buffer_.Empty(); }

 private:
  ByteBuffer buffer_{1024};
};

}  // namespace

void FilterControl::Refuse(Transaction& t) {
  std::string text = "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(sizeof kRefusalBody - 1) + "\r\nConnection: close\r\n\r\n";
  auto h = std::make_unique<HttpHeaderResp>();
  h->ParseText(text);
  h->SetHeaderLength(static_cast<uint32_t>(text.size()));
  t.SetGeneratedResponse(std::make_unique<Msg>(std::move(h), 1, std::make_unique<SliceFixedBody>(kRefusalBody)));
  t.closeDownSocket = true;
  t.req()->header_pending = false;
  Log::Get().Print(Log::kAlways, "%s: CONNECT refused (501)\n", t.Describe());
}

void FilterControl::Process(Transaction& t, ByteBuffer*, DesignSlice**) {
  Msg* req = t.req();
  if (!req || !req->first_pass) return;
  Log& log = Log::Get();
  HttpHeaderReq* h = t.ReqHeader();
  if (!h || !h->IsValid()) {
    t.weight = 1.0;
    t.closeDownSocket = true;
    t.hasBody = true;
    t.isGetOrHead = false;
    t.parentalRoute = false;
    t.route = kRouteOrigin;
    return;
  }
  if (strcasecmp(h->Method().c_str(), "CONNECT") == 0) {
    Refuse(t);
    return;
  }
  if (t.streamKind == Transaction::kStreamDependent) return;

  // The route stays the origin server until the routing rules decide otherwise.
  t.route = kRouteOrigin;
  log.Print(125, "route=%d for %s  reqType=%s'\n", t.route, t.Describe(), RequestKindName(h->Kind().kind));

  const std::string& method = h->Method();
  if (t.route != kRouteAccelerator && h->Version() == 101 && (method == "PUT" || method == "POST")) {
    h->SetVersion(100);
  }
  if (t.route == kRouteOrigin) {
    h->ToOriginForm();
  } else if (t.route == kRouteAccelerator || t.route == kRouteSecondUpstream) {
    h->ToAbsoluteForm();
  }

  const bool close = !h->AllowsKeepAlive() || (t.route == kRouteReported && t.onlineService);
  t.closeDownSocket = close;
  const char* mode = close ? "close" : "keep-alive";
  h->RemoveField("Connection");
  h->RemoveField("Proxy-Connection");
  if (t.route == kRouteOrigin) {
    h->AddField("Connection", mode);
  } else {
    h->AddField("Proxy-Connection", mode);
    h->AddField("Connection", mode);
  }

  t.isGetOrHead = method == "GET" || method == "HEAD";
  t.hasBody = !t.isGetOrHead;
  t.weight = 1.0;

  if (t.fullQuality != 0) {
    t.mayShare = false;
  } else {
    const bool download = h->IsPassBy() || h->Kind().kind == kMediaOther;
    t.mayShare = t.route == kRouteAccelerator || h->Kind().IsMedia() || download || !h->HasField("Cookie");
  }
  log.Print(125, "Control: closeDownSocket=%d\n", t.closeDownSocket ? 1 : 0);
}

#pragma once
// The second request filter: on the first pass over a request header it chooses the
// route (origin server, accelerator server, second upstream proxy, or the destination
// the layered provider reported), sets the connection mode and the request's load
// weight, and, towards the accelerator server, adds the control headers. Requests to
// open a tunnel (CONNECT) are refused here with 501 and closed.
#include <functional>
#include <string>
#include <string_view>

#include "filters/DesignFilter.h"
#include "filters/RouteEnvironment.h"

class HttpHeaderReq;
class ModuleManager;
class UpstreamPool;

class FilterControl : public DesignFilterReq {
 public:
  // The tag the browser add-in appends to image URLs that must come in full quality.
  static constexpr std::string_view kFullQualityTag = "?yn_ryhizyxdeve_048397";
  static constexpr int kFullQuality = 5;
  // Ports of the online service's connections.
  static constexpr int kOnlinePortA = 11523;
  static constexpr int kOnlinePortB = 5190;

  explicit FilterControl(RouteEnvironment environment = {});
  // The engine's filter: the process's configuration and settings, the pool's
  // back-off state of the accelerator server, the manager's dial-up connection, and
  // what makes the reference pages (RouteEnvironment::make_reference).
  explicit FilterControl(UpstreamPool& pool, const ModuleManager* manager = nullptr,
                         std::function<void(Transaction&)> make_reference = {});

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
  // The work of Process: 1 when the header was changed, else 0.
  int Control(Transaction& transaction);
  // 1 or 2 for a request (online: it came through the online service's connection).
  int ChooseRoute(const HttpHeaderReq& request, bool online) const;
  // The load weight of the request.
  double Weight(const HttpHeaderReq& request, std::string_view src_exe) const;
  // A request made ready for the accelerator server that now goes straight to the
  // origin server (the accelerator could not be reached): the control headers go,
  // the request line takes the origin form, only "Connection" stays. True when the
  // header changed.
  static bool PrepareForOrigin(HttpHeaderReq& request);
  // The redirection lines ("DestIP", "DestPort", "SrcExe") when the layered provider
  // wrote them: right after the request line, in its order, and nowhere else.
  static bool ReadPreamble(const HttpHeaderReq& request, std::string (&values)[3]);
  // The request came through the online service's connection.
  static bool IsOnlineDestination(const Transaction& transaction);

  const RouteEnvironment& environment() const { return env_; }

 private:
  void Refuse(Transaction& transaction);
  void TakeReportedDestination(Transaction& transaction, HttpHeaderReq& request) const;
  bool IsDownload(const HttpHeaderReq& request) const;
  bool NamesThisProxy(const HttpHeaderReq& request) const;

  RouteEnvironment env_;
};

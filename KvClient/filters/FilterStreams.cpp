/*
 * Turns a plain GET download into the main stream of a multi-stream download. The proxy's ETag
 * tags are first taken out of the request. A request with its own Range is only flagged, and a
 * conditional one is left alone. Any other is rewritten to ask for bytes 0 to kMainLastByte on a
 * connection closed afterwards.
 */
#include "filters/FilterStreams.h"

#include "filters/StreamEtag.h"
#include "http/HttpHeader.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "transaction/Transaction.h"

bool FilterStreams::IsDownload(const Transaction& t) {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r || !r->IsValid() || r->IsFtp()) return false;
  // Ranges are asked for plain fetches only.
  if (!EqualsNoCase(r->Method(), "GET")) return false;
  return r->IsPassBy();
}

void FilterStreams::Process(Transaction& t, ByteBuffer*, DesignSlice**) {
  Msg* msg = t.req();
  if (!msg || !msg->first_pass || t.streamKind != Transaction::kStreamPlain || t.referencePage) return;
  if (!IsDownload(t)) return;
  HttpHeaderReq& r = *t.ReqHeader();
  checkOurEtag(r, NowCalendarMs());
  if (r.HasField("Range")) {
    t.browserRequestedRange = true;
    return;
  }
  if (r.IsConditional()) return;
  Log::Get().Print(kStreamLogLevel, "start MultiStream\n");
  if (r.HasField("PQ-Version")) {
    const std::string v = r.GetField("PQ-Version");
    if (!v.empty()) {
      std::string flags(1, v[0]);
      // Keeps only the first character, plus "DZ" when the second is 'D', else "Z": "3Dxy" becomes
      // "3DZ", and "3xy" becomes "3Z".
      flags += v.size() > 1 && v[1] == 'D' ? "DZ" : "Z";
      r.ReplaceField("PQ-Version", flags);
    }
  }
  r.RemoveField("Accept-Encoding");
  t.streamKind = Transaction::kStreamMain;
  t.streamGroup = t.serial() != 0 ? t.serial() : 1;
  t.rangeFirst = 0;
  t.rangeLast = kMainLastByte;
  t.browserRequestedRange = true;
  r.SetRange(0, kMainLastByte);
  r.SetConnection("close", true);
  t.closeDownSocket = true;
}

#include "filters/FilterComplement.h"

#include "conversion/FilterConverter.h"
#include "http/HttpHeader.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "transaction/Transaction.h"

namespace {

// Cache-Control without its "private" tokens; false when it had none.
bool DropPrivate(HttpHeader& h) {
  std::vector<std::string> kept;
  bool dropped = false;
  for (size_t i = 0; i < h.FieldCount(); ++i) {
    if (!EqualsNoCase(h.FieldAt(i).first, "Cache-Control")) continue;
    std::string_view v = h.FieldAt(i).second;
    std::string out;
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view token = TrimBlanks(v.substr(pos, comma - pos));
      if (EqualsNoCase(token, "private")) {
        dropped = true;
      } else if (!token.empty()) {
        if (!out.empty()) out += ", ";
        out += token;
      }
      pos = comma + 1;
    }
    kept.push_back(out);
  }
  if (!dropped) return false;
  h.RemoveField("Cache-Control");
  for (const std::string& v : kept) {
    if (!v.empty()) h.AddField("Cache-Control", v);
  }
  return true;
}

}  // namespace

void FilterComplement::Process(Transaction& transaction, ByteBuffer*, DesignSlice**) { Complete(transaction); }

void FilterComplement::Complete(Transaction& t) {
  Msg* msg = t.resp();
  if (!msg || !msg->first_pass || !msg->header) return;
  HttpHeader& h = *msg->header;
  if (!h.IsValid()) {
    t.closeDownSocket = true;
    return;
  }
  if (!h.AllowsKeepAlive()) t.closeDownSocket = true;
  h.RemoveField("Keep-Alive");
  h.SetConnection("close", true);
  const HttpHeaderReq* req = t.ReqHeader();
  if (req && req->Version() <= 100 && h.Version() >= 101) h.SetVersion(100);
  h.RemoveField("PS-Sizes");
  // The code counts only on the accelerator server's answers; from any other server
  // the body passes untouched. The converter took the chunking off and knows the
  // length; a body that did not pass a converter goes as it came, with its own framing.
  DesignSlice** stage = t.StageSlot(kDirectionResponse, kConverterStage);
  const bool converted = FilterConverter::Converts(t) && stage && *stage;
  if (converted) h.RemoveField("Transfer-Encoding");
  if (t.IsAcceleratedResponse() && h.PsFlagD()) DropPrivate(h);
  const int64_t length = h.PsLength();
  const char coding = h.PsCoding();
  // A failed conversion answers "502" with no body.
  if (converted && length >= 0 && coding != 'i' && coding != 'b' && t.RespHeader()->Status() != 502) {
    h.ReplaceField("Content-Length", std::to_string(length));
  }
  Log& log = Log::Get();
  if (log.IsOn(91)) h.DumpFields(91, "to browser ---\n", "---\n");
  log.Print(125, "Complement: closeDownSocket=%d\n", t.closeDownSocket ? 1 : 0);
}

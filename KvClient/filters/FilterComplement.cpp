#include "filters/FilterComplement.h"

#include "http/HttpHeader.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

void FilterComplement::Process(Transaction& t, ByteBuffer*, DesignSlice**) {
  Msg* resp = t.resp();
  if (!resp || !resp->first_pass) return;
  HttpHeader* h = resp->header.get();
  if (!h || !h->IsValid()) {
    t.closeDownSocket = true;
    return;
  }
  if (!h->AllowsKeepAlive()) t.closeDownSocket = true;
  h->RemoveField("Keep-Alive");
  h->SetConnection("close", true);
  Log::Get().Print(125, "Complement: closeDownSocket=%d\n", t.closeDownSocket ? 1 : 0);
}

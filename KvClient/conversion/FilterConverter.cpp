#include "conversion/FilterConverter.h"

#include <exception>

#include "Manager/ConfigRecord.h"
#include "conversion/SliceInflatorImg.h"
#include "conversion/SliceInflatorRZ.h"
#include "http/ControlHeaders.h"
#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "system/Log.h"
#include "transaction/Transaction.h"

bool FilterConverter::Converts(const Transaction& t) {
  const HttpHeaderResp* h = t.RespHeader();
  return h && h->IsValid() && t.IsAcceleratedResponse() && h->PsSource() == kSourceAccelerator;
}

ASliceConverter* FilterConverter::MakeSlice(Transaction& t) const {
  const HttpHeaderResp& h = *t.RespHeader();
  ASliceConverter* slice = nullptr;
  switch (h.PsCoding()) {
    case 'r': {
      const uint8_t* reference = nullptr;
      size_t length = 0;
      if (h.PsReference() != 0) {
        if (t.referencePage && !t.referencePage->body.Empty()) {
          reference = reinterpret_cast<const uint8_t*>(t.referencePage->body.Data());
          length = t.referencePage->body.Size();
        } else {
          // Units that name a window then fail as bad units.
          Log::Get().Assume(false, "FilterConverter", __LINE__);
        }
      }
      slice = new SliceInflatorRZ(reference, length);
      break;
    }
    case 'i':
      slice = new SliceInflatorImg(SliceInflatorImg::JpegQuality(ImageLevel(ConfigRecord::Get().settings)),
                                   &SliceInflatorImg::RunConverter, worker_);
      break;
    default:
      slice = new SliceConverterDummy;
      break;
  }
  if (!h.IsChunked()) slice->SetUnchunked();
  return slice;
}

void FilterConverter::FailTransaction(Transaction& t, ASliceConverter& slice) {
  Msg* resp = t.resp();
  Log::Get().Print(Log::kAlways, "is$ue: (%s) conversion failed: %s\n", t.id().c_str(),
                   slice.FailureReason().c_str());
  // The server connection is not reused after a body the proxy did not take whole.
  t.closeDownSocket = true;
  if (resp->first_pass && resp->header) {
    // The header has not gone out yet: the browser gets an error answer instead.
    HttpHeader& h = *resp->header;
    if (auto* rh = dynamic_cast<HttpHeaderResp*>(&h)) rh->SetStatus(502, "Bad Gateway");
    for (const char* name : {"Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding", "ETag",
                             "Last-Modified", "Expires", "Cache-Control"}) {
      h.RemoveField(name);
    }
    h.AddField("Content-Length", "0");
    h.AddField("Cache-Control", "no-store");
    if (!resp->IsEnded()) resp->state = Msg::kStateUnconfirmed;
    return;
  }
  // Part of the answer went out already: the browser connection is reset.
  if (Msg* req = t.req(); req && req->socket()) req->socket()->changeState(SocketPipeline::kFailed);
  if (!resp->IsEnded()) resp->state = Msg::kStateUnconfirmed;
}

void FilterConverter::Process(Transaction& t, ByteBuffer* input, DesignSlice** output_slot) {
  Msg* resp = t.resp();
  if (!resp || !resp->header || !resp->header->IsValid() || !output_slot) return;
  if (!*output_slot) {
    if (!resp->first_pass || !Converts(t)) return;
    ASliceConverter* made = MakeSlice(t);
    made->WatchMessage(resp);
    *output_slot = made;
    if (made->Failed()) {
      // A converter that could not be set up fails its transaction like any other.
      if (input) input->Clear();
      FailTransaction(t, *made);
      return;
    }
  }
  auto* slice = dynamic_cast<ASliceConverter*>(*output_slot);
  if (!slice) return;
  if (slice->Failed()) {
    // What still comes of a failed body is dropped.
    if (input) input->Clear();
    return;
  }
  try {
    if (input && !input->Empty()) {
      slice->copyRemoveChunking(input->Data(), input->Size());
      input->Consume(input->Size());
    }
    if (!slice->Failed()) {
      if (slice->ChunkingBad()) {
        slice->Fail("bad chunk header");
      } else if (resp->IsEnded() && !slice->ChunkingDone() && slice->IsChunked()) {
        slice->Fail("the body ended before its last chunk");
      } else {
        slice->Convert(resp->state);
      }
    }
    if (resp->IsEnded()) slice->SetConcluded();
  } catch (const std::exception& e) {
    slice->Fail(std::string("exception: ") + e.what());
  }
  t.converting = slice->IsConverting();
  if (slice->Failed()) FailTransaction(t, *slice);
}

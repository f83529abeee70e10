/*
 * Decodes accelerator-coded response bodies for the browser. On a response's first pass, Process
 * picks one of three cases: the error page for a reported server failure, a converter slice placed
 * into the output slot, or nothing. On each later pass it feeds that slice the arriving input,
 * with chunking removed, and lets it convert. A failed slice ends only its own transaction:
 * ReplaceAnswer's error page while nothing went out, a failed browser socket after. A slice that
 * holds its answer keeps answerHeld set until ReleaseAnswer, which gives a whole converted body
 * its length.
 */
#include "conversion/FilterConverter.h"

#include <exception>

#include "Manager/ConfigRecord.h"
#include "conversion/SliceInflatorImg.h"
#include "conversion/SliceInflatorRZ.h"
#include "http/ControlHeaders.h"
#include "filters/FilterGenerator.h"
#include "http/HttpHeader.h"
#include "local/ErrorPage.h"
#include "sockets/SocketPipeline.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "transaction/Transaction.h"

// Only valid headers of accelerated answers whose source digit equals kSourceAccelerator qualify;
// everything else passes unconverted.
bool FilterConverter::Converts(const Transaction& t) {
  const HttpHeaderResp* h = t.RespHeader();
  return h && h->IsValid() && t.IsAcceleratedResponse() && h->PsSource() == kSourceAccelerator;
}

// All of route, an error status (400 or above) and the failure field are needed; an error answer
// without the field goes the normal conversion path.
bool FilterConverter::ReportsServiceFailure(const Transaction& t) {
  const HttpHeaderResp* h = t.RespHeader();
  return h && h->IsValid() && t.route == kRouteAccelerator && h->Status() >= 400 &&
         h->HasField(ErrorPage::kServiceFailureField);
}

std::string FilterConverter::ShareOf(const Transaction& t) {
  const HttpHeaderReq* r = t.ReqHeader();
  if (!r) return {};
  std::string host = r->Host();
  if (r->HasField("Referer")) {
    const std::string field = r->GetField("Referer");
    std::string_view referer = TrimBlanks(field);
    const size_t scheme = referer.find("://");
    if (scheme != std::string_view::npos) {
      referer.remove_prefix(scheme + 3);
      host = std::string(referer.substr(0, referer.find_first_of("/?#")));
    }
  }
  // A host name counts by its domain (a page's servers are one site); an address as
  // it is, port included.
  host = ToLowerAscii(host);
  const size_t colon = host.rfind(':');
  const std::string name = colon == std::string::npos || host.find(']') != std::string::npos ? host : host.substr(0, colon);
  const bool address = name.find_first_not_of("0123456789.") == std::string::npos || name.starts_with('[');
  return address ? host : FilterGenerator::DomainOf(name);
}

ASliceConverter* FilterConverter::MakeSlice(Transaction& t) const {
  const HttpHeaderResp& h = *t.RespHeader();
  ASliceConverter* slice = nullptr;
  // Coding 'r' gets an inflator over the reference page's body as its window, 'i' an image
  // inflator with the configured JPEG quality, the worker and the share; any other coding a dummy
  // slice.
  switch (h.PsCoding()) {
    case 'r': {
      const uint8_t* reference = nullptr;
      size_t length = 0;
      // A nonzero reference with no page body still makes the inflator, with a null window of
      // length zero.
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
                                   &SliceInflatorImg::RunConverter, worker_, ShareOf(t));
      break;
    default:
      slice = new SliceConverterDummy;
      break;
  }
  // The slice removes chunking only while the header says chunked.
  if (!h.IsChunked()) slice->SetUnchunked();
  return slice;
}

// The answer counts as started once flagged or once the delivery stage holds a slice, since the
// browser writer then took the header.
bool FilterConverter::AnswerStarted(Transaction& t) {
  DesignSlice** delivery = t.StageSlot(kDirectionResponse, kDeliveryStage);
  return t.answerStarted || (delivery && *delivery);
}

bool FilterConverter::ReplaceAnswer(Transaction& t, ASliceConverter& slice, int status, const char* reason,
                                    const std::string& text) {
  Msg* resp = t.resp();
  if (AnswerStarted(t) || !resp->header) return false;
  HttpHeader& h = *resp->header;
  if (auto* rh = dynamic_cast<HttpHeaderResp*>(&h)) rh->SetStatus(status, reason);
  // Every field that described the server's body or its caching goes, so none of it is left to
  // describe the error page.
  for (const char* name : {"Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding", "ETag",
                           "Last-Modified", "Expires", "Cache-Control", "Content-Range", "Accept-Ranges",
                           ErrorPage::kServiceFailureField}) {
    h.RemoveField(name);
  }
  const HttpHeaderReq* req = t.ReqHeader();
  // A HEAD request gets no page body, so its Content-Length is 0.
  const std::string page = req && req->Method() == "HEAD" ? std::string() : ErrorPage::Body(status, reason, text);
  h.AddField("Content-Type", ErrorPage::kContentType);
  h.AddField("Content-Length", std::to_string(page.size()));
  h.AddField("Cache-Control", "no-store");
  slice.Output().Append(page);
  if (!resp->IsEnded()) resp->state = Msg::kStateUnconfirmed;
  return true;
}

void FilterConverter::FailTransaction(Transaction& t, ASliceConverter& slice) {
  Msg* resp = t.resp();
  Log::Get().Print(Log::kAlways, "is$ue: (%s) conversion failed: %s\n", t.id().c_str(),
                   slice.FailureReason().c_str());
  // The held answer is let go here, so the error page or the reset is not kept back.
  t.answerHeld = false;
  // The server connection is not reused after a body the proxy did not take whole.
  t.closeDownSocket = true;
  const HttpHeaderReq* req = t.ReqHeader();
  const std::string what = req ? "The answer for " + req->Url() : std::string("The answer");
  // Nothing went out yet: the browser gets an error page instead.
  if (ReplaceAnswer(t, slice, 502, "Bad Gateway",
                    what + " came from the accelerator server in a form the proxy could not turn back: " +
                        slice.FailureReason() + ".")) {
    return;
  }
  // Part of the answer went out already: the browser connection is reset.
  if (Msg* browser = t.req(); browser && browser->socket()) browser->socket()->changeState(SocketPipeline::kFailed);
  if (!resp->IsEnded()) resp->state = Msg::kStateUnconfirmed;
}

// The dummy slice fails at once, so on every later pass Process's failed branch drops whatever
// body still arrives.
void FilterConverter::AnswerServiceFailure(Transaction& t, ByteBuffer* input, DesignSlice** output_slot) {
  const std::string failure = t.RespHeader()->GetField(ErrorPage::kServiceFailureField);
  const HttpHeaderReq* req = t.ReqHeader();
  const ErrorPage::Explanation why =
      ErrorPage::ExplainServiceFailure(TrimBlanks(failure), req ? req->Host() : std::string());
  Log::Get().Print(56, "(%s) the accelerator server could not get the page (%s): %d %s\n", t.id().c_str(),
                   failure.c_str(), why.status, why.reason);
  // The server's own words are dropped as they come; the page takes their place.
  auto* slice = new SliceConverterDummy;
  slice->WatchMessage(t.resp());
  *output_slot = slice;
  slice->Fail("the accelerator server could not get the page");
  if (input) input->Clear();
  t.closeDownSocket = true;
  ReplaceAnswer(t, *slice, why.status, why.reason, why.text);
}

// Only a converted body whose header has not gone out is rewritten: its output now holds the whole
// body, so chunking gives way to an exact length.
void FilterConverter::ReleaseAnswer(Transaction& t, ASliceConverter& slice) {
  t.answerHeld = false;
  Msg* resp = t.resp();
  if (!slice.Converted() || AnswerStarted(t) || !resp || !resp->header) return;
  resp->header->RemoveField("Transfer-Encoding");
  resp->header->ReplaceField("Content-Length", std::to_string(slice.Output().Size()));
}

void FilterConverter::Process(Transaction& t, ByteBuffer* input, DesignSlice** output_slot) {
  Msg* resp = t.resp();
  if (!resp || !resp->header || !resp->header->IsValid() || !output_slot) return;
  // An empty slot is filled only on the first pass; later passes with no slice leave the answer
  // alone.
  if (!*output_slot) {
    if (!resp->first_pass) return;
    if (ReportsServiceFailure(t)) {
      AnswerServiceFailure(t, input, output_slot);
      return;
    }
    if (!Converts(t)) return;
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
  // The slot may hold a slice that is no converter; nothing is done with it then.
  auto* slice = dynamic_cast<ASliceConverter*>(*output_slot);
  if (!slice) return;
  if (slice->Failed()) {
    // What still comes of a failed body is dropped.
    if (input) input->Clear();
    return;
  }
  // Any exception of the slice becomes its failure, handled below like the others.
  try {
    if (input && !input->Empty()) {
      slice->copyRemoveChunking(input->Data(), input->Size());
      input->Consume(input->Size());
    }
    if (!slice->Failed()) {
      // Chunking is checked before converting, so a bad or cut chunked body fails instead of
      // converting as if complete.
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
  // A conversion that continues after the whole answer arrived frees the server connection for the
  // pool.
  t.converting = slice->IsConverting();
  if (t.converting && resp->IsEnded()) t.ReleaseServerSocket(server_pool_);
  // Failure goes first; otherwise a slice still holding keeps the answer back, and an answer held
  // before is released once the slice stops holding.
  if (slice->Failed()) {
    FailTransaction(t, *slice);
  } else if (slice->HoldsAnswer()) {
    t.answerHeld = true;
  } else if (t.answerHeld) {
    ReleaseAnswer(t, *slice);
  }
}

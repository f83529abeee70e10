/*
 * Builds and sends the complete HTTP answer a browser gets when a transaction fails before any
 * answer bytes reached it. For picks the case: an unreadable request yields 400 or 414, a recorded
 * upstream failure maps through ExplainFailure to a status and text, and a request that loops to
 * the proxy gets ThisProxyPage. Make frames every page with the same fields, including Connection:
 * close, while Body builds the HTML around the escaped text. SendIfNothingSent writes For's result
 * to an open, non-pseudo browser socket and sets answerStarted when bytes went out, so a later
 * call sends nothing.
 */
#include "local/ErrorPage.h"

#include <string_view>

#include "http/HttpHeader.h"
#include "sockets/SocketPipeline.h"
#include "sockets/SocketPseudo.h"
#include "system/HttpDate.h"
#include "system/Log.h"
#include "system/Strings.h"
#include "transaction/SliceZero.h"
#include "transaction/Transaction.h"

std::string ErrorPage::Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The request's first line as received (up to its line break or the bytes at hand).
size_t RequestLineLength(Transaction& t) {
  SliceZero* z = t.req() ? t.req()->Receive() : nullptr;
  if (!z) return 0;
  // Without a line break the whole received slice counts, so an overlong line exceeds the limit
  // even before its end arrives.
  std::string_view bytes = z->Current().View();
  const size_t eol = bytes.find('\n');
  return eol == std::string_view::npos ? bytes.size() : eol;
}

}  // namespace

std::string ErrorPage::Body(int status, const char* reason, const std::string& text) {
  const std::string title = std::to_string(status) + " " + reason;
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1><p>" + Escape(text) +
         "</p><hr><p>tolvenmarkgate accelerator proxy</p></body></html>\n";
}

std::string ErrorPage::Make(int status, const char* reason, const std::string& text, bool head) {
  const std::string title = std::to_string(status) + " " + reason;
  const std::string body = Body(status, reason, text);
  // Content-Length gives the body's size even for HEAD, where the body itself is left off.
  std::string answer = "HTTP/1.1 " + title + "\r\nContent-Type: " + kContentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\nDate: " + FormatHttpDate(NowCalendarMs()) +
                       "\r\n\r\n";
  if (!head) answer += body;
  return answer;
}

std::optional<ErrorPage::Explanation> ErrorPage::ExplainFailure(int failure, const std::string& host) {
  switch (failure) {
    case Transaction::kUnresolved:
      return Explanation{502, "Bad Gateway", "The host name " + host + " cannot be resolved."};
    case Transaction::kConnectFailed:
      return Explanation{502, "Bad Gateway", "The server " + host + " cannot be reached."};
    case Transaction::kTimedOut:
      return Explanation{504, "Gateway Timeout", "The server " + host + " did not answer in time."};
    case Transaction::kLoopbackRefused:
      return Explanation{403, "Forbidden",
                         "The host name " + host + " leads to this computer itself; the proxy does not fetch "
                         "such pages for web sites (open them by the name localhost or the address 127.0.0.1)."};
    case Transaction::kNoAnswer:
      return Explanation{502, "Bad Gateway", "The server " + host + " closed the connection without an answer."};
    default:
      return std::nullopt;
  }
}

ErrorPage::Explanation ErrorPage::ExplainServiceFailure(std::string_view failure, const std::string& host) {
  static constexpr std::pair<std::string_view, int> kKinds[] = {
      {"unresolved", Transaction::kUnresolved},
      {"unreachable", Transaction::kConnectFailed},
      {"timeout", Transaction::kTimedOut},
      {"closed", Transaction::kNoAnswer},
  };
  for (const auto& [name, kind] : kKinds) {
    // Names match without regard to case, and each listed kind is one ExplainFailure answers, so
    // the optional always holds a value here.
    if (EqualsNoCase(failure, name)) return *ExplainFailure(kind, host);
  }
  if (EqualsNoCase(failure, "denied")) {
    return {403, "Forbidden", "The accelerator service does not fetch pages of " + host + "."};
  }
  // Any other value, the empty one included, gets the generic 502.
  return {502, "Bad Gateway", "The accelerator service could not get this page from " + host + "."};
}

std::string ErrorPage::ThisProxyPage(bool head) {
  return Make(200, "OK",
              "This is the tolvenmarkgate accelerator proxy. Set it as the browser's HTTP proxy; "
              "it does not serve pages of its own.",
              head);
}

std::string ErrorPage::For(Transaction& t) {
  // Nothing once any answer byte left, and nothing for a stream of kind kStreamDependent.
  if (t.answerStarted || t.streamKind == Transaction::kStreamDependent) return {};
  Msg* req = t.req();
  if (!req) return {};
  const HttpHeaderReq* h = t.ReqHeader();
  if (!h || !h->IsValid()) {
    SliceZero* z = req->Receive();
    if (!z || z->Received() == 0) return {};  // a connection that never asked
    // Over kMaxRequestLineBytes the request is refused as too long; otherwise it is merely
    // unreadable.
    if (RequestLineLength(t) > kMaxRequestLineBytes) {
      return Make(414, "URI Too Long", "The address of this request is too long for the proxy.", false);
    }
    return Make(400, "Bad Request", "The proxy cannot read this request.", false);
  }
  Msg* resp = t.resp();
  if (resp && resp->header) return {};  // the server's own answer is on its way or broken
  const bool head = h->Method() == "HEAD";
  const std::string host = h->Host();
  // A request that loops back to the proxy gets a 200 page describing the proxy, not an error.
  if (t.upstreamFailure == Transaction::kSelfLoop) return ThisProxyPage(head);
  std::optional<Explanation> why = ExplainFailure(t.upstreamFailure, host);
  if (!why) {
    // No server connection at all: the request never left (the transaction ends for
    // another reason); nothing to explain.
    if (!resp || !resp->socket()) return {};
    // A server connection existed but no listed failure was recorded, so the browser is told the
    // server closed without an answer.
    why = ExplainFailure(Transaction::kNoAnswer, host);
  }
  return Make(why->status, why->reason, why->text, head);
}

bool ErrorPage::SendIfNothingSent(Transaction& t) {
  SocketPipeline* browser = t.req() ? t.req()->socket() : nullptr;
  if (!browser || browser->IsPseudo() || !browser->IsOpen() ||
      browser->state() != SocketPipeline::kConnected) {
    return false;  // nobody to tell
  }
  const std::string page = For(t);
  if (page.empty()) return false;
  const int n = browser->Send(page.data(), static_cast<int>(page.size()));
  // Skipping the 9 bytes of "HTTP/1.1 " and printing 12 characters logs the status and the start
  // of the reason.
  Log::Get().Print(56, "(%s) error page: %.12s (%d of %d bytes sent)\n", t.id().c_str(), page.c_str() + 9, n,
                   static_cast<int>(page.size()));
  // A partial send still counts as started, so no second page is written after it.
  if (n > 0) t.answerStarted = true;
  return n > 0;
}

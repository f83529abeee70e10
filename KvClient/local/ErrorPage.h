#pragma once
// The short page a browser gets when a transaction ends before any of its answer went
// out: a request the proxy cannot read (400, or 414 for an overlong request line), a
// server that does not resolve, refuses or closes without an answer (502), one that
// never answers (504), or a request for the proxy's own address (a page that says so).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class Transaction;

class ErrorPage {
 public:
  // A request line longer than this is "414 URI Too Long".
  static constexpr size_t kMaxRequestLineBytes = 8192;

  // The whole answer (header and body) for a transaction about to end, or "" when the
  // browser already got something, sent nothing, or has an answer on its way.
  static std::string For(Transaction& transaction);
  // Writes that answer to a browser connection that is still open; true when sent.
  static bool SendIfNothingSent(Transaction& transaction);
  // The answer with a status, reason and explanation (HTML-escaped here).
  static std::string Make(int status, const char* reason, const std::string& text, bool head);
  // Why a server could not give the page, as the browser is told.
  struct Explanation {
    int status;
    const char* reason;
    std::string text;
  };
  // For a transaction's upstream failure (Transaction::UpstreamFailure); nothing for
  // kinds that have no page of their own.
  static std::optional<Explanation> ExplainFailure(int upstream_failure, const std::string& host);
  // For the accelerator server's word that it could not get the page ("PS-Error":
  // unresolved, unreachable, timeout, closed or denied; any other value says only that
  // it failed), so that the browser gets the page it gets without the accelerator.
  static Explanation ExplainServiceFailure(std::string_view failure, const std::string& host);
  static constexpr const char* kServiceFailureField = "PS-Error";

  // The answer to a request for the proxy's own address: a page that says what it is.
  static std::string ThisProxyPage(bool head);
  // Text as HTML ('<', '>', '&' and '"' as entities).
  static std::string Escape(std::string_view text);
  // The page alone (the body of that answer), and its Content-Type.
  static std::string Body(int status, const char* reason, const std::string& text);
  static constexpr const char* kContentType = "text/html; charset=utf-8";
};

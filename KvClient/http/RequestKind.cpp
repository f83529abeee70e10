/*
 * Sorts a request by its URL. The path is cut from the URL and lower-cased, then checked for an
 * embedded address, which makes a redirect. Otherwise it is classed by the extension of its part
 * before '?'. The resulting RequestKind carries the kind code, whether a query was present, a
 * subkind number and the pass-by flag, and RequestKindName and Describe turn it into text for
 * logs.
 */
#include "http/RequestKind.h"

#include <array>

#include "system/Strings.h"

const char* RequestKindName(int kind) {
  // The entries follow the codes 1..10 of RequestKindCode in order, so code k sits at index k - 1.
  static constexpr std::array<const char*, 10> kNames = {
      "MEDIA_IMG", "MEDIA_SWF", "MEDIA_OTHER", "PAGE",    "CODE_TEXT",
      "CODE_PROG", "REDIR",     "UNKNOWN",     "UNKNOWN_NONPAGE", "UNKNOWN_NONPAGE_MAYBE"};
  if (kind < 1 || kind > 10) return "error";
  return kNames[static_cast<size_t>(kind - 1)];
}

std::string RequestKind::Describe() const {
  return std::string("(") + RequestKindName(kind) + " " + (query ? "query" : "not-query") + " " +
         std::to_string(number) + ")";
}

std::string_view UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  size_t first_slash = url.find('/');
  if (scheme != std::string_view::npos && scheme < first_slash) {
    size_t slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return url;
}

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool IsOneOf(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (auto e : list) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

RequestKind ClassifyUrl(std::string_view url) {
  RequestKind k;
  std::string path = ToLowerAscii(UrlPath(url));
  // An empty path, from a bare host, is classed as the root.
  if (path.empty()) path = "/";

  size_t redir = path.find("http://");
  size_t redir2 = path.find("http%3a");
  // Takes whichever embedded address, plain or percent-encoded, comes first; npos being the
  // largest value keeps this right when either is missing.
  if (redir2 < redir) redir = redir2;
  if (redir != std::string::npos && path.find(".swf", redir) == std::string::npos) {
    std::string_view embedded = std::string_view(path).substr(redir);
    k.kind = kRedir;
    k.query = true;
    if (ContainsAny(embedded, {".asp", ".aspx", ".adp", ".jsp", ".php", ".js", ".cfm", ".htm", ".html", ".jhtml",
                               ".shtml", ".cab", ".jar", ".asx", ".htc"}) ||
        embedded.ends_with(".com") || embedded.ends_with(".net")) {
      k.number = 1;
    } else if (ContainsAny(embedded, {".gif", ".jpeg", ".jpg", ".swf", ".png"})) {
      k.number = -1;
    }
    return k;
  }

  size_t q = path.find('?');
  k.query = q != std::string::npos;
  std::string_view head = std::string_view(path).substr(0, k.query ? q : path.size());
  // A trailing '/' before the query names a directory index, taken as a page.
  if (!head.empty() && head.back() == '/') {
    k.kind = kPage;
    return k;
  }
  size_t dot = head.rfind('.');
  size_t slash = head.rfind('/');
  // A dot that only appears in a directory name, as in "/a.b/c", is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    k.kind = kUnknown;
    return k;
  }
  // The extension keeps its dot and must equal a list entry exactly: "/x.jpg?s=1" gives MEDIA_IMG,
  // query true and number 12.
  std::string_view ext = head.substr(dot);
  if (IsOneOf(ext, {".htm", ".asp", ".jsp", ".php", ".adp", ".cfm", ".html", ".aspx", ".mspx", ".jhtml", ".shtml"})) {
    k.kind = kPage;
  } else if (IsOneOf(ext, {".css", ".ashx", ".js", ".vb"})) {
    k.kind = kCodeText;
  } else if (IsOneOf(ext, {".zip", ".cab", ".jar", ".vbs", ".htc", ".class"})) {
    k.kind = kCodeProg;
  } else if (ext == ".asx") {
    // ".asx" is classed as program code and also flagged pass-by.
    k.kind = kCodeProg;
    k.pass_by = true;
  } else if (IsOneOf(ext, {".gif", ".jpg", ".png", ".art", ".bmp", ".ico", ".jpeg", ".tiff"})) {
    k.kind = kMediaImg;
    if (ext == ".gif") k.number = kImageGif;
    if (ext == ".jpg" || ext == ".jpeg") k.number = kImageJpeg;
  } else if (ext == ".swf") {
    k.kind = kMediaSwf;
  } else if (IsOneOf(ext, {".au", ".rm", ".mpg", ".mp3", ".ram", ".mov", ".wav", ".avi", ".wmv", ".asf", ".mpeg"})) {
    k.kind = kMediaOther;
  } else {
    k.kind = kUnknown;
  }
  return k;
}

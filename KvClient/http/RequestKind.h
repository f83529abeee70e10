#pragma once
// Request kinds of the URL classification.
#include <string>
#include <string_view>

enum RequestKindCode : int {
  kMediaImg = 1,
  kMediaSwf = 2,
  kMediaOther = 3,
  kPage = 4,
  kCodeText = 5,
  kCodeProg = 6,
  kRedir = 7,
  kUnknown = 8,
  kUnknownNonPage = 9,
  kUnknownNonPageMaybe = 10,
};

// Subkind numbers of image requests.
constexpr int kImageGif = 11;
constexpr int kImageJpeg = 12;

struct RequestKind {
  int kind = kUnknown;
  bool query = false;
  // REDIR: 1 the embedded address looks like a page, -1 like an image, else 0;
  // MEDIA_IMG: 11 for ".gif", 12 for ".jpg"/".jpeg"; otherwise 0.
  int number = 0;
  // Not worth accelerating (".asx").
  bool pass_by = false;

  bool IsMedia() const { return kind == kMediaImg || kind == kMediaSwf || kind == kMediaOther; }
  // "(PAGE query 0)"
  std::string Describe() const;
};

// "MEDIA_IMG" .. "UNKNOWN_NONPAGE_MAYBE"; "error" for any other value.
const char* RequestKindName(int kind);

// The path of a URL: from the first '/' after the host of an absolute URL, else the
// URL itself.
std::string_view UrlPath(std::string_view url);

// Classifies by the lower-cased path of the URL (the extension rules; the browser's
// refinement is the request header's business).
RequestKind ClassifyUrl(std::string_view url);

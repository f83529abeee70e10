#pragma once
// A web transfer run by a child process ("<program> --kv-web-transfer"), so that libcurl
// and the TLS stack under it are never mapped in the process that asks for it, and a
// fault in them ends only the child. The request goes to the child on its standard input
// (never in its arguments, which other users can read), a download's file is its
// descriptor 3, and the child reports on its standard output:
//   request  "kv-web-transfer <page|download> <since ms|-> <max bytes> <url length>\n" url
//   report   "kv-web-transfer <handle 0|1> <curl code> <status> <too large 0|1> <body length>\n" body
// Both are read strictly: one space between fields, plain decimal numbers, nothing
// after the announced length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct TransferRequest {
  std::string url;
  std::optional<int64_t> since;  // If-Modified-Since, calendar milliseconds (pages only)
  bool download = false;         // into the file, else a page into the report's body
  uint64_t max_bytes = 0;        // a download's cap (a page's is WebFetch::kMaxPageBytes)
};

// How a transfer went, as libcurl told it.
struct TransferReport {
  bool handle = false;  // a curl handle was made (libcurl there)
  int curl_code = 0;
  long status = 0;
  bool too_large = false;  // past the cap
  std::string body;        // a page's body so far (at most WebFetch::kMaxPageBytes)
};

class TransferProcess {
 public:
  static constexpr const char* kArgument = "--kv-web-transfer";
  static constexpr int kFileNumber = 3;
  static constexpr size_t kMaxRequestBytes = 8u << 20;
  // Step of the parent's waits, between looks at its stop.
  static constexpr int kStepMs = 20;

  // Runs the request in a child of `program`; a download writes to `file`. Nothing when
  // the child could not start, did not end with code 0 after a well-formed report, or
  // `stopping` turned true meanwhile: the child is then killed. The child is always
  // reaped before the call returns.
  static std::optional<TransferReport> Run(const std::filesystem::path& program, const TransferRequest& request,
                                           int file, const std::function<bool()>& stopping);

  static std::string EncodeRequest(const TransferRequest& request);
  static std::optional<TransferRequest> ParseRequest(std::string_view text);
  static std::string EncodeReport(const TransferReport& report);
  // A download's report has no body.
  static std::optional<TransferReport> ParseReport(std::string_view text, bool download);
};

}  // namespace kv

#pragma once
// The parsed HTTP header of a message: the raw text, the start line, at most 199
// parsed fields (the table holds up to 251 after the filters' additions), the error
// level and the accelerator's PS-Sizes code.
//
// Any change to the start line or the fields marks the header changed; Text() then
// writes it anew from the start line and the fields.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/RequestKind.h"

// Error levels.
constexpr int HTTP_SOUND = 0;
constexpr int HTTP_MINOR_ERROR = 1;  // version below 1.0, or a status line without reason
constexpr int HTTP_MAJOR_ERROR = 2;  // no header within the size limit, or unparsable

class ProtoHeader {
 public:
  virtual ~ProtoHeader();
  // The header text as received (for a compressed header: as inflated).
  const std::string& RawText() const { return text_; }
  virtual std::string Text() const = 0;
  virtual bool IsRequest() const = 0;

 protected:
  std::string text_;
};

class HttpHeaderReq;
class HttpHeaderResp;

class HttpHeader : public ProtoHeader {
 public:
  static constexpr size_t kMaxHeaderBytes = 20480;
  static constexpr size_t kMaxParsedFields = 199;
  static constexpr size_t kMaxFields = 251;
  // Longest PS-Sizes code kept.
  static constexpr size_t kMaxPsSizesChars = 64;

  using Field = std::pair<std::string, std::string>;

  // Why ParseText refused a header.
  enum class ParseResult { kOk, kBadStartLine, kBadFields };

  ~HttpHeader() override;

  // Dumps the header (start line and fields, secret values hidden) at a level.
  virtual void Dump(int level) const;
  // The same between an opening and a closing line.
  virtual void DumpFields(int level, const char* open, const char* close) const;
  // Reads the start line (without its line break).
  virtual bool ParseStartLine(std::string_view line) = 0;
  // The start line with its "\r\n".
  virtual std::string StartLine() const = 0;

  // Takes the header text (up to and including the blank line) and parses the start
  // line and the fields.
  ParseResult ParseText(std::string_view text);
  // The text to send: as received, or written anew after a change.
  std::string Text() const override;
  // Start line, "name: value\r\n" per field, final "\r\n".
  std::string Compose() const;

  // Error level and flags.
  int ErrorLevel() const { return error_level_; }
  void SetErrorLevel(int level) { error_level_ = level; }
  bool IsValid() const { return error_level_ < HTTP_MAJOR_ERROR; }
  bool Changed() const { return changed_; }
  void MarkChanged() { changed_ = true; }
  // The line terminator found: "\n\r\n" or "\n\n".
  const std::string& Terminator() const { return terminator_; }

  // What the header occupied in the received stream (compressed size for frames).
  uint32_t HeaderLength() const { return header_length_; }
  void SetHeaderLength(uint32_t n) { header_length_ = n; }
  const std::string& Id() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }
  // HTTP version, major * 100 + minor.
  int Version() const { return version_; }
  void SetVersion(int version);

  // Accelerator code (responses that carried "PS-Sizes").
  bool IsAccelerated() const { return accelerated_; }
  const std::string& PsSizesCode() const { return ps_sizes_; }
  // Character 0: the source digit (0 when missing).
  int PsSource() const;
  // Character 1: the coding letter ('\0' when missing).
  char PsCoding() const;
  // Character 2: the reference digit (0 when missing).
  int PsReference() const;
  // Character 3 is 'd'.
  bool PsFlagD() const;
  // The length after 'l' at character 5 ("%u#"), or -1.
  int64_t PsLength() const;

  // "Transfer-Encoding" other than "identity" is present: Content-Length is ignored.
  bool LengthUnusable() const { return length_unusable_; }

  // Fields.
  size_t FieldCount() const { return fields_.size(); }
  const Field& FieldAt(size_t i) const { return fields_[i]; }
  bool HasField(std::string_view name) const;
  // The first value of the name; a missing field logs the failed assumption and gives "".
  std::string GetField(std::string_view name) const;
  // All values of the name joined by ", " ("" when none).
  std::string JoinField(std::string_view name) const;
  // Some field of the name holds value: exactly (ignoring case), or as one of its
  // comma-separated tokens.
  bool FieldContains(std::string_view name, std::string_view value, bool exact) const;
  // Appends; false when the table is full.
  bool AddField(std::string_view name, std::string_view value);
  // Removes every field of the name (or only those with exactly this value); returns
  // the count removed.
  size_t RemoveField(std::string_view name);
  size_t RemoveField(std::string_view name, std::string_view value);
  // Remove and add.
  bool ReplaceField(std::string_view name, std::string_view value);

  // Content-Length, or -1 when absent, unreadable or unusable.
  int64_t ContentLength() const;
  bool IsChunked() const;

  // Cache control.
  bool WantsFreshCopy() const;     // request: no-cache / no-store / max-age=0
  bool MayServeFromCache() const;  // response: no Cache-Control rule against it
  bool MayBeCached() const;        // response: the same and no "Set-Cookie"
  // Replaces the value after "max-age=" in Cache-Control; false when there is none.
  bool RewriteMaxAge(int seconds);
  // max-age of the joined Cache-Control values in ms, or -1.
  int64_t MaxAgeMs() const;

  // Connection and Proxy-Connection.
  bool ConnectionHas(std::string_view token) const;
  bool IsConnectionClose() const { return ConnectionHas("close"); }
  bool IsConnectionKeepAlive() const { return ConnectionHas("keep-alive"); }
  // Sets "Connection" (and "Proxy-Connection" when proxy_too) to value.
  void SetConnection(std::string_view value, bool proxy_too);
  // Keep-alive allowed: HTTP/1.1 unless "close"; HTTP/1.0 or older only when
  // "Proxy-Connection" or "Connection" is exactly "keep-alive" or "Keep-Alive" is there.
  bool AllowsKeepAlive() const;

  // Browser.
  bool IsMsie() const;
  // "MSIE 6.0" gives 600; 0 when not Internet Explorer.
  int MsieVersion() const;

  // The header as a request or an answer header, or null when it is the other kind.
  virtual HttpHeaderReq* AsReq() { return nullptr; }
  virtual HttpHeaderResp* AsResp() { return nullptr; }

 protected:
  explicit HttpHeader(int direction);
  // Whether the parsed fields agree with each other and the start line; a header whose
  // fields do not is a bad header.
  virtual bool FieldsAgree() const { return true; }
  // Work after a successful parse (derived values).
  virtual void AfterParse();

  int direction_;
  std::string terminator_;
  int error_level_ = HTTP_SOUND;
  bool accelerated_ = false;
  bool length_unusable_ = false;
  bool changed_ = false;
  std::vector<Field> fields_;
  std::string ps_sizes_;
  std::string id_;
  uint32_t header_length_ = 0;
  int version_ = 100;
};

class HttpHeaderReq : public HttpHeader {
 public:
  static constexpr size_t kMaxHostPartChars = 1194;
  static constexpr size_t kMaxHostChars = 1200;
  static constexpr size_t kMaxMethodChars = 32;

  HttpHeaderReq();
  HttpHeaderReq* AsReq() override { return this; }

  bool ParseStartLine(std::string_view line) override;
  std::string StartLine() const override;
  bool IsRequest() const override { return true; }

  const std::string& Method() const { return method_; }
  void SetMethod(std::string method);
  const std::string& Url() const { return url_; }
  void SetUrl(std::string url);
  // The URL, logged as "URL w/port".
  std::string GetUrl() const;
  int Port() const { return port_; }
  bool IsFtp() const { return ftp_; }
  const RequestKind& Kind() const { return kind_; }
  // Runs the classification again (after a URL change).
  void Classify();

  // The "Host" field, or the host part of an absolute URL, cut at ':'. A parsed request
  // has at most one "Host" field, and an absolute URL or the authority of a CONNECT
  // names the same host as it (else the request is a bad header), so this is the host
  // that the request goes to.
  std::string Host() const;
  // Absolute URL -> path (from its first '/', or "/"), adding "Host" when missing.
  void ToOriginForm();
  // Path -> scheme, "Host" value and path.
  void ToAbsoluteForm();

  // Ranges: "Range: bytes=%u-%u".
  bool GetRange(uint32_t& from, uint32_t& to) const;
  void SetRange(uint32_t from, uint32_t to);
  bool IsMultiRange() const;
  // The start of an open range ("bytes=100-"), any other form 0.
  uint32_t OpenRangeStart() const;

  // Not worth accelerating: FTP, other media, flagged by the classification, or a
  // path ending in ".exe", ".zip" or ".cab".
  bool IsPassBy() const;
  // Carries a validator (If-Match, If-Modified-Since, If-None-Match,
  // If-Unmodified-Since, If-Range).
  bool IsConditional() const;

 protected:
  bool FieldsAgree() const override;
  void AfterParse() override;

 private:
  std::string method_;
  std::string url_;
  int port_ = 80;
  bool ftp_ = false;
  RequestKind kind_;
};

class HttpHeaderResp : public HttpHeader {
 public:
  HttpHeaderResp();
  HttpHeaderResp* AsResp() override { return this; }

  bool ParseStartLine(std::string_view line) override;
  std::string StartLine() const override;
  bool IsRequest() const override { return false; }

  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }
  void SetStatus(int status, std::string reason);

  // "Content-Range: bytes %u-%u/%u" ("bytes=" accepted): the count of values read
  // (0, 2 without a total, 3).
  int GetContentRange(uint32_t& start, uint32_t& end, uint32_t& total) const;
  bool IsContentRangeValid() const;
  // "Refresh" whose first ';'-separated value is the integer 0 and a target follows.
  bool IsImmediateRefresh() const;

 protected:
  void AfterParse() override;

 private:
  int status_ = 0;
  std::string reason_;
};

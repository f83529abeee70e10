#pragma once
// One POP3 command line and the answer it expects. An answer is read from the start of
// its bytes each time more arrive; it is complete with its status line, or, for the
// multi-line answers, with the line "." that ends its body. Nothing of the answer is
// copied: the body is a range of the answer's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CPop3Req {
 public:
  CPop3Req() = default;
  // Split at the first blank into command and argument (no blank: all command).
  explicit CPop3Req(std::string_view line);

  const std::string& Command() const { return command_; }
  const std::string& Argument() const { return argument_; }
  // The command without regard to case.
  bool Is(std::string_view name) const;
  // The argument reads as a decimal number (leading blanks skipped, a digit first).
  bool HasNumericArgument() const;
  // The argument is empty or blank.
  bool HasNoArgument() const;

 private:
  std::string command_;
  std::string argument_;
};

class CPop3Resp {
 public:
  explicit CPop3Resp(CPop3Req request) : request_(std::move(request)) {}
  virtual ~CPop3Resp() = default;

  // Reads the answer from `data`, the bytes from the answer's first on. Complete: true,
  // and Length() is its byte count. Incomplete: false; called again with more bytes, it
  // does not search again what it searched.
  virtual bool ReadFrom(std::string_view data);

  const CPop3Req& Request() const { return request_; }
  bool HasStatusLine() const { return statusLineLength_ != std::string::npos; }
  // The status line's length without its CR LF.
  size_t StatusLineLength() const { return statusLineLength_; }
  const std::string& Status() const { return status_; }
  const std::string& StatusText() const { return statusText_; }
  bool IsOk() const { return status_ == "+OK"; }
  // RETR, TOP, CAPA, LIST and UIDL without a message number, and AUTH without a
  // mechanism (the list of mechanisms), when the status is "+OK".
  bool IsMultiLine() const;
  // The body (the bytes after the status line, without the final CR LF "." CR LF) as a
  // range of the complete answer's bytes.
  size_t BodyStart() const { return statusLineLength_ + 2; }
  size_t BodyLength() const { return bodyLength_; }
  std::string_view Body(std::string_view answer) const { return answer.substr(BodyStart(), bodyLength_); }
  size_t Length() const { return length_; }
  // The size the status text announces ("+OK 1200 octets"), or 0.
  uint64_t AnnouncedOctets() const;

 private:
  bool ReadStatusLine(std::string_view data);

  CPop3Req request_;
  size_t statusLineLength_ = std::string::npos;
  std::string status_;
  std::string statusText_;
  size_t bodyLength_ = 0;
  size_t length_ = 0;
  // Where the search for the body's end goes on (bytes already searched are not again).
  size_t scanFrom_ = 0;
};

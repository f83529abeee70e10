#pragma once
// One POP3 command line and the answer it expects. An answer is read from the start of
// the server's bytes each time more arrive; it is complete with its status line, or,
// for the multi-line answers, with the line "." that ends its body.
#include <cstddef>
#include <string>
#include <string_view>

class CStrStream;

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

 private:
  std::string command_;
  std::string argument_;
};

class CPop3Resp {
 public:
  explicit CPop3Resp(CPop3Req request) : request_(std::move(request)) {}
  virtual ~CPop3Resp() = default;

  // Reads the answer from the stream's position. Complete: true, the position stands
  // behind the answer and Length() is its byte count. Incomplete: false, the position
  // is where it was.
  virtual bool ReadFrom(CStrStream& server);

  const CPop3Req& Request() const { return request_; }
  bool HasStatusLine() const { return statusLineLength_ != std::string::npos; }
  // The status line's length without its CR LF.
  size_t StatusLineLength() const { return statusLineLength_; }
  const std::string& Status() const { return status_; }
  const std::string& StatusText() const { return statusText_; }
  bool IsOk() const { return status_ == "+OK"; }
  bool IsMultiLine() const;
  // The bytes after the status line, without the final CR LF "." CR LF.
  const std::string& Body() const { return body_; }
  size_t Length() const { return length_; }

 private:
  bool ReadStatusLine(std::string_view data);

  CPop3Req request_;
  size_t statusLineLength_ = std::string::npos;
  std::string status_;
  std::string statusText_;
  std::string body_;
  size_t length_ = 0;
  // Where the search for the body's end goes on (bytes already searched are not again).
  size_t scanFrom_ = 0;
};

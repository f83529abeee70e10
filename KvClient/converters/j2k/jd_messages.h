#pragma once
// Messages of the JPEG 2000 decoder: text sinks, the line wrapper, and the error
// and warning reports through which every failure and warning of the decoder is
// raised.
//
// A report is a local object: open it, stream text and numbers into it, close it.
//   { jd_error_report e; e << "Bad thing " << n << "."; e.close(); }
// Closing an error report never returns: the installed error sink's end-of-message
// step normally throws (the converter's sinks throw the integer 7000); when there
// is no sink, or its flush(true) returns, the report throws jd_decode_failure.
// Closing a warning report returns unless the warning sink throws. The destructor
// closes a report that was not closed explicitly.
//
// Clean-up code (destructors, paths that run while an exception unwinds) must use
// a report built with jd_cleanup: it never lets a sink's throw escape.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

// The abstract text sink. The base operations do nothing.
class jd_message_sink {
 public:
  jd_message_sink() = default;
  // May throw: a report closes its message when destroyed, and the installed sink
  // ends a message by throwing.
  virtual ~jd_message_sink() noexcept(false) {}
  jd_message_sink(const jd_message_sink&) = delete;
  jd_message_sink& operator=(const jd_message_sink&) = delete;

  // Appends a NUL-terminated string.
  virtual void put_text(const char* text) {}
  // Delivers what is buffered; end_of_message true closes the current message.
  virtual void flush(bool end_of_message = false) {}
  // A new message begins.
  virtual void start_message() {}

  // Number mode of the numeric output below: decimal ("%d") or hexadecimal ("%x").
  bool hex_mode() const { return hex_mode_; }
  void set_hex_mode(bool hex) { hex_mode_ = hex; }

  jd_message_sink& operator<<(const char* text);
  jd_message_sink& operator<<(const std::string& text);
  jd_message_sink& operator<<(std::string_view text);
  jd_message_sink& operator<<(char c);
  jd_message_sink& operator<<(int value);
  jd_message_sink& operator<<(unsigned value);
  jd_message_sink& operator<<(long value);
  jd_message_sink& operator<<(unsigned long value);
  jd_message_sink& operator<<(long long value);
  jd_message_sink& operator<<(unsigned long long value);
  jd_message_sink& operator<<(double value);  // "%f"

 private:
  bool hex_mode_ = false;
};

// A marker code for output: known codes print as "<SIZ>", others as "0x" and hex.
struct jd_marker_code {
  std::uint16_t code;
};
jd_message_sink& operator<<(jd_message_sink& sink, jd_marker_code marker);

// The name of a known marker code ("SOC", "SIZ", ...), or null.
const char* jd_marker_name(std::uint16_t code);

// Formats text for another sink: lines no wider than the width (at most
// kMaxLineWidth), tabs at the start of a line indenting by 4 up to kMaxIndent.
class jd_line_wrapper : public jd_message_sink {
 public:
  static constexpr int kMaxLineWidth = 200;
  static constexpr int kMaxIndent = 40;

  // output is not owned and must outlive the wrapper.
  jd_line_wrapper(jd_message_sink* output, int line_width);
  ~jd_line_wrapper() override;

  void put_text(const char* text) override;
  void flush(bool end_of_message = false) override;
  void start_message() override;

 private:
  void put_char(char c);
  void end_line();
  void break_line();

  jd_message_sink* output_;
  int line_width_;
  int master_indent_ = 0;
  int running_indent_ = 0;
  std::string line_;
  bool line_start_ = true;
  bool skip_blanks_ = false;
};

// Installs the sinks of the calling thread (not owned; null removes): each
// thread that decodes has its own pair, so that conversions on several threads
// keep their messages apart.
void install_error_sink(jd_message_sink* sink);
void install_warning_sink(jd_message_sink* sink);
jd_message_sink* installed_error_sink();
jd_message_sink* installed_warning_sink();

// Thrown when an error report is closed and the error sink did not throw (no sink
// installed, or its flush(true) returned). what() holds the report's text.
class jd_decode_failure : public std::runtime_error {
 public:
  // The converter's result code for a failed decode.
  static constexpr int kResultCode = 7000;
  explicit jd_decode_failure(const std::string& text) : std::runtime_error(text) {}
  int code() const { return kResultCode; }
};

// Marks a report raised on a clean-up path: a throwing sink is caught and ignored.
struct jd_cleanup_t {};
inline constexpr jd_cleanup_t jd_cleanup{};

// Common part of both reports: captures the sink, writes the banner, forwards text
// and keeps a bounded copy of it.
class jd_report_base : public jd_message_sink {
 public:
  // The copy of the text kept for jd_decode_failure.
  static constexpr std::size_t kMaxKeptTextBytes = 4096;

  void put_text(const char* text) override;
  void flush(bool end_of_message = false) override;
  const std::string& text() const { return text_; }

 protected:
  jd_report_base(jd_message_sink* sink, const char* banner, bool cleanup);
  ~jd_report_base() noexcept(false) override {}
  // Calls the sink's flush(true); returns normally when the sink does. In clean-up
  // mode, or while another exception unwinds, a sink's throw is swallowed.
  void end_message();
  bool may_throw() const;

  jd_message_sink* sink_;
  bool cleanup_;
  bool closed_ = false;
  int uncaught_at_open_;
  std::string text_;
};

class jd_error_report : public jd_report_base {
 public:
  jd_error_report();
  // Closes the report if close() was not called (throws like close(), except
  // while another exception unwinds, when the text is only delivered).
  ~jd_error_report() noexcept(false) override;
  [[noreturn]] void close();
};

class jd_warning_report : public jd_report_base {
 public:
  jd_warning_report();
  explicit jd_warning_report(jd_cleanup_t);
  ~jd_warning_report() noexcept(false) override;
  void close();
};

// One-line forms.
[[noreturn]] void jd_raise_error(std::string_view text);
void jd_raise_warning(std::string_view text);

}  // namespace kv

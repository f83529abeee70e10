/*
 * Implements the decoder's message plumbing: per-thread error and warning sinks, text and number
 * streaming into any sink, a line-wrapping sink, and the reports that raise errors and warnings. A
 * report captures the calling thread's sink when built and writes a banner. It then forwards each
 * piece of text to the sink while keeping a bounded copy, and on closing asks the sink to end the
 * message. An error report then throws jd_decode_failure with the copy if the sink returned. A
 * sink's throw is passed on only if no exception has begun unwinding since the report opened and
 * the report is not in clean-up mode.
 */
#include "KvClient/converters/j2k/jd_messages.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace kv {

namespace {

// Each thread that decodes installs its own.
thread_local jd_message_sink* g_error_sink = nullptr;
thread_local jd_message_sink* g_warning_sink = nullptr;

struct MarkerName {
  std::uint16_t code;
  const char* name;
};

// Searched linearly by jd_marker_name; codes not listed print in hexadecimal.
constexpr MarkerName kMarkerNames[] = {
    {0xFF4F, "SOC"}, {0xFF51, "SIZ"}, {0xFF52, "COD"}, {0xFF53, "COC"}, {0xFF55, "TLM"},
    {0xFF57, "PLM"}, {0xFF58, "PLT"}, {0xFF5C, "QCD"}, {0xFF5D, "QCC"}, {0xFF5E, "RGN"},
    {0xFF5F, "POC"}, {0xFF60, "PPM"}, {0xFF61, "PPT"}, {0xFF63, "CRG"}, {0xFF64, "COM"},
    {0xFF90, "SOT"}, {0xFF91, "SOP"}, {0xFF92, "EPH"}, {0xFF93, "SOD"}, {0xFFD9, "EOC"},
};

// "%d" or "%x" by the sink's number mode; hexadecimal shows the value's own width.
template <typename S, typename U>
jd_message_sink& PutNumber(jd_message_sink& sink, S value, const char* dec, const char* hex) {
  // In hex mode the value is cast to its unsigned type first, so a negative int prints in two's
  // complement, e.g. -1 as ffffffff.
  char buf[32];
  if (sink.hex_mode()) {
    std::snprintf(buf, sizeof buf, hex, static_cast<U>(value));
  } else {
    std::snprintf(buf, sizeof buf, dec, value);
  }
  sink.put_text(buf);
  return sink;
}

}  // namespace

jd_message_sink& jd_message_sink::operator<<(const char* text) {
  put_text(text ? text : "");
  return *this;
}

jd_message_sink& jd_message_sink::operator<<(const std::string& text) {
  put_text(text.c_str());
  return *this;
}

jd_message_sink& jd_message_sink::operator<<(std::string_view text) {
  // Copied into a std::string because a string_view need not be NUL-terminated.
  return *this << std::string(text);
}

jd_message_sink& jd_message_sink::operator<<(char c) {
  const char buf[2] = {c, 0};
  put_text(buf);
  return *this;
}

jd_message_sink& jd_message_sink::operator<<(int value) {
  return PutNumber<int, unsigned>(*this, value, "%d", "%x");
}
jd_message_sink& jd_message_sink::operator<<(unsigned value) {
  return PutNumber<unsigned, unsigned>(*this, value, "%u", "%x");
}
jd_message_sink& jd_message_sink::operator<<(long value) {
  return PutNumber<long, unsigned long>(*this, value, "%ld", "%lx");
}
jd_message_sink& jd_message_sink::operator<<(unsigned long value) {
  return PutNumber<unsigned long, unsigned long>(*this, value, "%lu", "%lx");
}
jd_message_sink& jd_message_sink::operator<<(long long value) {
  return PutNumber<long long, unsigned long long>(*this, value, "%lld", "%llx");
}
jd_message_sink& jd_message_sink::operator<<(unsigned long long value) {
  return PutNumber<unsigned long long, unsigned long long>(*this, value, "%llu", "%llx");
}

jd_message_sink& jd_message_sink::operator<<(double value) {
  char buf[512];
  // %f prints six decimals and every integer digit; even the largest doubles, about 309 digits,
  // fit in 512 bytes.
  std::snprintf(buf, sizeof buf, "%f", value);
  put_text(buf);
  return *this;
}

const char* jd_marker_name(std::uint16_t code) {
  for (const MarkerName& m : kMarkerNames) {
    if (m.code == code) return m.name;
  }
  return nullptr;
}

jd_message_sink& operator<<(jd_message_sink& sink, jd_marker_code marker) {
  if (const char* name = jd_marker_name(marker.code)) {
    sink << "<" << name << ">";
    return sink;
  }
  // Hex mode is forced only for the code and then restored, so a decimal sink shows an unnamed
  // code such as 0xff30 and stays decimal afterwards.
  const bool was_hex = sink.hex_mode();
  sink << "0x";
  sink.set_hex_mode(true);
  sink << static_cast<unsigned>(marker.code);
  sink.set_hex_mode(was_hex);
  return sink;
}

// ---------------------------------------------------------------------------------
// Line wrapper

jd_line_wrapper::jd_line_wrapper(jd_message_sink* output, int line_width)
    : output_(output), line_width_(std::clamp(line_width, 1, kMaxLineWidth)) {}

jd_line_wrapper::~jd_line_wrapper() {
  // Destruction may run on a clean-up path: nothing may escape from here.
  try {
    flush(false);
  } catch (...) {
  }
}

void jd_line_wrapper::put_text(const char* text) {
  if (!text) return;
  for (; *text; ++text) put_char(*text);
}

void jd_line_wrapper::put_char(char c) {
  // A tab indents only while nothing else is on the line. Each tab adds up to 4 spaces, clipped so
  // master plus running indent stays within kMaxIndent: at 38 a tab adds 2, and at 40 it adds
  // none.
  if (c == '\t' && line_start_) {
    const int room = kMaxIndent - (master_indent_ + running_indent_);
    const int step = std::clamp(room, 0, 4);
    running_indent_ += step;
    line_.append(static_cast<size_t>(step), ' ');
    return;
  }
  if (c == '\n') {
    end_line();
    return;
  }
  if (c == '\t') c = ' ';
  if (c == ' ' && skip_blanks_) return;  // blanks at a soft break are dropped
  skip_blanks_ = false;
  line_.push_back(c);
  line_start_ = false;
  // The break happens only once the line exceeds the width, so a word ending exactly at the width
  // stays on its line.
  if (static_cast<int>(line_.size()) > line_width_) break_line();
}

void jd_line_wrapper::end_line() {
  if (output_) {
    output_->put_text(line_.c_str());
    output_->put_text("\n");
  }
  running_indent_ = 0;
  line_start_ = true;
  skip_blanks_ = false;
  line_.assign(static_cast<size_t>(master_indent_), ' ');
}

void jd_line_wrapper::break_line() {
  // A soft break uses the last blank past the leading indent: the text before it is sent and the
  // rest carries over. For example, at width 10, "aaaa bbbbbb" sends "aaaa" and carries "bbbbbb".
  const size_t lead = line_.find_first_not_of(' ');
  size_t cut = std::string::npos;  // first character that moves to the next line
  size_t send = 0;                 // characters sent on this line
  if (lead != std::string::npos) {
    const size_t blank = line_.find_last_of(' ');
    if (blank != std::string::npos && blank > lead) {
      send = blank;
      cut = line_.find_first_not_of(' ', blank);
    }
  }
  if (send == 0) {
    // No blank after the indent: a hard break at the width, but always at least one
    // character past the indent so that a wide indent cannot stall the output.
    send = std::max<size_t>(static_cast<size_t>(line_width_), lead == std::string::npos ? 1 : lead + 1);
    send = std::min(send, line_.size());
    cut = send;
  }
  const std::string carry = cut == std::string::npos ? std::string() : line_.substr(cut);
  if (output_) {
    output_->put_text(line_.substr(0, send).c_str());
    output_->put_text("\n");
  }
  // The next line starts at the current indent plus the carried text; with nothing carried, blanks
  // are skipped until text arrives.
  line_.assign(static_cast<size_t>(master_indent_ + running_indent_), ' ');
  line_ += carry;
  line_start_ = carry.empty();
  skip_blanks_ = carry.empty();
}

void jd_line_wrapper::flush(bool end_of_message) {
  // Only a line holding text is written; a line of bare indent is kept as it is.
  if (!line_start_) {
    if (output_) {
      output_->put_text(line_.c_str());
      output_->put_text("\n");
    }
    line_.assign(static_cast<size_t>(master_indent_ + running_indent_), ' ');
    line_start_ = true;
  }
  if (output_) output_->flush(end_of_message);
}

void jd_line_wrapper::start_message() {
  if (output_) output_->start_message();
  flush(false);
}

// ---------------------------------------------------------------------------------
// Installed sinks and reports

void install_error_sink(jd_message_sink* sink) { g_error_sink = sink; }
void install_warning_sink(jd_message_sink* sink) { g_warning_sink = sink; }
jd_message_sink* installed_error_sink() { return g_error_sink; }
jd_message_sink* installed_warning_sink() { return g_warning_sink; }

jd_report_base::jd_report_base(jd_message_sink* sink, const char* banner, bool cleanup)
    : sink_(sink), cleanup_(cleanup), uncaught_at_open_(std::uncaught_exceptions()) {
  set_hex_mode(false);
  if (sink_) {
    try {
      sink_->start_message();
    } catch (...) {
      if (may_throw()) throw;
    }
  }
  put_text(banner);
}

bool jd_report_base::may_throw() const {
  // Compares the current count of in-flight exceptions with the count at opening, so a report
  // opened during unwinding may still throw as long as no new exception starts. Clean-up reports
  // never throw.
  return !cleanup_ && std::uncaught_exceptions() <= uncaught_at_open_;
}

void jd_report_base::put_text(const char* text) {
  if (!text) return;
  // The kept copy stops at kMaxKeptTextBytes, cutting mid-string if needed, while the sink still
  // receives the whole text.
  if (text_.size() < kMaxKeptTextBytes) {
    text_.append(text, std::min(std::char_traits<char>::length(text), kMaxKeptTextBytes - text_.size()));
  }
  if (!sink_) return;
  try {
    sink_->put_text(text);
  } catch (...) {
    if (may_throw()) throw;
  }
}

void jd_report_base::flush(bool end_of_message) {
  if (!sink_) return;
  try {
    sink_->flush(end_of_message);
  } catch (...) {
    if (may_throw()) throw;
  }
}

void jd_report_base::end_message() {
  // Marked closed before flushing so that, if the sink throws, the destructor does not close the
  // report a second time.
  closed_ = true;
  flush(true);
}

jd_error_report::jd_error_report() : jd_report_base(g_error_sink, "J2K Error:\n", false) {}

jd_error_report::~jd_error_report() noexcept(false) {
  if (closed_) return;
  if (!may_throw()) {
    end_message();  // unwinding already: deliver the text, add no second exception
    return;
  }
  close();
}

void jd_error_report::close() {
  end_message();
  throw jd_decode_failure(text_);
}

jd_warning_report::jd_warning_report() : jd_report_base(g_warning_sink, "J2K Warning:\n", false) {}

jd_warning_report::jd_warning_report(jd_cleanup_t)
    : jd_report_base(g_warning_sink, "J2K Warning:\n", true) {}

jd_warning_report::~jd_warning_report() noexcept(false) {
  // A warning left open is closed on destruction; a sink's throw then leaves the destructor unless
  // the report used jd_cleanup or a new exception is unwinding.
  if (!closed_) close();
}

void jd_warning_report::close() {
  if (closed_) return;
  end_message();
}

void jd_raise_error(std::string_view text) {
  jd_error_report e;
  e << text;
  e.close();
}

void jd_raise_warning(std::string_view text) {
  jd_warning_report w;
  w << text;
  w.close();
}

}  // namespace kv

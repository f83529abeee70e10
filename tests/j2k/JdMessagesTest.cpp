/*
 * Tests how error and warning reports reach the sinks installed with install_error_sink and
 * install_warning_sink, and what happens with none. Reports are built with << and end on close or
 * in the destructor. With no error sink, an error throws jd_decode_failure with code 7000; with no
 * warning sink, a warning returns quietly. A sink that throws at the end of a message ends errors
 * and warnings alike, except for jd_cleanup warnings, which never let it out. The file also checks
 * marker-code and hex formatting, and the line wrapper's breaking and indenting.
 */
#include "KvClient/converters/j2k/jd_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// Collects everything; optionally throws 7000 at the end of a message, as the
// converter's sinks do.
class MessagesSink : public jd_message_sink {
 public:
  // With throw_at_end, the end-of-message flush throws int 7000, matching the code the converter's
  // failures carry.
  explicit MessagesSink(bool throw_at_end = false) : throw_at_end_(throw_at_end) {}
  // Appends every piece, so text_ also holds the "J2K Error:\n" or "J2K Warning:\n" header the
  // report writes first.
  void put_text(const char* text) override { text_ += text; }
  // Only the flush that ends a message is counted; intermediate flushes change nothing.
  void flush(bool end_of_message) override {
    if (end_of_message) {
      // Counted before the throw, so tests can check that the message ended even though the throw
      // escapes.
      ++messages_ended_;
      if (throw_at_end_) throw 7000;
    }
  }
  void start_message() override { ++messages_started_; }
  std::string text_;
  int messages_started_ = 0;
  int messages_ended_ = 0;

 private:
  bool throw_at_end_;
};

// Installs sinks for one test and removes them afterwards.
class SinkScope {
 public:
  // Installs both sinks; a null pointer leaves that kind of report without a sink.
  SinkScope(jd_message_sink* error, jd_message_sink* warning) {
    install_error_sink(error);
    install_warning_sink(warning);
  }
  // Resets both to null so no later test sees a sink that lived on this test's stack.
  ~SinkScope() {
    install_error_sink(nullptr);
    install_warning_sink(nullptr);
  }
};

TEST(JdMessages, WarningWithoutSinkIsSilentAndReturns) {
  SinkScope scope(nullptr, nullptr);
  bool after = false;
  {
    // No warning sink is installed, so the report and close must simply return; after proves
    // control got past the block.
    jd_warning_report w;
    w << "nothing to see " << 5;
    w.close();
    after = true;
  }
  EXPECT_TRUE(after);
}

TEST(JdMessages, ErrorWithoutSinkThrowsDecodeFailureWithItsText) {
  SinkScope scope(nullptr, nullptr);
  try {
    jd_raise_error("Code-stream must start with an SOC marker!");
    // jd_raise_error must not return.
    FAIL() << "an error report returned";
  } catch (const jd_decode_failure& f) {
    // The message text follows the "J2K Error:\n" header, and the failure carries code 7000.
    EXPECT_EQ(std::string("J2K Error:\nCode-stream must start with an SOC marker!"), f.what());
    EXPECT_EQ(7000, f.code());
  }
}

// Both report kinds must throw the sink's 7000 out to the caller.
TEST(JdMessages, ThrowingSinksEndErrorsAndWarningsAlike) {
  MessagesSink errors(true), warnings(true);
  SinkScope scope(&errors, &warnings);
  struct Case {
    const char* name;
    bool error;
  };
  const Case cases[] = {{"error", true}, {"warning", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran_after = false;
    int caught = 0;
    try {
      if (c.error) {
        jd_error_report e;
        e << "value " << 12;
        e.close();
      } else {
        jd_warning_report w;
        w << "value " << 12;
      }  // the destructor closes the warning
      ran_after = true;
    } catch (int code) {
      caught = code;
    }
    EXPECT_FALSE(ran_after);
    EXPECT_EQ(7000, caught);
  }
  EXPECT_EQ("J2K Error:\nvalue 12", errors.text_);
  EXPECT_EQ("J2K Warning:\nvalue 12", warnings.text_);
  // Only the error case reaches the error sink, so one message is started; the warning sink
  // likewise ends exactly one.
  EXPECT_EQ(1, errors.messages_started_);
  EXPECT_EQ(1, warnings.messages_ended_);
}

// A jd_cleanup warning still ends its message once with the full text, but the sink's 7000 is kept
// inside the destructor.
TEST(JdMessages, CleanupWarningNeverThrows) {
  MessagesSink warnings(true);
  SinkScope scope(nullptr, &warnings);
  EXPECT_NO_THROW({
    jd_warning_report w(jd_cleanup);
    w << "leak";
  });
  EXPECT_EQ(1, warnings.messages_ended_);
  EXPECT_EQ("J2K Warning:\nleak", warnings.text_);
}

// The cleanup report runs while "first" is unwinding. A second exception escaping would terminate,
// so reaching the catch with "first" intact proves the cleanup report kept it in.
TEST(JdMessages, CleanupWarningDuringUnwindingDoesNotTerminate) {
  MessagesSink warnings(true);
  SinkScope scope(nullptr, &warnings);
  struct RaisesInDestructor {
    ~RaisesInDestructor() {
      jd_warning_report w(jd_cleanup);
      w << "during unwind";
    }
  };
  try {
    RaisesInDestructor r;
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("first", e.what());
  }
  EXPECT_EQ(1, warnings.messages_ended_);
}

// Listed markers print as their name in angle brackets, others as lowercase 0x-hex. Decimal mode
// comes back afterwards, so 26 prints as 26.
TEST(JdMessages, NumbersAndMarkerCodes) {
  struct Case {
    const char* name;
    std::uint16_t code;
    const char* want;
  };
  const Case cases[] = {
      {"SOC", 0xFF4F, "<SOC>"}, {"SIZ", 0xFF51, "<SIZ>"}, {"PLT", 0xFF58, "<PLT>"},
      {"CRG", 0xFF63, "<CRG>"}, {"SOP", 0xFF91, "<SOP>"}, {"EOC", 0xFFD9, "<EOC>"},
      {"unlisted", 0xFF30, "0xff30"}, {"small", 0x0012, "0x12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesSink s;
    s << jd_marker_code{c.code} << " " << 26;
    EXPECT_EQ(std::string(c.want) + " 26", s.text_);  // decimal mode restored
    EXPECT_FALSE(s.hex_mode());
  }
  MessagesSink s;
  s.set_hex_mode(true);
  // In hex mode -1 prints as ffffffff and 4096LL as 1000. Doubles stay fixed with six decimals:
  // 1.500000.
  s << 255 << " " << -1 << " " << 4096LL;
  s.set_hex_mode(false);
  s << " " << -7 << " " << 1.5;
  EXPECT_EQ("ff ffffffff 1000 -7 1.500000", s.text_);
  EXPECT_EQ(nullptr, jd_marker_name(0xFF30));
}

// Example: at width 10, "one two three" would need 13 columns, so the line breaks at the blank
// after "two". A leading tab indents by 4 columns, and 11 tabs would reach 44 but stop at 40. A
// requested width of 500 still breaks 250 x's at 200.
TEST(JdLineWrapper, WrapsBreaksAndIndents) {
  struct Case {
    const char* name;
    int width;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"short line", 20, "hello\n", "hello\n"},
      {"hard break at width", 10, "abcdefghijklmnopqrstuvwxyz\n", "abcdefghij\nklmnopqrst\nuvwxyz\n"},
      {"break at last blank", 10, "one two three four\n", "one two\nthree four\n"},
      {"blanks after break skipped", 8, "aaaa bbb    cc\n", "aaaa bbb\ncc\n"},
      {"tab indents wrapped lines", 12, "\tword word word\n", "    word\n    word\n    word\n"},
      {"tab elsewhere is a blank", 20, "a\tb\n", "a b\n"},
      {"indent stops at 40", 60, "\t\t\t\t\t\t\t\t\t\t\tx\n",
       "                                        x\n"},
      {"flush ends a partial line", 20, "partial", "partial\n"},
      {"width capped at 200", 500, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagesSink out;
    {
      jd_line_wrapper w(&out, c.width);
      if (c.input) {
        w.put_text(c.input);
        w.flush(true);
      } else {
        w.put_text(std::string(250, 'x').c_str());
        w.flush(true);
      }
    }
    if (c.want) {
      EXPECT_EQ(c.want, out.text_);
    } else {
      EXPECT_EQ(std::string(200, 'x') + "\n" + std::string(50, 'x') + "\n", out.text_);
    }
    EXPECT_EQ(1, out.messages_ended_);
  }
}

// The wrapper sits between the report and a throwing sink at width 79. The one-line message passes
// through with a final newline, and 7000 still reaches the caller.
TEST(JdLineWrapper, ReportThroughWrapperAsTheConverterInstallsIt) {
  MessagesSink text(true);
  jd_line_wrapper wrapper(&text, 79);
  SinkScope scope(&wrapper, nullptr);
  try {
    jd_error_report e;
    e << "Illegal marker code, " << jd_marker_code{0xFF30} << ", found while reading packet body.";
    e.close();
  } catch (int code) {
    EXPECT_EQ(7000, code);
  }
  EXPECT_EQ("J2K Error:\nIllegal marker code, 0xff30, found while reading packet body.\n", text.text_);
}

}  // namespace
}  // namespace kv

/*
 * Tests ScriptHost, which loads an HTML page, runs its script and reads element values back.
 * Execute answers with the integer value of the RESULT_I_1 element after the run, or -1 when there
 * is no page, no script element or no such element, or when the run fails or breaks a limit.
 * ArgStr and ArgInt read the n-th element with a given name. Other tests cover printf-style
 * expression building, the heap cap, the time limit, and Release ending a script run under the
 * shared Lock.
 */
#include "kvrclnt/ScriptHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

namespace {

using kv::ScriptHost;

// FormatExpression takes a va_list, so this variadic wrapper gives the tests printf-style calls.
std::optional<std::string> Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  auto r = ScriptHost::FormatExpression(format, ap);
  va_end(ap);
  return r;
}

// The RESULT_I_1 with value 5 sits inside an HTML comment and must be skipped, so Execute("1")
// gives 12. The first "opt" decodes to "a&b", which is no integer; the second, " 42 ", parses
// despite its spaces.
const char* kPage =
    "<html><head><script type=\"text/javascript\">\n"
    "function AdProbable(page, url) {\n"
    "  var r = url.indexOf('ads') >= 0 ? 90 : page.length;\n"
    "  document.all.item('RESULT_I_1').value = r;\n"
    "  document.all.item('RESULT_S_1').value = 'last:' + url;\n"
    "}\n"
    "</script></head><body>\n"
    "<!-- <RESULT_I_1 id=\"RESULT_I_1\" value=\"5\"> -->\n"
    "<RESULT_S_1 id=\"RESULT_S_1\" value='none'></RESULT_S_1>\n"
    "<RESULT_I_1 id=RESULT_I_1 value=\"12\"></RESULT_I_1>\n"
    "<input name=\"opt\" value=\"a&amp;b\"><input name=\"opt\" value=\" 42 \">\n"
    "</body></html>\n";

TEST(ScriptHost, NoPageNoResult) {
  ScriptHost h;
  EXPECT_EQ(h.Execute("1"), -1);
  EXPECT_EQ(h.ArgStr("RESULT_I_1", 0), std::nullopt);
}

TEST(ScriptHost, RunsThePageScriptAndReadsResults) {
  ScriptHost h;
  ASSERT_TRUE(h.LoadPage(kPage));
  EXPECT_EQ(h.Execute("1"), 12);
  EXPECT_EQ(h.ArgStr("opt", 0), "a&b");
  EXPECT_EQ(h.ArgInt("opt", 1), 42);
  EXPECT_EQ(h.ArgInt("opt", 0), std::nullopt);
  EXPECT_EQ(h.ArgStr("opt", 2), std::nullopt);
  EXPECT_EQ(h.ArgStr("missing", 0), std::nullopt);
  // "abc".length is 3; a URL containing "ads" gives 90 instead.
  EXPECT_EQ(h.Execute("AdProbable(\"abc\",\"http://x/\")"), 3);
  EXPECT_EQ(h.Execute("AdProbable(\"abc\",\"http://ads.x/\")"), 90);
  EXPECT_EQ(h.ArgStr("RESULT_S_1", 0), "last:http://ads.x/");
  EXPECT_EQ(h.Execute("syntax error ("), -1);
  // An expression of exactly kMaxExpressionBytes is already refused.
  EXPECT_EQ(h.Execute(std::string(ScriptHost::kMaxExpressionBytes, ' ')), -1);
}

TEST(ScriptHost, PageWithoutResultElement) {
  ScriptHost h;
  ASSERT_TRUE(h.LoadPage("<script>var x = 1;</script><p id=\"out\" value=\"0\">"));
  // The assignment does take effect, as the next line shows, but with no RESULT_I_1 element
  // Execute still answers -1.
  EXPECT_EQ(h.Execute("document.all.item('out').value = 7"), -1);
  EXPECT_EQ(h.ArgInt("out", 0), 7);
  ScriptHost none;
  ASSERT_TRUE(none.LoadPage("<RESULT_I_1 value=3>"));
  EXPECT_EQ(none.Execute("1"), -1) << "no script element";
}

TEST(ScriptHost, FormattedTextCannotChangeTheScript) {
  ScriptHost h;
  ASSERT_TRUE(h.LoadPage(kPage));
  struct Case {
    const char* name;
    const char* url;
  };
  // Each URL tries to close the string literal and set RESULT_I_1 to 99. Execute still answering 4
  // ("page".length) and RESULT_S_1 holding the URL verbatim show the text stayed inside the
  // literal.
  const Case cases[] = {
      {"double quote", "\");document.all.item('RESULT_I_1').value=99;(\""},
      {"single quote", "');document.all.item(\"RESULT_I_1\").value=99;('"},
      {"backslash", "\\\");document.all.item('RESULT_I_1').value=99;//"},
      {"line break", "x\n\");document.all.item('RESULT_I_1').value=99;//"},
      {"line separator", "x\xE2\x80\xA8\");document.all.item('RESULT_I_1').value=99;//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Format("AdProbable(\"%s\",\"%s\")", "page", c.url);
    ASSERT_TRUE(e);
    EXPECT_EQ(h.Execute(*e), 4);
    EXPECT_EQ(h.ArgStr("RESULT_S_1", 0), std::string("last:") + c.url);
  }
}

TEST(ScriptHost, FormatExpression) {
  // 1L << 40 prints as 1099511627776, and %5.2f pads 2.5 to " 2.50".
  EXPECT_EQ(Format("f(%d,%u,%x,%ld,%5.2f,%c,%%)", -3, 7u, 255u, 1L << 40, 2.5, 'z'),
            "f(-3,7,ff,1099511627776, 2.50,z,%)");
  // A null %s gives empty text; %n, a * width, and output reaching kMaxExpressionBytes are
  // refused.
  EXPECT_EQ(Format("%s", nullptr), "");
  EXPECT_EQ(Format("%n", nullptr), std::nullopt);
  EXPECT_EQ(Format("%*d", 3, 4), std::nullopt);
  std::string big(ScriptHost::kMaxExpressionBytes, 'a');
  EXPECT_EQ(Format("%s", big.c_str()), std::nullopt);
}

TEST(ScriptHost, ScriptMemoryIsCapped) {
  // A 2 MiB heap: 2u << 20 is 2097152 bytes.
  ScriptHost h(2u << 20);
  ASSERT_TRUE(h.LoadPage("<script>var a = [];</script><RESULT_I_1 value=\"1\">"));
  EXPECT_EQ(h.Execute("for (;;) a.push(new Array(100000).join('x') + a.length)"), -1);
  // After the cap ends the run, the host still runs expressions and reads RESULT_I_1 as 1.
  EXPECT_EQ(h.Execute("a = null; 0"), 1);
}

// A page from the service that loops or backtracks without end cannot hang its caller:
// each run ends at the time limit and the host stays usable.
TEST(ScriptHost, RunawayScriptsEndAtTheTimeLimit) {
  using std::chrono::milliseconds;
  const std::string page =
      "<script>function spin() { for (;;) {} }\n"
      "function backtrack() { return /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab'); }\n"
      "function ok() { document.all.item('RESULT_I_1').value = 7; }\n"
      "</script><RESULT_I_1 id=RESULT_I_1 value=0></RESULT_I_1>";
  // Each runaway call must return -1 well inside 2000 ms, against a 200 ms limit, and the host
  // must then still answer 7.
  ScriptHost h(ScriptHost::kMaxHeapBytes, milliseconds(200));
  ASSERT_TRUE(h.LoadPage(page));
  for (const char* call : {"spin()", "backtrack()", "while (true) { var x = [1, 2, 3].join(); }"}) {
    SCOPED_TRACE(call);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(h.Execute(call), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  }
  EXPECT_EQ(h.Execute("ok()"), 7);
  // A page whose own script loops still loads, within the limit.
  ScriptHost looping(ScriptHost::kMaxHeapBytes, milliseconds(200));
  // LoadPage still succeeds when the page's own script loops.
  EXPECT_TRUE(looping.LoadPage("<script>for (;;) {}</script>"));
}

// The library's stop ends a running script instead of waiting behind it.
TEST(ScriptHost, ReleaseDoesNotWaitBehindARunningScript) {
  using std::chrono::milliseconds;
  {
    // The instance is built with a 60 s limit, so only Release, not the time limit, can end the
    // spin within the 2 s checked below.
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    ScriptHost::Instance() = std::make_unique<ScriptHost>(ScriptHost::kMaxHeapBytes, std::chrono::seconds(60));
    ASSERT_TRUE(ScriptHost::Instance()->LoadPage(
        "<script>function spin() { for (;;) {} }</script><RESULT_I_1 id=RESULT_I_1></RESULT_I_1>"));
  }
  std::atomic<bool> running{false};
  std::atomic<int> result{0};
  std::thread caller([&] {
    std::lock_guard<std::mutex> lock(ScriptHost::Lock());
    running = true;
    result = ScriptHost::Instance()->Execute("spin()");
  });
  while (!running) std::this_thread::sleep_for(milliseconds(1));
  // running is set just before Execute, so this pause lets the script actually start spinning
  // before Release.
  std::this_thread::sleep_for(milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  ScriptHost::Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  caller.join();
  EXPECT_EQ(result, -1);
  std::lock_guard<std::mutex> lock(ScriptHost::Lock());
  EXPECT_EQ(ScriptHost::Instance(), nullptr);
}

TEST(ScriptHost, ParseIntTable) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // "2147483648" is one past the int maximum and is refused; a sign and surrounding spaces are
  // accepted, but trailing text or a fraction is not.
  const Case cases[] = {{"12", 12}, {" -7 ", -7}, {"+3", 3}, {"", std::nullopt}, {"1x", std::nullopt},
                        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"1.5", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScriptHost::ParseInt(c.text), c.value);
  }
}

}  // namespace

#pragma once
// The script host: a page of the service (its stored or fetched web configuration)
// whose first script element holds part of the proxy's decision logic. The page's
// script runs in Duktape with a minimal document: document.all.item(name, index)
// gives the element whose id or name is `name` (the index-th of them), and its
// `value` can be read and written. The first elements named RESULT_S_1 and
// RESULT_I_1 (by tag) carry results back.
//
// Limits: the page, the expression and the script heap are capped, and every script
// run (the page's script, each expression) has a time limit; a script that fails,
// runs out of memory or out of time (a loop, a runaway regular expression) fails its
// call. The library's stop (Release) ends a running script at once instead of
// waiting behind it. Duktape is built here with that time-out hook (cmake/KvDuktape.cmake).
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct duk_hthread;

namespace kv {

class ScriptHost {
 public:
  static constexpr size_t kMaxPageBytes = 1 << 20;
  static constexpr size_t kMaxExpressionBytes = 4096;
  static constexpr size_t kMaxHeapBytes = 32u << 20;
  static constexpr size_t kMaxElements = 20000;
  static constexpr std::chrono::milliseconds kMaxRunTime{2000};

  struct Element {
    std::string tag;
    std::string id;
    std::string name;
    std::optional<std::string> value;
  };

  explicit ScriptHost(size_t max_heap_bytes = kMaxHeapBytes, std::chrono::milliseconds max_run_time = kMaxRunTime);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // Replaces the page: finds its elements and runs its first script. False (and no
  // page) when the text is too long or the script engine cannot start; a script that
  // fails to run still leaves the page loaded.
  bool LoadPage(std::string text);
  bool IsComplete() const { return complete_; }
  const std::string& PageText() const { return page_; }

  // Runs an expression in the page, then reads RESULT_I_1's value as an integer;
  // -1 without a page, a script element or RESULT_I_1, or when either step fails.
  int Execute(const std::string& expression);
  // The value of document.all.item(name, index); nothing without a page or element.
  std::optional<std::string> ArgStr(std::string_view name, int index) const;
  std::optional<int> ArgInt(std::string_view name, int index) const;

  // The text as it may stand between the quotes of a script string literal.
  static std::string QuoteForScript(std::string_view text);
  // printf rules for d i u x X o c s f g e and %%, with every %s text quoted as above;
  // nothing for other conversions or a result of kMaxExpressionBytes or more.
  static std::optional<std::string> FormatExpression(const char* format, va_list args);
  // A whole text as a 32-bit integer (blanks around it allowed).
  static std::optional<int> ParseInt(std::string_view text);
  // The elements of a page, in document order, and the first script's text.
  static std::vector<Element> ParseElements(std::string_view page, std::optional<std::string>* first_script);

  // Process-wide: the exports' one host (created by StartMsHtmlConfig).
  static std::mutex& Lock();
  static std::unique_ptr<ScriptHost>& Instance();
  // Drops the exports' host (library stop); a script running in it ends first.
  static void Release();

  // For the interpreter's time-out hook: the running script must end now.
  bool MustStop() const;

 private:
  int FindElement(std::string_view name, int index) const;
  bool RunScript(const std::string& code);
  static int NativeFind(duk_hthread* ctx);
  static int NativeGet(duk_hthread* ctx);
  static int NativeSet(duk_hthread* ctx);
  static void* Alloc(void* udata, size_t size);
  static void* Realloc(void* udata, void* ptr, size_t size);
  static void Free(void* udata, void* ptr);
  static void Fatal(void* udata, const char* msg);

  std::string page_;
  std::vector<Element> elements_;
  std::optional<std::string> script_;
  int result_s_ = -1;
  int result_i_ = -1;
  bool complete_ = false;
  duk_hthread* ctx_ = nullptr;
  size_t heap_bytes_ = 0;
  size_t max_heap_bytes_;
  std::chrono::milliseconds max_run_time_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // Set by Release while it waits for the host.
  static std::atomic<bool> stopping_;
};

}  // namespace kv

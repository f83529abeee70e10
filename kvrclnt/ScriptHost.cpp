/*
 * Runs page scripts in an embedded Duktape heap against a flat list of elements parsed from the
 * page's tags. LoadPage builds a fresh heap with a capped allocator, installs three native
 * functions that reach the host through a hidden property, runs the document script, parses the
 * page and runs its first script. Execute then evaluates formatted expressions and reads their
 * integer result from the value of the first RESULT_I_1 element. Each run has a deadline checked
 * by Duktape's time-out hook, and Release ends a running script through the shared stopping flag
 * before destroying the one host.
 */
#include "kvrclnt/ScriptHost.h"

#include <duktape.h>
#include <strings.h>

#include <cctype>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv {
namespace {

// Each block carries its size in front, so that the heap's total can be capped.
constexpr size_t kHeader = alignof(std::max_align_t);

// ASCII case-insensitive equality of two texts of the same length.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes the five named entities and decimal &#N; for N from 1 to 127. Anything else, or a ';'
// more than 10 characters on, keeps the '&' as plain text and goes on after it. Example:
// "a&lt;b&#65;" gives "a<bA", while "&#200;" stays "&#200;".
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#' && std::isdigit(static_cast<unsigned char>(ent[1]))) {
      long c = std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (c > 0 && c < 128) out += static_cast<char>(c); else { out += '&'; continue; }
    } else {
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
}

// The JavaScript that gives the page its document.
constexpr const char* kDocumentScript =
    "var document = { all: { item: function (n, i) {"
    "  var k = __kvFind(String(n), i === undefined ? 0 : (i | 0));"
    "  if (k < 0) return null;"
    "  return { get value() { return __kvGet(k); }, set value(v) { __kvSet(k, String(v)); } };"
    "} } };";

}  // namespace

// The one lock that guards Instance and every call into the host.
std::mutex& ScriptHost::Lock() {
  static std::mutex mu;
  return mu;
}

std::unique_ptr<ScriptHost>& ScriptHost::Instance() {
  static std::unique_ptr<ScriptHost> host;
  return host;
}

std::atomic<bool> ScriptHost::stopping_{false};

// The flag is raised before the lock is taken, so a script running under the lock is ended by the
// time-out hook and frees the lock; only then is the host destroyed.
void ScriptHost::Release() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(Lock());
    Instance().reset();
  }
  stopping_ = false;
}

ScriptHost::ScriptHost(size_t max_heap_bytes, std::chrono::milliseconds max_run_time)
    : max_heap_bytes_(max_heap_bytes), max_run_time_(max_run_time) {}

// Outside RunScript the deadline is the largest time point, so only the stopping flag counts.
bool ScriptHost::MustStop() const {
  return stopping_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() > deadline_;
}

ScriptHost::~ScriptHost() {
  if (ctx_) duk_destroy_heap(ctx_);
}

// Refuses a block that would take the heap's total past max_heap_bytes_. The block's size is
// stored in the kHeader bytes in front of it, and kHeader, the strictest alignment, keeps the
// returned pointer aligned as malloc's is.
void* ScriptHost::Alloc(void* udata, size_t size) {
  auto* self = static_cast<ScriptHost*>(udata);
  if (size == 0) return nullptr;
  if (size > self->max_heap_bytes_ || self->heap_bytes_ + size > self->max_heap_bytes_) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  self->heap_bytes_ += size;
  return p + kHeader;
}

// Reads the size back from the header to take it off the total.
void ScriptHost::Free(void* udata, void* ptr) {
  if (!ptr) return;
  auto* self = static_cast<ScriptHost*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t size;
  std::memcpy(&size, p, sizeof size);
  self->heap_bytes_ -= size;
  std::free(p);
}

// Shrinking is never refused; growing is refused past the cap, with the old size counted out
// first. Example: with a total of 900 and a cap of 1000, growing a 100-byte block to 250 gives
// 1050 and fails, leaving the old block and the total as they were.
void* ScriptHost::Realloc(void* udata, void* ptr, size_t size) {
  if (!ptr) return Alloc(udata, size);
  if (size == 0) {
    Free(udata, ptr);
    return nullptr;
  }
  auto* self = static_cast<ScriptHost*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  if (size > old && (size > self->max_heap_bytes_ || self->heap_bytes_ - old + size > self->max_heap_bytes_)) {
    return nullptr;
  }
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kHeader));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  self->heap_bytes_ = self->heap_bytes_ - old + size;
  return q + kHeader;
}

void ScriptHost::Fatal(void*, const char* msg) {
  // Only reached for an error outside every protected call, which this host never makes.
  std::fprintf(stderr, "script host: fatal: %s\n", msg ? msg : "");
  std::abort();
}

// Scans tags left to right, up to kMaxElements, keeping each opening tag's name and its id, name
// and value attributes. Comments are skipped, and a '<' not followed by a name character (closing
// tags, <!DOCTYPE) makes no element. A later id or name overrides an earlier one, the first value
// is kept, and values have entities decoded. A script tag's body, up to the first "</script" in
// any case, is not scanned; the first such body goes to *first_script.
std::vector<ScriptHost::Element> ScriptHost::ParseElements(std::string_view s,
                                                           std::optional<std::string>* first_script) {
  std::vector<Element> out;
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxElements) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    if (s.substr(lt, 4) == "<!--") {
      size_t end = s.find("-->", lt + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    size_t p = lt + 1;
    size_t t0 = p;
    while (p < s.size() && IsNameChar(s[p])) ++p;
    // Not a tag: scanning resumes at the next character.
    if (p == t0) {
      i = lt + 1;
      continue;
    }
    Element e;
    e.tag = std::string(s.substr(t0, p - t0));
    // Attributes up to '>'.
    while (p < s.size() && s[p] != '>') {
      if (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == '/') {
        ++p;
        continue;
      }
      size_t n0 = p;
      while (p < s.size() && s[p] != '=' && s[p] != '>' && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      std::string_view name = s.substr(n0, p - n0);
      // Reached on a stray '=', which is skipped.
      if (name.empty()) {
        ++p;
        continue;
      }
      while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
      std::optional<std::string> value;
      if (p < s.size() && s[p] == '=') {
        ++p;
        while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
        // A quoted value runs to the matching quote, or to the end of the text when none follows.
        if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
          char q = s[p++];
          size_t v0 = p;
          while (p < s.size() && s[p] != q) ++p;
          value = DecodeEntities(s.substr(v0, p - v0));
          if (p < s.size()) ++p;
        } else {
          size_t v0 = p;
          while (p < s.size() && s[p] != '>' && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
          value = DecodeEntities(s.substr(v0, p - v0));
        }
      }
      if (EqualNoCase(name, "id") && value) e.id = *value;
      if (EqualNoCase(name, "name") && value) e.name = *value;
      if (EqualNoCase(name, "value") && value && !e.value) e.value = value;
    }
    // An unterminated tag ends the scan at the end of the text.
    i = p < s.size() ? p + 1 : s.size();
    if (EqualNoCase(e.tag, "script")) {
      size_t close = i;
      for (;;) {
        close = s.find("</", close);
        if (close == std::string_view::npos || EqualNoCase(s.substr(close + 2, 6), "script")) break;
        close += 2;
      }
      std::string_view text = s.substr(i, (close == std::string_view::npos ? s.size() : close) - i);
      if (first_script && !*first_script) *first_script = std::string(text);
      i = close == std::string_view::npos ? s.size() : close;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the index-th element, in page order, whose id or name equals name ignoring case, or -1
// when there is none. Example: with two fields named "x", item("x", 1) gives the second.
int ScriptHost::FindElement(std::string_view name, int index) const {
  if (index < 0) return -1;
  int seen = 0;
  for (size_t k = 0; k < elements_.size(); ++k) {
    const Element& e = elements_[k];
    if (EqualNoCase(e.id, name) || EqualNoCase(e.name, name)) {
      if (seen++ == index) return static_cast<int>(k);
    }
  }
  return -1;
}

// The host comes from the hidden "host" property that LoadPage put on this function; a non-string
// first argument raises a script error.
int ScriptHost::NativeFind(duk_hthread* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("host"));
  auto* self = static_cast<ScriptHost*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  duk_size_t len = 0;
  const char* name = duk_require_lstring(ctx, 0, &len);
  int index = duk_to_int(ctx, 1);
  duk_push_int(ctx, self ? self->FindElement(std::string_view(name, len), index) : -1);
  return 1;
}

// Returns undefined for an index out of range or for an element with no value attribute.
int ScriptHost::NativeGet(duk_hthread* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("host"));
  auto* self = static_cast<ScriptHost*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  int k = duk_to_int(ctx, 0);
  if (!self || k < 0 || static_cast<size_t>(k) >= self->elements_.size() || !self->elements_[k].value) {
    duk_push_undefined(ctx);
  } else {
    const std::string& v = *self->elements_[k].value;
    duk_push_lstring(ctx, v.data(), v.size());
  }
  return 1;
}

// Sets or creates the element's value; an out-of-range index is ignored, and the call returns
// undefined.
int ScriptHost::NativeSet(duk_hthread* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("host"));
  auto* self = static_cast<ScriptHost*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  int k = duk_to_int(ctx, 0);
  duk_size_t len = 0;
  const char* v = duk_to_lstring(ctx, 1, &len);
  if (self && k >= 0 && static_cast<size_t>(k) < self->elements_.size()) {
    self->elements_[k].value = std::string(v, len);
  }
  return 0;
}

// The result or error left on the stack is popped either way, and the deadline is reset so that
// between runs only the stopping flag can stop a script.
bool ScriptHost::RunScript(const std::string& code) {
  if (!ctx_) return false;
  deadline_ = std::chrono::steady_clock::now() + max_run_time_;
  bool ok = duk_peval_lstring(ctx_, code.data(), code.size()) == 0;
  duk_pop(ctx_);
  deadline_ = std::chrono::steady_clock::time_point::max();
  return ok;
}

// Clears the previous page and destroys its heap before anything else, so a failed load leaves no
// page and complete_ false.
bool ScriptHost::LoadPage(std::string text) {
  complete_ = false;
  page_.clear();
  elements_.clear();
  script_.reset();
  result_s_ = result_i_ = -1;
  if (ctx_) {
    duk_destroy_heap(ctx_);
    ctx_ = nullptr;
  }
  if (text.size() > kMaxPageBytes) return false;
  heap_bytes_ = 0;
  ctx_ = duk_create_heap(&Alloc, &Realloc, &Free, this, &Fatal);
  if (!ctx_) return false;
  const struct {
    const char* name;
    duk_c_function fn;
    int nargs;
  } natives[] = {{"__kvFind", &NativeFind, 2}, {"__kvGet", &NativeGet, 1}, {"__kvSet", &NativeSet, 2}};
  for (const auto& n : natives) {
    duk_push_c_function(ctx_, n.fn, n.nargs);
    duk_push_pointer(ctx_, this);
    duk_put_prop_string(ctx_, -2, DUK_HIDDEN_SYMBOL("host"));
    duk_put_global_string(ctx_, n.name);
  }
  // The document object exists before any page script runs.
  if (!RunScript(kDocumentScript)) return false;
  page_ = std::move(text);
  elements_ = ParseElements(page_, &script_);
  for (size_t k = 0; k < elements_.size(); ++k) {
    if (result_s_ < 0 && EqualNoCase(elements_[k].tag, "RESULT_S_1")) result_s_ = static_cast<int>(k);
    if (result_i_ < 0 && EqualNoCase(elements_[k].tag, "RESULT_I_1")) result_i_ = static_cast<int>(k);
  }
  // Set before the page's own script runs, so an error in that script does not fail the load.
  complete_ = true;
  if (script_) (void)RunScript(*script_);
  return true;
}

// Returns -1 without a complete page, without a script in the page, for an expression at or over
// kMaxExpressionBytes, on a script error, or when RESULT_I_1 is missing, has no value or holds no
// integer.
int ScriptHost::Execute(const std::string& expression) {
  if (!complete_ || !script_ || expression.size() >= kMaxExpressionBytes) return -1;
  if (!RunScript(expression)) return -1;
  if (result_i_ < 0 || !elements_[result_i_].value) return -1;
  return ParseInt(*elements_[result_i_].value).value_or(-1);
}

std::optional<std::string> ScriptHost::ArgStr(std::string_view name, int index) const {
  if (!complete_) return std::nullopt;
  int k = FindElement(name, index);
  if (k < 0 || !elements_[k].value) return std::nullopt;
  return elements_[k].value;
}

std::optional<int> ScriptHost::ArgInt(std::string_view name, int index) const {
  auto s = ArgStr(name, index);
  if (!s) return std::nullopt;
  return ParseInt(*s);
}

// Accepts one optional sign and at least one digit, with surrounding whitespace and nothing else.
// The digit loop only stops past INT_MAX + 1, so "-2147483648" fits, and the final range check
// then refuses "2147483648".
std::optional<int> ScriptHost::ParseInt(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
    v = v * 10 + (t[i++] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) return std::nullopt;
    ++digits;
  }
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  if (digits == 0 || i != t.size()) return std::nullopt;
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return static_cast<int>(v);
}

std::string ScriptHost::QuoteForScript(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // Line and paragraph separators end a string literal.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Formats a printf-like expression one conversion at a time, each through snprintf with its own
// spec and argument, on a copy of args that VaEnd ends on every return. %s values are escaped by
// QuoteForScript, ignoring their flags and width, and the format supplies the quotes: "f('%s',%d)"
// with a'b and 7 gives f('a\'b',7). Refused: a '*' width or precision, more than two 'l', 'l' on
// %c, %f or %s, other conversions, and a trailing '%'.
std::optional<std::string> ScriptHost::FormatExpression(const char* format, va_list args) {
  if (!format) return std::nullopt;
  std::string out;
  va_list ap;
  va_copy(ap, args);
  struct VaEnd {
    va_list* ap;
    ~VaEnd() { va_end(*ap); }
  } end{&ap};
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    while (*p && std::strchr("-+ #0", *p)) ++p;
    if (*p == '*') return std::nullopt;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') return std::nullopt;
      while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    int longs = 0;
    while (*p == 'l') {
      ++longs;
      ++p;
    }
    if (!*p || longs > 2) return std::nullopt;
    std::string spec(start, p + 1);
    char buf[512];
    int n = -1;
    switch (*p) {
      case 'd': case 'i':
        n = longs == 2 ? std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long long))
            : longs == 1 ? std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long))
                         : std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        break;
      case 'u': case 'x': case 'X': case 'o':
        n = longs == 2 ? std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned long long))
            : longs == 1 ? std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned long))
                         : std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, unsigned));
        break;
      case 'c':
        if (longs) return std::nullopt;
        n = std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        break;
      case 'f': case 'g': case 'e':
        if (longs) return std::nullopt;
        n = std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, double));
        break;
      case 's': {
        if (longs) return std::nullopt;
        const char* s = va_arg(ap, const char*);
        out += QuoteForScript(s ? s : "");
        n = 0;
        buf[0] = 0;
        break;
      }
      default:
        return std::nullopt;
    }
    // A piece of 512 bytes or more would have been cut short by snprintf, so it is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    out += buf;
    if (out.size() >= kMaxExpressionBytes) return std::nullopt;
  }
  if (out.size() >= kMaxExpressionBytes) return std::nullopt;
  return out;
}

}  // namespace kv

// Duktape's execution time-out hook (see cmake/KvDuktape.cmake); udata is the host.
extern "C" int kv_duk_exec_timeout(void* udata) {
  // A nonzero answer makes Duktape end the running script; with no host, nothing is stopped.
  return udata && static_cast<const kv::ScriptHost*>(udata)->MustStop() ? 1 : 0;
}

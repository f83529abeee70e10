/*
 * Parses HTTP request and response headers into a start line and an ordered list of name/value
 * fields, and rebuilds the text after edits. ParseText splits the lines, lets each subclass read
 * its own start line, collects the fields, and then runs FieldsAgree and AfterParse in that order.
 * The original text is kept, and every setter sets changed_, so Text() returns the bytes as
 * received until something is edited. Field names compare without case, and duplicates are kept in
 * arrival order. The remaining methods read caching, connection, range and accelerator values out
 * of the fields.
 */
#include "http/HttpHeader.h"

#include <cctype>
#include <cstdio>

#include "system/Log.h"
#include "system/Strings.h"

namespace {

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Printable ASCII without space or colon, so a name cannot swallow its separator.
  return u > 0x20 && u < 0x7f && c != ':';
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Calls f(token) for each comma-separated token, trimmed; stops when f returns true.
template <typename F>
bool AnyToken(std::string_view value, F f) {
  // The loop condition allows an empty value, which still yields one empty token. "a, b,," yields
  // "a", "b", "" and "".
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    size_t end = comma == std::string_view::npos ? value.size() : comma;
    if (f(TrimBlanks(value.substr(pos, end - pos)))) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Reads "HTTP/<major>.<minor>" at the start; returns the characters read (0: none).
size_t ReadHttpVersion(std::string_view s, int& version) {
  // "HTTP/1.1" gives 101 and 8 characters read. A digit right after the minor part, as in
  // "HTTP/1.123", rejects the whole version.
  if (!s.starts_with("HTTP/")) return 0;
  size_t pos = 5;
  uint64_t major = 0, minor = 0;
  size_t n = ReadDecimal(s.substr(pos), 3, major);
  if (n == 0) return 0;
  pos += n;
  if (pos >= s.size() || s[pos] != '.') return 0;
  ++pos;
  n = ReadDecimal(s.substr(pos), 2, minor);
  if (n == 0) return 0;
  pos += n;
  if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') return 0;
  version = static_cast<int>(major * 100 + minor);
  return pos;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The authority part of a URL: after "scheme://" up to '/' or '?'; for a URL that
// starts with neither a scheme nor '/', the URL up to '/' or '?' (CONNECT); else "".
std::string_view HostPart(std::string_view url) {
  size_t scheme = url.find("://");
  size_t first_slash = url.find('/');
  std::string_view rest;
  if (scheme != std::string_view::npos && scheme < first_slash) {
    rest = url.substr(scheme + 3);
  } else if (!url.empty() && url.front() != '/') {
    rest = url;
  } else {
    return {};
  }
  size_t end = rest.find_first_of("/?");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Port of "host:port" (after any user part); -1 when no port is written, 0 when it is
// unreadable.
int64_t PortOf(std::string_view host_part) {
  // The last '@' ends the user part, so "u:p@h:8080" gives 8080.
  size_t at = host_part.rfind('@');
  if (at != std::string_view::npos) host_part = host_part.substr(at + 1);
  // "[v6]:port": the port follows the closing bracket.
  size_t colon = host_part.find(':', host_part.empty() || host_part.front() != '[' ? 0 : host_part.find(']'));
  if (colon == std::string_view::npos) return -1;
  uint64_t v = 0;
  std::string_view digits = host_part.substr(colon + 1);
  size_t n = ReadDecimal(digits, 10, v);
  // A colon with no digits after it counts as no port, so the result is -1.
  if (n == 0) return -1;
  return static_cast<int64_t>(v);
}

bool IsAbsoluteUrl(std::string_view url) {
  size_t scheme = url.find("://");
  return scheme != std::string_view::npos && scheme < url.find('/');
}

// The host a request names in a URL authority or a Host field: after any user part,
// without the port, lower case ("[v6]" keeps its brackets).
std::string AuthorityHost(std::string_view text) {
  size_t at = text.rfind('@');
  if (at != std::string_view::npos) text = text.substr(at + 1);
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    host = text.substr(0, close == std::string_view::npos ? text.size() : close + 1);
  } else {
    host = text.substr(0, text.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ProtoHeader::~ProtoHeader() = default;

HttpHeader::HttpHeader(int direction) : direction_(direction) {}

HttpHeader::~HttpHeader() = default;

void HttpHeader::Dump(int level) const { DumpFields(level, "", ""); }

void HttpHeader::DumpFields(int level, const char* open, const char* close) const {
  Log& log = Log::Get();
  // Skips building the text when the log is closed or the level is off. Fields that IsSecretField
  // names are shown as "<hidden>".
  if (!log.IsOpen() || !log.IsOn(level)) return;
  std::string text = open;
  text += StartLine();
  for (const auto& [name, value] : fields_) {
    text += name;
    text += ": ";
    text += IsSecretField(name) ? std::string("<hidden>") : value;
    text += "\r\n";
  }
  text += close;
  log.Write(level, text.data(), text.size());
}

HttpHeader::ParseResult HttpHeader::ParseText(std::string_view text) {
  // All state is reset first, so a header object can be parsed again.
  text_.assign(text);
  fields_.clear();
  error_level_ = HTTP_SOUND;
  changed_ = false;
  // The terminator is remembered, even though Compose always ends with CRLF.
  terminator_ = text.ends_with("\n\r\n") ? "\n\r\n" : (text.ends_with("\n\n") ? "\n\n" : "");
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string_view::npos ? text.size() : eol;
    std::string_view line = text.substr(pos, end - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Bare LF and CRLF line ends are both accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!ParseStartLine(line)) return ParseResult::kBadStartLine;
      first = false;
      continue;
    }
    // The first empty line ends the header; anything after it is ignored.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous value.
      if (fields_.empty()) return ParseResult::kBadFields;
      std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        std::string& v = fields_.back().second;
        // A folded value is joined with one space. "Accept: a" followed by "  b" becomes "a b".
        if (!v.empty()) v += ' ';
        v.append(more);
      }
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon, or with an empty name, fails the whole parse.
    if (colon == std::string_view::npos || colon == 0) return ParseResult::kBadFields;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsTokenChar(c)) return ParseResult::kBadFields;
    }
    if (fields_.size() >= kMaxParsedFields) return ParseResult::kBadFields;
    fields_.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  // Empty text never reaches the start-line parse.
  if (first) return ParseResult::kBadStartLine;
  if (!FieldsAgree()) return ParseResult::kBadFields;
  AfterParse();
  return ParseResult::kOk;
}

void HttpHeader::AfterParse() {
  // With any Transfer-Encoding other than exactly "identity", Content-Length must not be trusted.
  length_unusable_ = HasField("Transfer-Encoding") && !FieldContains("Transfer-Encoding", "identity", true);
}

std::string HttpHeader::Compose() const {
  std::string out = StartLine();
  for (const auto& [name, value] : fields_) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Unedited headers come back byte for byte; edited ones are rebuilt from the fields.
std::string HttpHeader::Text() const { return changed_ ? Compose() : text_; }

void HttpHeader::SetVersion(int version) {
  version_ = version;
  changed_ = true;
}

int HttpHeader::PsSource() const {
  // The first character of PS-Sizes is read as a digit and the second as a code letter. For
  // "1a2d-l1234#", PsSource gives 1, PsCoding 'a', PsReference 2, PsFlagD true and PsLength 1234.
  return !ps_sizes_.empty() && ps_sizes_[0] >= '0' && ps_sizes_[0] <= '9' ? ps_sizes_[0] - '0' : 0;
}

char HttpHeader::PsCoding() const { return ps_sizes_.size() > 1 ? ps_sizes_[1] : '\0'; }

int HttpHeader::PsReference() const {
  return ps_sizes_.size() > 2 && ps_sizes_[2] >= '0' && ps_sizes_[2] <= '9' ? ps_sizes_[2] - '0' : 0;
}

bool HttpHeader::PsFlagD() const { return ps_sizes_.size() > 3 && ps_sizes_[3] == 'd'; }

int64_t HttpHeader::PsLength() const {
  // The length needs 'l' at position 5 and must end in '#' within 32 bits; otherwise -1.
  if (ps_sizes_.size() < 6 || ps_sizes_[5] != 'l') return -1;
  std::string_view rest = std::string_view(ps_sizes_).substr(6);
  uint64_t v = 0;
  size_t n = ReadDecimal(rest, 10, v);
  if (n == 0 || n >= rest.size() || rest[n] != '#' || v > 0xFFFFFFFFu) return -1;
  return static_cast<int64_t>(v);
}

bool HttpHeader::HasField(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.first, name)) return true;
  }
  return false;
}

std::string HttpHeader::GetField(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.first, name)) return f.second;
  }
  // Callers are expected to check HasField first. A missing field trips the assertion and gives
  // "".
  Log::Get().Assume(false, "HttpHeader", __LINE__);
  return {};
}

// Repeated fields are joined with ", ", as HTTP allows for list values.
std::string HttpHeader::JoinField(std::string_view name) const {
  std::string out;
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.first, name)) continue;
    if (!out.empty()) out += ", ";
    out += f.second;
  }
  return out;
}

bool HttpHeader::FieldContains(std::string_view name, std::string_view value, bool exact) const {
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.first, name)) continue;
    // An exact match compares the whole value. Otherwise any comma-separated token matches, so
    // "gzip, chunked" contains "chunked".
    if (exact ? EqualsNoCase(f.second, value)
              : AnyToken(f.second, [&](std::string_view t) { return EqualsNoCase(t, value); })) {
      return true;
    }
  }
  return false;
}

bool HttpHeader::AddField(std::string_view name, std::string_view value) {
  // Fails instead of truncating: past kMaxFields, with an empty name, with a CR or LF anywhere, or
  // with a name that is not a token.
  if (fields_.size() >= kMaxFields || name.empty() || HasLineBreak(name) || HasLineBreak(value)) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  fields_.emplace_back(std::string(name), std::string(value));
  changed_ = true;
  return true;
}

size_t HttpHeader::RemoveField(std::string_view name) {
  size_t n = std::erase_if(fields_, [&](const Field& f) { return EqualsNoCase(f.first, name); });
  if (n > 0) changed_ = true;
  return n;
}

size_t HttpHeader::RemoveField(std::string_view name, std::string_view value) {
  // Only the name ignores case; the value must match exactly.
  size_t n = std::erase_if(fields_, [&](const Field& f) { return EqualsNoCase(f.first, name) && f.second == value; });
  if (n > 0) changed_ = true;
  return n;
}

bool HttpHeader::ReplaceField(std::string_view name, std::string_view value) {
  // Copies are taken because the arguments may point into a field that RemoveField is about to
  // erase.
  std::string n(name), v(value);  // name or value may live in the table
  RemoveField(n);
  return AddField(n, v);
}

int64_t HttpHeader::ContentLength() const {
  if (length_unusable_ || !HasField("Content-Length")) return -1;
  std::string v = GetField("Content-Length");
  std::string_view t = TrimBlanks(v);
  uint64_t n = 0;
  // Only up to 18 digits with nothing else (after trimming) count, so "12a" or "1,2" gives -1.
  if (t.empty() || ReadDecimal(t, 18, n) != t.size()) return -1;
  return static_cast<int64_t>(n);
}

bool HttpHeader::IsChunked() const { return FieldContains("Transfer-Encoding", "chunked", false); }

namespace {
// A Cache-Control directive: "max-age=0" compares whole tokens, a bare name also
// matches its "name=..." forms.
bool HasDirective(const HttpHeader& h, std::string_view name, std::string_view directive) {
  for (size_t i = 0; i < h.FieldCount(); ++i) {
    const auto& f = h.FieldAt(i);
    if (!EqualsNoCase(f.first, name)) continue;
    bool hit = AnyToken(f.second, [&](std::string_view t) {
      // A bare directive is compared with the token's name before '='. So "no-cache" matches
      // 'no-cache="Set-Cookie"', while "max-age=0" matches only the whole token "max-age=0".
      if (directive.find('=') == std::string_view::npos) {
        size_t eq = t.find('=');
        if (eq != std::string_view::npos) t = TrimBlanks(t.substr(0, eq));
      }
      return EqualsNoCase(t, directive);
    });
    if (hit) return true;
  }
  return false;
}
}  // namespace

bool HttpHeader::WantsFreshCopy() const {
  return HasDirective(*this, "Cache-Control", "no-cache") || HasDirective(*this, "Pragma", "no-cache") ||
         HasDirective(*this, "Cache-Control", "no-store") || HasDirective(*this, "Cache-Control", "max-age=0");
}

bool HttpHeader::MayServeFromCache() const {
  // Any one of these directives in Cache-Control rules out answering from the cache.
  for (std::string_view d : {"no-cache", "no-store", "max-age=0", "must-revalidate", "proxy-revalidate", "private"}) {
    if (HasDirective(*this, "Cache-Control", d)) return false;
  }
  return true;
}

// A response that sets a cookie is never stored, even when its Cache-Control would allow it.
bool HttpHeader::MayBeCached() const { return MayServeFromCache() && !HasField("Set-Cookie"); }

bool HttpHeader::RewriteMaxAge(int seconds) {
  bool done = false;
  for (auto& [name, value] : fields_) {
    if (!EqualsNoCase(name, "Cache-Control")) continue;
    size_t p = FindNoCase(value, "max-age=");
    if (p == std::string::npos) continue;
    size_t start = p + 8;
    size_t end = start;
    while (end < value.size() && ((value[end] >= '0' && value[end] <= '9') || value[end] == '-')) ++end;
    value.replace(p, end - p, "max-age=" + std::to_string(seconds));
    done = true;
  }
  if (done) changed_ = true;
  return done;
}

int64_t HttpHeader::MaxAgeMs() const {
  std::string cc = JoinField("Cache-Control");
  size_t p = FindNoCase(cc, "max-age=");
  if (p == std::string::npos) return -1;
  uint64_t v = 0;
  // The first max-age among all Cache-Control fields is used, read as up to 9 digits. "max-age=30"
  // gives 30000.
  if (ReadDecimal(std::string_view(cc).substr(p + 8), 9, v) == 0) return -1;
  return static_cast<int64_t>(v) * 1000;
}

bool HttpHeader::ConnectionHas(std::string_view token) const {
  return FieldContains("Connection", token, false) || FieldContains("Proxy-Connection", token, false);
}

void HttpHeader::SetConnection(std::string_view value, bool proxy_too) {
  ReplaceField("Connection", value);
  if (proxy_too) ReplaceField("Proxy-Connection", value);
}

bool HttpHeader::AllowsKeepAlive() const {
  // From HTTP/1.1 (101) on, connections persist unless closed. HTTP/1.0 needs an explicit
  // keep-alive token or a Keep-Alive field.
  if (version_ >= 101) return !IsConnectionClose();
  return FieldContains("Proxy-Connection", "keep-alive", true) || FieldContains("Connection", "keep-alive", true) ||
         HasField("Keep-Alive");
}

bool HttpHeader::IsMsie() const {
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.first, "User-Agent") && f.second.find("MSIE") != std::string::npos) return true;
  }
  return false;
}

int HttpHeader::MsieVersion() const {
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.first, "User-Agent")) continue;
    size_t p = f.second.find("MSIE ");
    if (p == std::string::npos) continue;
    std::string_view s = std::string_view(f.second).substr(p + 5);
    uint64_t major = 0;
    size_t n = ReadDecimal(s, 4, major);
    if (n == 0) return 0;
    // "MSIE 5.5" gives 550 and "MSIE 6.01" gives 601. A User-Agent without "MSIE " gives 0.
    int version = static_cast<int>(major) * 100;
    if (n < s.size() && s[n] == '.') {
      std::string_view frac = s.substr(n + 1);
      if (!frac.empty() && frac[0] >= '0' && frac[0] <= '9') version += (frac[0] - '0') * 10;
      if (frac.size() > 1 && frac[1] >= '0' && frac[1] <= '9') version += frac[1] - '0';
    }
    return version;
  }
  return 0;
}

// ---- requests --------------------------------------------------------------------

HttpHeaderReq::HttpHeaderReq() : HttpHeader(1) {}

bool HttpHeaderReq::ParseStartLine(std::string_view line) {
  size_t sp = line.find(' ');
  // The method must be a token of 1..kMaxMethodChars characters, followed by the URL and the
  // version separated by blanks, with nothing after the version.
  if (sp == std::string_view::npos || sp == 0 || sp > kMaxMethodChars) return false;
  std::string_view method = line.substr(0, sp);
  for (char c : method) {
    if (!IsTokenChar(c)) return false;
  }
  std::string_view rest = SkipBlanks(line.substr(sp));
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return false;
  std::string_view url = rest.substr(0, sp2);
  rest = SkipBlanks(rest.substr(sp2));
  int version = 0;
  size_t n = ReadHttpVersion(rest, version);
  if (n == 0 || !TrimBlanks(rest.substr(n)).empty()) return false;
  std::string_view host_part = HostPart(url);
  // An oversized host part rejects the request line before any member is set.
  if (host_part.size() > kMaxHostPartChars) return false;

  method_.assign(method);
  url_.assign(url);
  ftp_ = StartsWithNoCase(url, "ftp://");
  port_ = ftp_ ? 21 : 80;
  int64_t port = PortOf(host_part);
  if (port >= 0) port_ = (port >= 1 && port <= 65535) ? static_cast<int>(port) : 80;
  version_ = version;
  // HTTP/0.9 and similar still parse, but are marked as a minor error.
  if (version_ < 100) {
    Log::Get().Print(68, "HTTP version < 1.0\n");
    error_level_ = HTTP_MINOR_ERROR;
  }
  return true;
}

std::string HttpHeaderReq::StartLine() const {
  return method_ + " " + url_ + " HTTP/" + std::to_string(version_ / 100) + "." + std::to_string(version_ % 100) +
         "\r\n";
}

bool HttpHeaderReq::FieldsAgree() const {
  const Field* host = nullptr;
  for (const auto& f : fields_) {
    if (!EqualsNoCase(f.first, "Host")) continue;
    // A request with two Host fields is rejected.
    if (host) return false;  // two Host fields: which one the request goes to is anybody's guess
    host = &f;
  }
  if (!host) return true;
  std::string_view authority = HostPart(url_);
  if (authority.empty()) return true;  // origin form: the Host field names the server
  // The port plays no part: the request goes to the one its request line names.
  return AuthorityHost(authority) == AuthorityHost(TrimBlanks(host->second));
}

void HttpHeaderReq::AfterParse() {
  HttpHeader::AfterParse();
  // An origin-form request takes its port from Host. "GET / HTTP/1.1" with "Host: a.b:8080" gives
  // port 8080.
  if (HostPart(url_).empty() && HasField("Host")) {
    int64_t port = PortOf(GetField("Host"));
    if (port >= 0) port_ = (port >= 1 && port <= 65535) ? static_cast<int>(port) : 80;
  }
  Classify();
}

void HttpHeaderReq::SetMethod(std::string method) {
  method_ = std::move(method);
  changed_ = true;
}

void HttpHeaderReq::SetUrl(std::string url) {
  url_ = std::move(url);
  changed_ = true;
}

std::string HttpHeaderReq::GetUrl() const {
  Log::Get().Print(69, "URL w/port - '%s'\n", url_.c_str());
  return url_;
}

void HttpHeaderReq::Classify() {
  if (ftp_) {
    kind_ = RequestKind{};
    kind_.kind = kUnknown;
    return;
  }
  kind_ = ClassifyUrl(url_);
  // Redirections and browsers below MSIE 5, including every non-MSIE agent (version 0), keep the
  // URL's own classification.
  if (kind_.kind == kRedir || MsieVersion() < 500) return;
  std::string accept = HasField("Accept") ? GetField("Accept") : std::string();
  bool any = accept == "*/*";
  if (!any && !kind_.IsMedia()) {
    kind_.kind = kPage;
  } else if (any) {
    if (kind_.kind == kUnknown || kind_.kind == kUnknownNonPageMaybe) {
      kind_.kind = kUnknownNonPage;
    } else if (kind_.kind == kPage && kind_.query) {
      kind_.kind = kUnknownNonPageMaybe;
    }
  }
}

std::string HttpHeaderReq::Host() const {
  std::string host;
  if (HasField("Host")) {
    host = GetField("Host");
  } else if (StartsWithNoCase(url_, "http://") || StartsWithNoCase(url_, "ftp://")) {
    std::string_view part = HostPart(url_);
    if (part.size() > kMaxHostChars) part = part.substr(0, kMaxHostChars);
    host.assign(part);
  }
  size_t at = host.rfind('@');
  if (at != std::string::npos) host.erase(0, at + 1);
  // "[v6]" keeps its brackets.
  size_t colon = host.find(':', host.empty() || host.front() != '[' ? 0 : host.find(']'));
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

void HttpHeaderReq::ToOriginForm() {
  if (!IsAbsoluteUrl(url_)) return;
  std::string host(HostPart(url_));
  size_t slash = url_.find('/', url_.find("://") + 3);
  std::string path = slash == std::string::npos ? "/" : url_.substr(slash);
  if (!HasField("Host") && !host.empty()) {
    size_t at = host.rfind('@');
    AddField("Host", at == std::string::npos ? host : host.substr(at + 1));
  }
  SetUrl(std::move(path));
}

void HttpHeaderReq::ToAbsoluteForm() {
  if (IsAbsoluteUrl(url_) || !HasField("Host")) return;
  std::string path = url_.empty() || url_.front() != '/' ? "/" + url_ : url_;
  SetUrl(std::string(ftp_ ? "ftp://" : "http://") + GetField("Host") + path);
}

bool HttpHeaderReq::GetRange(uint32_t& from, uint32_t& to) const {
  if (!HasField("Range")) return false;
  std::string v = GetField("Range");
  std::string_view s = TrimBlanks(v);
  if (!StartsWithNoCase(s, "bytes=")) return false;
  s.remove_prefix(6);
  uint64_t a = 0, b = 0;
  size_t n = ReadDecimal(s, 10, a);
  // Only a closed single range "bytes=100-199" is read. Open ("bytes=100-") and suffix
  // ("bytes=-500") forms give false.
  if (n == 0 || n >= s.size() || s[n] != '-' || a > 0xFFFFFFFFu) return false;
  s.remove_prefix(n + 1);
  n = ReadDecimal(s, 10, b);
  if (n == 0 || b > 0xFFFFFFFFu) return false;
  from = static_cast<uint32_t>(a);
  to = static_cast<uint32_t>(b);
  return true;
}

void HttpHeaderReq::SetRange(uint32_t from, uint32_t to) {
  ReplaceField("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
}

bool HttpHeaderReq::IsMultiRange() const { return JoinField("Range").find(',') != std::string::npos; }

uint32_t HttpHeaderReq::OpenRangeStart() const {
  if (!HasField("Range")) return 0;
  std::string v = GetField("Range");
  std::string_view s = TrimBlanks(v);
  if (!StartsWithNoCase(s, "bytes=")) return 0;
  s.remove_prefix(6);
  uint64_t a = 0;
  size_t n = ReadDecimal(s, 10, a);
  // Only exactly "bytes=N-" gives N; every other form gives 0.
  if (n == 0 || a > 0xFFFFFFFFu || n + 1 != s.size() || s[n] != '-') return 0;
  return static_cast<uint32_t>(a);
}

bool HttpHeaderReq::IsPassBy() const {
  if (ftp_ || kind_.kind == kMediaOther || kind_.pass_by) return true;
  std::string_view path = UrlPath(url_);
  // These extensions are passed through by path alone, whatever the request was classified as.
  return EndsWithNoCase(path, ".exe") || EndsWithNoCase(path, ".zip") || EndsWithNoCase(path, ".cab");
}

bool HttpHeaderReq::IsConditional() const {
  for (std::string_view n : {"If-Match", "If-Modified-Since", "If-None-Match", "If-Unmodified-Since", "If-Range"}) {
    if (HasField(n)) return true;
  }
  return false;
}

// ---- responses -------------------------------------------------------------------

HttpHeaderResp::HttpHeaderResp() : HttpHeader(2) {}

bool HttpHeaderResp::ParseStartLine(std::string_view line) {
  int version = 0;
  size_t n = ReadHttpVersion(line, version);
  // "HTTP/1.1 200 OK" gives version 101, status 200 and reason "OK". A status longer than three
  // digits fails because a non-blank follows it.
  if (n == 0 || n >= line.size() || line[n] != ' ') return false;
  std::string_view rest = SkipBlanks(line.substr(n));
  uint64_t status = 0;
  size_t d = ReadDecimal(rest, 3, status);
  if (d == 0) return false;
  rest.remove_prefix(d);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return false;
  std::string_view reason = TrimBlanks(rest);
  version_ = version;
  status_ = static_cast<int>(status);
  reason_.assign(reason);
  // A missing reason phrase parses, but is marked as a minor error.
  if (reason_.empty()) error_level_ = HTTP_MINOR_ERROR;
  if (version_ < 100) {
    Log::Get().Print(68, "HTTP version < 1.0\n");
    error_level_ = HTTP_MINOR_ERROR;
  }
  return true;
}

std::string HttpHeaderResp::StartLine() const {
  return "HTTP/" + std::to_string(version_ / 100) + "." + std::to_string(version_ % 100) + " " +
         std::to_string(status_) + " " + reason_ + "\r\n";
}

void HttpHeaderResp::SetStatus(int status, std::string reason) {
  status_ = status;
  reason_ = std::move(reason);
  changed_ = true;
}

void HttpHeaderResp::AfterParse() {
  HttpHeader::AfterParse();
  if (HasField("PS-Sizes")) {
    accelerated_ = true;
    ps_sizes_ = GetField("PS-Sizes");
    // A present PS-Sizes field marks the response as accelerated; its value is kept up to
    // kMaxPsSizesChars.
    if (ps_sizes_.size() > kMaxPsSizesChars) ps_sizes_.resize(kMaxPsSizesChars);
  }
}

int HttpHeaderResp::GetContentRange(uint32_t& start, uint32_t& end, uint32_t& total) const {
  if (!HasField("Content-Range")) return 0;
  std::string v = GetField("Content-Range");
  std::string_view s = TrimBlanks(v);
  if (!StartsWithNoCase(s, "bytes ") && !StartsWithNoCase(s, "bytes=")) return 0;
  s = SkipBlanks(s.substr(6));
  uint64_t a = 0, b = 0, t = 0;
  size_t n = ReadDecimal(s, 10, a);
  if (n == 0 || n >= s.size() || s[n] != '-' || a > 0xFFFFFFFFu) return 0;
  s.remove_prefix(n + 1);
  n = ReadDecimal(s, 10, b);
  if (n == 0 || b > 0xFFFFFFFFu) return 0;
  start = static_cast<uint32_t>(a);
  end = static_cast<uint32_t>(b);
  s.remove_prefix(n);
  if (s.empty() || s.front() != '/') return 2;
  s.remove_prefix(1);
  n = ReadDecimal(s, 10, t);
  if (n == 0 || t > 0xFFFFFFFFu) return 2;
  total = static_cast<uint32_t>(t);
  return 3;
}

bool HttpHeaderResp::IsContentRangeValid() const {
  uint32_t s = 0, e = 0, t = 0;
  int n = GetContentRange(s, e, t);
  // The range must lie inside the total. 0-499/500 is valid, since 499 < 500, while 0-499/400 is
  // not.
  if (n == 3) return e >= s && e - s < t;
  if (n == 2) return e >= s;
  return false;
}

bool HttpHeaderResp::IsImmediateRefresh() const {
  if (!HasField("Refresh")) return false;
  std::string v = GetField("Refresh");
  size_t semi = v.find(';');
  if (semi == std::string::npos) return false;
  std::string_view first = TrimBlanks(std::string_view(v).substr(0, semi));
  std::string_view target = TrimBlanks(std::string_view(v).substr(semi + 1));
  uint64_t n = 1;
  // Only a delay of exactly 0 with a non-empty target counts. "0; url=/next" is true, while "5;
  // url=/next" and "0" are false.
  return !first.empty() && ReadDecimal(first, 9, n) == first.size() && n == 0 && !target.empty();
}

/*
 * Parses and rebuilds a message header. ReadHeader splits the text into fields, joining
 * continuation lines, and keeps each field's raw text, a value decoded by the coder that
 * CreateFieldCoder picks for its name, and a plain unfolded copy. WriteHeader writes raw text back
 * byte for byte and encodes only fields whose raw text SetField cleared. Load, Store and GetLength
 * wrap these and turn exceptions into -1 or 0. The Content-Type and Content-Disposition getters
 * read the first matching field and take parameters through MimeFindParameter, which joins RFC
 * 2231 sections.
 */
#include "CMimeHeader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "CMimeEncodedWord.h"
#include "CMimeRegistry.h"
#include "CMimeWriter.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks, CR and LF from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// Position after the '\n' that ends the line starting at pos (the text's end when none).
size_t NextLine(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  // Printable ASCII only, so a space or control byte in a name marks the field as not well formed.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 32 && c < 127 && c != ':'; });
}

// The media type of a Content-Type value ("type/subtype"), or empty when it has not
// exactly one '/'.
std::string_view MediaTypeText(std::string_view value) {
  // "text/plain; charset=x" gives "text/plain"; "text" alone or "a/b/c" gives empty.
  std::string_view t = Trim(value.substr(0, value.find(';')));
  if (std::count(t.begin(), t.end(), '/') != 1) return {};
  return t;
}

}  // namespace

// Decided by the first '\n' alone; text without any '\n' counts as CR LF.
bool MimeHasLfLineEnds(std::string_view text) {
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && (nl == 0 || text[nl - 1] != '\r');
}

namespace {

// One parameter of a field value: its name without any RFC 2231 section, the section
// number (-1 for none), whether it is escaped (`*` at the end), its value unquoted.
struct Parameter {
  std::string_view name;
  int section = -1;
  bool extended = false;
  bool sectioned = false;
  std::string value;
};

std::string Unquote(std::string_view v) {
  // Only a leading quote starts a quoted string; the copy stops at the closing quote and drops
  // anything after it, and a backslash keeps the character after it.
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t k = 1; k < v.size() && v[k] != '"'; ++k) {
    if (v[k] == '\\' && k + 1 < v.size()) ++k;
    out += v[k];
  }
  return out;
}

std::vector<Parameter> Parameters(std::string_view value) {
  std::vector<Parameter> out;
  size_t i = 0;
  // The media type (or disposition type) comes first.
  while (i < value.size() && value[i] != ';') ++i;
  while (i < value.size()) {
    ++i;  // the ';'
    const size_t start = i;
    bool quoted = false;
    while (i < value.size() && (quoted || value[i] != ';')) {
      // Inside quotes a backslash skips the next character, so an escaped quote or ';' does not
      // end the item.
      if (quoted && value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        quoted = !quoted;
      }
      ++i;
    }
    // The escape skip can step past the end when the value ends in a backslash, hence the clamp.
    const std::string_view item = value.substr(start, std::min(i, value.size()) - start);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    Parameter p;
    p.name = Trim(item.substr(0, eq));
    p.value = Unquote(Trim(item.substr(eq + 1)));
    // name*, name*N, name*N*: the name is letters, digits and '_' (as mail programs read it).
    const size_t star = p.name.find('*');
    if (star != std::string_view::npos && star > 0) {
      std::string_view base = p.name.substr(0, star), rest = p.name.substr(star + 1);
      const bool word = std::all_of(base.begin(), base.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
      bool ok = word;
      int section = -1;
      bool extended = rest.empty();
      if (ok && !rest.empty()) {
        size_t d = 0;
        while (d < rest.size() && std::isdigit(static_cast<unsigned char>(rest[d])) && d < 6) ++d;
        if (d == 0 || !(d == rest.size() || (d + 1 == rest.size() && rest[d] == '*'))) {
          ok = false;
        } else {
          section = std::stoi(std::string(rest.substr(0, d)));
          extended = d + 1 == rest.size();
        }
      }
      if (ok) {
        p.name = base;
        p.section = section;
        p.extended = extended;
        p.sectioned = true;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// "%41" gives 'A'; a '%' without two hex digits after it is kept.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = MimeHexValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = MimeHexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string MimeFindParameter(std::string_view value, std::string_view name) {
  const std::vector<Parameter> params = Parameters(value);
  for (const auto& p : params) {
    // A plain parameter wins over sections of the same name, and the first one found is returned.
    if (!p.sectioned && MimeEqualNoCase(p.name, name)) return p.value;
  }
  std::vector<const Parameter*> sections;
  for (const auto& p : params) {
    if (p.sectioned && MimeEqualNoCase(p.name, name)) sections.push_back(&p);
  }
  if (sections.empty()) return {};
  // Stable, so equal sections keep their order; an unnumbered "name*" has section -1 and comes
  // first.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Parameter* a, const Parameter* b) { return a->section < b->section; });
  std::string joined;
  bool extended = false;
  for (const Parameter* p : sections) {
    if (p->extended) {
      joined += PercentDecoded(p->value);
      extended = true;
    } else {
      joined += p->value;
    }
  }
  if (extended) {
    // charset'language'text
    const size_t a = joined.find('\'');
    const size_t b = a == std::string::npos ? a : joined.find('\'', a + 1);
    // Removes everything up to the second apostrophe: "us-ascii'en'a%20" then "b" join as
    // "us-ascii'en'a b", which gives "a b". Without two apostrophes the joined text is kept whole.
    if (b != std::string::npos) joined.erase(0, b + 1);
  }
  return joined;
}

void CMimeHeader::Clear() {
  fields_.clear();
  changed_ = false;
}

// Fails when a field exceeds kMaxFieldBytes, when the header runs past kMaxHeaderBytes (checked at
// each field start), or when the text ends with no blank line and some line was not a well-formed
// field. On success, consumed covers the ending blank line.
bool CMimeHeader::ReadHeader(std::string_view text, size_t& consumed) {
  fields_.clear();
  changed_ = false;
  consumed = 0;
  bool all_fields = true;  // every line so far was a well-formed field
  size_t pos = 0;
  for (;;) {
    if (pos >= text.size()) {
      // The text ended without a blank line: a header alone when it is made of fields,
      // else a header that never ends.
      if (!all_fields) return false;
      consumed = pos;
      return true;
    }
    if (pos > MimeLimits::kMaxHeaderBytes) return false;
    if (text[pos] == '\n') {
      consumed = pos + 1;
      return true;
    }
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      consumed = pos + 2;
      return true;
    }
    const size_t start = pos;
    size_t end = NextLine(text, pos);
    while (end < text.size() && IsBlank(text[end])) end = NextLine(text, end);
    if (end - start > MimeLimits::kMaxFieldBytes) return false;

    CMimeField field;
    field.raw.assign(text.substr(start, end - start));
    std::string_view raw = field.raw;
    std::string_view first_line = raw.substr(0, raw.find('\n'));
    size_t colon = first_line.find(':');
    std::string_view value;
    // Only the text's first line can start with a blank, since later ones are joined as
    // continuations; such a line, or one without a colon, becomes a field with no name whose value
    // is its whole raw text.
    if (colon == std::string_view::npos || IsBlank(raw[0])) {
      value = raw;
      all_fields = false;
    } else {
      field.name.assign(Trim(raw.substr(0, colon)));
      if (!IsFieldName(field.name)) all_fields = false;
      value = raw.substr(colon + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    }
    // Only the final line end goes; inner folds stay for the coders to unfold.
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);

    auto coder = CreateFieldCoder(field.name);
    coder->SetInput(value);
    coder->Decode(field.value);
    field.charset = coder->GetCharset();
    CFieldCodeBase plain;
    plain.SetInput(value);
    plain.Decode(field.unfolded);
    fields_.push_back(std::move(field));
    pos = end;
  }
}

void CMimeHeader::WriteHeader(CMimeWriter& writer) const {
  const std::string_view eol = LineEnd();
  for (const auto& f : fields_) {
    // Read fields go out unchanged; only the last field of a text without a final line end lacks
    // one, which is added here.
    if (!f.raw.empty()) {
      writer.Add(f.raw);
      if (f.raw.back() != '\n') writer.Add(eol);
      continue;
    }
    std::string out = f.name + ": ";
    auto coder = CreateFieldCoder(f.name);
    coder->SetCharset(f.charset);
    coder->SetFieldName(f.name);
    coder->SetLfLineEnds(lf_);
    coder->SetInput(f.value);
    coder->Encode(out);
    out += eol;
    writer.AddOwned(std::move(out));
  }
  // The blank line that ends the header.
  writer.Add(eol);
}

bool CMimeHeader::Write(CMimeWriter& writer) const {
  WriteHeader(writer);
  return true;
}

bool CMimeHeader::StoreTo(std::string& out) const {
  CMimeWriter writer;
  if (!Write(writer)) return false;
  writer.AppendTo(out);
  return true;
}

// Measures by writing the header in full; 0 when that throws.
int64_t CMimeHeader::GetLength() const {
  try {
    CMimeWriter writer;
    return Write(writer) ? static_cast<int64_t>(writer.Size()) : 0;
  } catch (...) {
    return 0;
  }
}

int64_t CMimeHeader::Store(char* buffer, size_t size) const {
  try {
    std::string s;
    // When the buffer is too small, nothing is copied and -1 is returned.
    if (!StoreTo(s) || s.size() > size) return -1;
    if (!s.empty()) std::memcpy(buffer, s.data(), s.size());
    return static_cast<int64_t>(s.size());
  } catch (...) {
    return -1;
  }
}

int64_t CMimeHeader::Load(const char* buffer, size_t length) {
  try {
    Clear();
    // Null or empty input leaves an empty header and returns 0 consumed bytes.
    if (buffer == nullptr || length == 0) return 0;
    std::string_view text(buffer, length);
    lf_ = MimeHasLfLineEnds(text);
    size_t consumed = 0;
    if (!ReadHeader(text, consumed)) return -1;
    return static_cast<int64_t>(consumed);
  } catch (...) {
    return -1;
  }
}

// The first field whose name matches, ignoring case.
const CMimeField* CMimeHeader::GetField(std::string_view name) const {
  for (const auto& f : fields_) {
    if (MimeEqualNoCase(f.name, name)) return &f;
  }
  return nullptr;
}

std::string CMimeHeader::GetFieldValue(std::string_view name) const {
  const CMimeField* f = GetField(name);
  return f ? f->value : std::string();
}

void CMimeHeader::SetField(std::string_view name, std::string_view value, std::string_view charset) {
  changed_ = true;
  // Only the first field of that name is updated; later ones with the same name stay. Clearing raw
  // makes WriteHeader encode the new value.
  for (auto& f : fields_) {
    if (MimeEqualNoCase(f.name, name)) {
      f.value.assign(value);
      f.charset.assign(charset);
      f.raw.clear();
      f.unfolded.assign(value);
      return;
    }
  }
  CMimeField f;
  f.name.assign(name);
  f.value.assign(value);
  f.charset.assign(charset);
  f.unfolded.assign(value);
  fields_.push_back(std::move(f));
}

void CMimeHeader::RemoveField(std::string_view name) {
  changed_ = true;
  // Removes every field of that name, not only the first.
  std::erase_if(fields_, [&](const CMimeField& f) { return MimeEqualNoCase(f.name, name); });
}

int CMimeHeader::GetMediaType() const {
  // No Content-Type counts as text; a malformed one also falls back to "text" through GetMainType.
  if (!GetField("Content-Type")) return kMediaText;
  return MimeMediaTypeIndex(GetMainType());
}

std::string CMimeHeader::GetMainType() const {
  const CMimeField* f = GetField("Content-Type");
  std::string_view t = f ? MediaTypeText(f->ParameterText()) : std::string_view();
  if (t.empty()) return "text";
  std::string main = Lower(Trim(t.substr(0, t.find('/'))));
  return main.empty() ? "text" : main;
}

std::string CMimeHeader::GetSubType() const {
  const CMimeField* f = GetField("Content-Type");
  std::string_view t = f ? MediaTypeText(f->ParameterText()) : std::string_view();
  if (t.empty()) return "plain";
  std::string sub = Lower(Trim(t.substr(t.find('/') + 1)));
  return sub.empty() ? "plain" : sub;
}

std::string CMimeHeader::GetParameter(std::string_view name) const {
  const CMimeField* f = GetField("Content-Type");
  return f ? MimeFindParameter(f->ParameterText(), name) : std::string();
}

std::string CMimeHeader::GetBoundary() const {
  std::string b = GetParameter("boundary");
  while (!b.empty() && IsBlank(b.back())) b.pop_back();
  return b;
}

namespace {

std::string WordsDecoded(const std::string& raw) {
  CMimeEncodedWord words;
  words.SetInput(raw);
  std::string out;
  words.Decode(out);
  return out;
}

}  // namespace

// Encoded words in the "name" parameter are decoded to raw bytes in their charset.
std::string CMimeHeader::GetName() const { return WordsDecoded(GetParameter("name")); }

std::string CMimeHeader::GetDispositionType() const {
  const CMimeField* f = GetField("Content-Disposition");
  if (!f) return {};
  const std::string_view v = f->ParameterText();
  return Lower(Trim(v.substr(0, v.find(';'))));
}

std::string CMimeHeader::GetDispositionParameter(std::string_view name) const {
  const CMimeField* f = GetField("Content-Disposition");
  return f ? MimeFindParameter(f->ParameterText(), name) : std::string();
}

// The disposition's filename wins; the Content-Type name is the fallback, and either is trimmed.
std::string CMimeHeader::GetFileName() const {
  std::string name = WordsDecoded(GetDispositionParameter("filename"));
  if (name.empty()) name = GetName();
  return std::string(Trim(name));
}

bool CMimeHeader::IsAttachment() const { return !GetFileName().empty() || GetDispositionType() == "attachment"; }

std::string CMimeHeader::GetTransferEncoding() const {
  const CMimeField* f = GetField("Content-Transfer-Encoding");
  // Trimmed but with its case kept, so callers must compare without case.
  return f ? std::string(Trim(f->value)) : std::string();
}

/*
 * Reads and edits profile text held as a whole: each call splits the text into lines, finds the
 * first section whose header matches, works on the lines between that header and the next, and
 * joins the lines back with an LF after each. The file calls read the whole file through ReadAll,
 * run the matching static text function and, for writes, hand the result to WriteFileAtomically. A
 * missing file reads as empty text, so a write creates it, while a file over kMaxFileBytes or one
 * that cannot be read makes every call fail or give nothing.
 */
#include "common/CIniFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/Paths.h"

namespace kv {
namespace {

// Only space, tab and CR count as blanks; other whitespace stays part of the name or value.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// A trailing LF makes no empty last line, and a CR before each LF is dropped, so "a\r\nb\n" gives
// two lines, and JoinLines writes them back with LF only.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The section's name when the line is a section header.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  // A header without ']' still counts, and the rest of the line is its name, so "[Setup" names
  // Setup.
  size_t close = t.find(']');
  std::string_view name = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  return Trim(name);
}

// The key of a "key=value" line (not a comment).
std::optional<std::string_view> KeyName(std::string_view line) {
  std::string_view t = Trim(line);
  // Comment and header lines are never keys; a line without '=' gives nothing, and "=x" gives an
  // empty key.
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(0, eq));
}

std::string_view ValueOf(std::string_view line) {
  std::string_view t = Trim(line);
  // Only lines that KeyName accepted reach here, so the '=' is there.
  return Trim(t.substr(t.find('=') + 1));
}

// [begin, end) of the first section of that name: begin is the header line; end the
// next header or the end. Nothing when missing.
std::optional<std::pair<size_t, size_t>> FindSection(const std::vector<std::string>& lines,
                                                     std::string_view section) {
  // Stops at the first match, so the keys of a later section of the same name are never read or
  // edited.
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i]);
    if (!name || !EqualNoCase(*name, Trim(section))) continue;
    size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end])) ++end;
    return std::make_pair(i, end);
  }
  return std::nullopt;
}

// Where a new line of the section goes: after its last non-blank line.
size_t InsertPoint(const std::vector<std::string>& lines, std::pair<size_t, size_t> range) {
  size_t at = range.second;
  while (at > range.first + 1 && Trim(lines[at - 1]).empty()) --at;
  return at;
}

std::string MakeLine(std::string_view key, std::string_view value) {
  std::string l(Trim(key));
  l += '=';
  l += Trim(value);
  return l;
}

std::string Edit(std::string_view text, const char* section, const char* key, const char* value,
                 bool append) {
  std::vector<std::string> lines = SplitLines(text);
  auto range = FindSection(lines, section);
  // A null key removes the header and every line up to the next section; a missing section leaves
  // the text as it was.
  if (!key) {  // delete the section
    if (range) lines.erase(lines.begin() + range->first, lines.begin() + range->second);
    return JoinLines(lines);
  }
  if (!range) {
    if (!value) return JoinLines(lines);
    // One blank line parts the new section from a non-blank last line.
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(Trim(section)) + "]");
    lines.push_back(MakeLine(key, value));
    return JoinLines(lines);
  }
  if (!append) {
    // Only the first matching key is changed or erased; later keys of the same name stay.
    for (size_t i = range->first + 1; i < range->second; ++i) {
      auto k = KeyName(lines[i]);
      if (!k || !EqualNoCase(*k, Trim(key))) continue;
      if (value)
        lines[i] = MakeLine(key, value);
      else
        lines.erase(lines.begin() + i);
      return JoinLines(lines);
    }
    // Deleting a key the section lacks changes nothing.
    if (!value) return JoinLines(lines);
  }
  // Reached for an append, or for a write of a key the section lacks.
  lines.insert(lines.begin() + InsertPoint(lines, *range), MakeLine(key, value));
  return JoinLines(lines);
}

}  // namespace

std::string CIniFile::WriteText(std::string_view text, const char* section, const char* key,
                                const char* value) {
  return Edit(text, section, key, value, false);
}

std::string CIniFile::AppendText(std::string_view text, const char* section, const char* key,
                                 const char* value) {
  // A null value appends "key=", because Edit takes a null value as a delete.
  return Edit(text, section, key, value ? value : "", true);
}

std::optional<std::string> CIniFile::GetTextString(std::string_view text, std::string_view section,
                                                   std::string_view key) {
  std::vector<std::string> lines = SplitLines(text);
  auto range = FindSection(lines, section);
  if (!range) return std::nullopt;
  for (size_t i = range->first + 1; i < range->second; ++i) {
    auto k = KeyName(lines[i]);
    if (!k || !EqualNoCase(*k, Trim(key))) continue;
    std::string_view v = ValueOf(lines[i]);
    // Removes one pair of matching quotes: 'a' gives a, while a value with only one quote stays as
    // it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::vector<std::string> CIniFile::GetTextSectionLines(std::string_view text, std::string_view section) {
  std::vector<std::string> out;
  std::vector<std::string> lines = SplitLines(text);
  auto range = FindSection(lines, section);
  if (!range) return out;
  for (size_t i = range->first + 1; i < range->second; ++i)
    if (KeyName(lines[i])) out.emplace_back(Trim(lines[i]));
  return out;
}

std::vector<std::string> CIniFile::GetTextSectionNames(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : SplitLines(text))
    if (auto n = SectionName(l)) out.emplace_back(*n);
  return out;
}

std::optional<std::string> CIniFile::ReadAll() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) {
    // A missing file is empty text, not a failure, so reads give nothing and writes create the
    // file.
    if (ec == std::errc::no_such_file_or_directory) return std::string();
    return std::nullopt;
  }
  if (size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Checked again after the read, because the file can grow between the size query and the read.
  if (text.size() > kMaxFileBytes) return std::nullopt;
  return text;
}

bool CIniFile::WriteString(const char* section, const char* key, const char* value) {
  if (!section || path_.empty()) return false;
  auto text = ReadAll();
  if (!text) return false;
  // A true return from WriteFileAtomically is taken as failure here.
  return !WriteFileAtomically(path_, WriteText(*text, section, key, value));
}

bool CIniFile::AppendString(const char* section, const char* key, const char* value) {
  if (!section || !key || path_.empty()) return false;
  auto text = ReadAll();
  if (!text) return false;
  return !WriteFileAtomically(path_, AppendText(*text, section, key, value));
}

std::optional<std::string> CIniFile::GetString(std::string_view section, std::string_view key) const {
  auto text = ReadAll();
  if (!text) return std::nullopt;
  return GetTextString(*text, section, key);
}

std::string CIniFile::GetString(std::string_view section, std::string_view key,
                                std::string_view dflt) const {
  auto v = GetString(section, key);
  return v ? *v : std::string(dflt);
}

int CIniFile::GetInt(std::string_view section, std::string_view key, int dflt) const {
  auto v = GetString(section, key);
  if (!v) return dflt;
  // strtol takes the leading number, so a value with no digits gives 0, not dflt.
  return static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
}

std::vector<std::string> CIniFile::GetSectionNames() const {
  auto text = ReadAll();
  return text ? GetTextSectionNames(*text) : std::vector<std::string>{};
}

std::vector<std::string> CIniFile::GetKeys(std::string_view section) const {
  std::vector<std::string> keys;
  // Every line from GetSectionLines has already passed KeyName, so the optional holds a key here.
  for (const auto& l : GetSectionLines(section)) keys.emplace_back(*KeyName(l));
  return keys;
}

std::vector<std::string> CIniFile::GetSectionLines(std::string_view section) const {
  auto text = ReadAll();
  return text ? GetTextSectionLines(*text, section) : std::vector<std::string>{};
}

}  // namespace kv

/*
 * Parses configuration text into a map of sections. Parse copies the text into the fixed zeroed
 * buffer and undoes the nibble swap if asked. It then walks the LF-ended lines and fills
 * sections_, which Get reads.
 */
#include "KvrlnBrsrCtrl/CfgFile.h"

#include <cstring>
#include <string_view>

#include "common/SwapNibbles.h"

namespace kv::addin {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

CfgFile::CfgFile() : buffer_(new char[kBufferSize]()) {}

void CfgFile::Parse(const char* text, size_t length, bool swap) {
  sections_.clear();
  if (!text) length = 0;
  // Example: 70000 bytes keep 65534, and the zero after them ends the text; shorter text is kept
  // whole.
  const size_t kept = length > kBufferSize - 1 ? kBufferSize - 2 : length;
  if (kept) std::memcpy(buffer_.get(), text, kept);
  buffer_[kept] = '\0';
  if (swap) SwapNibbles(buffer_.get(), kept);  // the closing zero stays zero

  // strlen stops at the first zero byte, so anything after an embedded zero is ignored.
  const std::string_view all(buffer_.get(), std::strlen(buffer_.get()));
  std::map<std::string, std::string>* section = nullptr;
  size_t pos = 0;
  for (;;) {
    // Lines end in LF or CR LF; a last line without its line end is not read.
    const size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) break;
    // Trim also strips the CR of a CR LF ending.
    const std::string_view line = Trim(all.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The key keeps its brackets; a repeated header reopens the same section.
      section = &sections_[std::string(line)];
      continue;
    }
    if (!section) continue;  // before the first section
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    const size_t open = value.find('"');
    const size_t close = value.rfind('"');
    // A value with two distinct quotes keeps only what lies between the first and the last: name =
    // "a b" gives a b. A single quote stays in the value, and a later line with the same key
    // replaces the earlier one.
    if (open != std::string_view::npos && close != open) value = value.substr(open + 1, close - open - 1);
    (*section)[std::string(key)] = std::string(value);
  }
}

std::string CfgFile::Get(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return {};
  const auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

}  // namespace kv::addin

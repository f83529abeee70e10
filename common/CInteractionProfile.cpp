/*
 * Parses an INI-style profile into a map from section header text (brackets included) to key-value
 * maps, and answers typed lookups on it; the file's bytes are run through SwapNibbles first.
 * LoadFromFile records the file's time, size and inode in file_stamp_ before parsing, and clears
 * both the stamp and the contents when the file cannot be opened. Every getter goes through
 * Lookup, which gives an empty string for a missing section or key, and the numeric getters read
 * that text with ReadInteger, so anything missing reads as 0.
 */
#include "common/CInteractionProfile.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <system_error>

#include "common/SwapNibbles.h"
#include "platform/Paths.h"

namespace kv {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string AfterLastSlash(const std::string& s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(slash + 1);
}

}  // namespace

CInteractionProfile::CInteractionProfile() = default;

void CInteractionProfile::Clear() {
  sections_.clear();
  loaded_ = false;
}

bool CInteractionProfile::Load(std::string_view input, bool scrambled) {
  // Input over kMaxTextBytes is cut to kMaxTextBytes - 1 bytes.
  if (input.size() > kMaxTextBytes) input = input.substr(0, kMaxTextBytes - 1);
  std::string buffer(input);
  if (scrambled) SwapNibbles(buffer.data(), buffer.size());
  // The text ends at the first zero byte after unscrambling.
  if (size_t nul = buffer.find('\0'); nul != std::string::npos) buffer.resize(nul);

  sections_.clear();
  Section* current = nullptr;
  std::string_view text = buffer;
  for (;;) {
    // Lines end in CR LF or LF alone; a last line without its line end is not read.
    size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // The whole trimmed line, brackets and anything after ']', is the section key; a repeated
      // header clears the earlier keys instead of merging with them.
      current = &sections_[std::string(line)];
      current->clear();
      continue;
    }
    // Lines before the first header are ignored.
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimBlanks(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // When the value holds two or more quotes, only the text between the first and the last is
    // kept, so ` pre "a b" post` gives `a b`; a single quote stays.
    size_t first_quote = value.find('"');
    size_t last_quote = value.rfind('"');
    if (first_quote != std::string_view::npos && last_quote > first_quote)
      value = value.substr(first_quote + 1, last_quote - first_quote - 1);
    (*current)[std::string(key)] = std::string(TrimBlanks(value));
  }
  // Text with no header counts as not loaded, even when it parsed.
  loaded_ = !sections_.empty();
  return loaded_;
}

std::optional<CInteractionProfile::FileStamp> CInteractionProfile::StampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // Turns stat's nanosecond modification time into a filesystem clock time, so stamps compare as
  // file_time_type values.
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto time = std::filesystem::file_time_type::clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(since));
  return FileStamp{std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(time),
                   static_cast<uintmax_t>(st.st_size), static_cast<uintmax_t>(st.st_ino)};
}

bool CInteractionProfile::LoadFromFile(const std::filesystem::path& file) {
  // An empty path means the default file in DataFolder().
  const std::filesystem::path path = file.empty() ? DataFolder() / kFileName : file;
  auto stamp = StampOf(path);
  std::ifstream in(path, std::ios::binary);
  // The stamp is taken before the open; if either fails, there is no stamp and no contents.
  if (!stamp || !in) {
    file_stamp_.reset();
    Clear();
    return false;
  }
  file_stamp_ = stamp;
  // At most kMaxTextBytes are read, and Load then drops the last byte of a full read.
  std::string text(kMaxTextBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return Load(text, true);
}

std::string CInteractionProfile::Lookup(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return {};
  auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

int CInteractionProfile::GetSectionKeys(std::string_view section, std::list<std::string>& keys) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return 0;
  for (const auto& [k, v] : s->second) keys.push_back(k);
  // Keys come out in the map's order, appended after whatever the list already held; the count is
  // the section's size.
  return static_cast<int>(s->second.size());
}

bool CInteractionProfile::HasSection(std::string_view section) const {
  return sections_.find(section) != sections_.end();
}

// Reads like strtol and returns LONG_MIN or LONG_MAX as soon as the value overflows. With a 64-bit
// long, "-9223372036854775808" builds LONG_MIN exactly and returns it, while the same digits
// without '-' map LONG_MIN to LONG_MAX.
long CInteractionProfile::ReadInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range holds LONG_MIN as well.
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying that v*10 - digit stays at or above LONG_MIN; truncating division
    // rounds the negative bound toward zero, which is the smallest v that still fits.
    if (v < (LONG_MIN + digit) / 10) return negative ? LONG_MIN : LONG_MAX;
    v = v * 10 - digit;
  }
  if (negative) return v;
  return v == LONG_MIN ? LONG_MAX : -v;
}

int CInteractionProfile::IntegerOf(std::string_view section, std::string_view key) const {
  long v = ReadInteger(Lookup(section, key));
  // Clamps to int, so a long value beyond int's range gives INT_MAX or INT_MIN.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void CInteractionProfile::GetVersion(int& major, int& minor) const {
  int v = IntegerOf("[Miscellaneous]", "Version");
  // The version is kept as major*100+minor, so 321 gives 3 and 21.
  major = v / 100;
  minor = v % 100;
}

int CInteractionProfile::GetRefreshTimeout() const { return IntegerOf("[Miscellaneous]", "RefreshTimeout"); }
std::string CInteractionProfile::GetVersionUpgradeUrl() const { return Lookup("[Miscellaneous]", "VersionUpgrade"); }
bool CInteractionProfile::IsUpgradeAllowed() const { return IntegerOf("[Miscellaneous]", "AllowUpgrade") != 0; }
std::string CInteractionProfile::GetSpDbUrl() const { return Lookup("[Miscellaneous]", "SpDbUrl"); }
// A URL without '/' gives an empty file name, not the whole URL.
std::string CInteractionProfile::GetSpDbFileName() const { return AfterLastSlash(GetSpDbUrl()); }
std::string CInteractionProfile::GetSlidingWindowUrl() const { return Lookup("[Interaction]", "SlidingWindowURL"); }
std::string CInteractionProfile::GetMenuText() const { return Lookup("[Interaction]", "MenuText"); }
std::string CInteractionProfile::GetMenuUrl() const { return Lookup("[Interaction]", "MenuURL"); }
std::string CInteractionProfile::GetMenuIcon() const { return Lookup("[Interaction]", "MenuIcon"); }
std::string CInteractionProfile::GetMenuIconFileName() const { return AfterLastSlash(GetMenuIcon()); }
std::string CInteractionProfile::GetDialogUrl() const { return Lookup("[Interaction]", "DialogURL"); }
int CInteractionProfile::GetSWWidth() const { return IntegerOf("[Interaction]", "SWWidth"); }
int CInteractionProfile::GetSWHeight() const { return IntegerOf("[Interaction]", "SWHeight"); }
int CInteractionProfile::GetSWBehaviour() const { return IntegerOf("[Interaction]", "SWBehaviour"); }
int CInteractionProfile::GetDWidth() const { return IntegerOf("[Interaction]", "DWidth"); }
int CInteractionProfile::GetDHeight() const { return IntegerOf("[Interaction]", "DHeight"); }
int CInteractionProfile::GetDFrequency() const { return IntegerOf("[Interaction]", "DFrequency"); }
bool CInteractionProfile::IsModuleEnabled(std::string_view name) const { return IntegerOf("[modules]", name) != 0; }
// Only exactly 1 counts, so 2 or -1 do not, unlike the nonzero test of IsModuleEnabled.
bool CInteractionProfile::IsAuthorized() const { return IntegerOf("[legacy]", "Authorization") == 1; }

}  // namespace kv

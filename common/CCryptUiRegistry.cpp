/*
 * Maps the parental-control store's plain value names to fixed neutral names and back, and
 * scrambles texts with SwapNibbles before they reach CUiRegistry. CCryptUiRegistry writes every
 * value, integers as their decimal text, as REG_BINARY under the table's stored name, and reads it
 * back by querying type and size first, then the bytes. CCryptUiRegistryOld swaps both names and
 * texts and keeps CUiRegistry's string calls. Both read integers through ParseStoredInteger, so a
 * stored text like " -12abc" gives -12.
 */
#include "common/CCryptUiRegistry.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "common/SwapNibbles.h"

namespace kv {
namespace {

// The neutral stored names carry no meaning of their own; they only have to stay
// fixed and distinct.
constexpr std::array<PcsValueName, kPcsValueNameCount> kTable = {{
    {"Code", "q7Rw"},
    {"Enabled", "b2Kx"},
    {"LastSaved", "m9Tc"},
    {"Password", "f4Hz"},
    {"SFEnabled", "w1Lp"},
    {"Theta", "d8Qn"},
    {"Type", "k3Vs"},
    {"AllowPics", "h6Yb"},
    {"DenyBrowsing", "t5Gm"},
    {"Enforce", "p0Jd"},
    {"PolicyType", "x2Ne"},
    {"Domain", "c9Fu"},
}};

// Compares byte by byte through tolower, and different lengths never match, so "code" matches
// "Code" but "Code " does not.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Swaps a copy, so the caller's text is left as it was.
std::string Swapped(std::string_view text) {
  std::string out(text);
  SwapNibbles(out.data(), out.size());
  return out;
}

}  // namespace

const std::array<PcsValueName, kPcsValueNameCount>& PcsValueNameTable() { return kTable; }

// Linear search of the table; every unknown name gives the same empty string, so all unknown names
// share one stored value.
std::string PcsStoredName(std::string_view plain) {
  for (const auto& e : kTable)
    if (EqualNoCase(plain, e.plain)) return e.stored;
  return {};
}

std::string PcsPlainName(std::string_view stored) {
  for (const auto& e : kTable)
    if (EqualNoCase(stored, e.stored)) return e.plain;
  return {};
}

// Reads like atoi but accumulates in 64 bits and stops once the value passes INT32_MAX+1, so
// "99999999999" clamps to 2147483647 while "-2147483648" keeps its exact value.
int32_t ParseStoredInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// --- CCryptUiRegistry -----------------------------------------------------------

int CCryptUiRegistry::EnumValues(std::list<std::string>& list) {
  std::list<std::string> stored;
  // The base lists the neutral names, and each is mapped back; a stored name not in the table
  // comes out as an empty string. The count is the base's own.
  int n = CUiRegistry::EnumValues(stored);
  for (const auto& s : stored) list.push_back(PcsPlainName(s));
  return n;
}

bool CCryptUiRegistry::SetString(const std::string& name, const std::string& text) {
  std::string bytes = Swapped(text);
  // The terminating zero is stored too, and the read side cuts the text at the first zero.
  bytes.push_back('\0');
  return SetBinary(PcsStoredName(name), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool CCryptUiRegistry::SetDword(const std::string& name, uint32_t value) {
  // Written as signed text, so 4294967295 is stored as "-1", and GetDword casts -1 back to
  // 4294967295.
  return SetString(name, std::to_string(static_cast<int32_t>(value)));
}

std::string CCryptUiRegistry::GetString(const std::string& name) {
  const std::string stored = PcsStoredName(name);
  uint32_t type = 0;
  uint32_t size = 0;
  // The call with no buffer gives the type and size, so the type is checked before any bytes are
  // read.
  QueryValue(stored, nullptr, type, size);
  // The store writes binary values only; any other type is not one of its values.
  if (type != REG_BINARY) throw CUiRegException(CUiRegException::kWrongType, name, 0);
  std::vector<char> bytes(size + 1, '\0');
  QueryValue(stored, bytes.data(), type, size);
  SwapNibbles(bytes.data(), size);
  // Only the size bytes read are searched; when none of them is zero, the whole size is the text.
  return std::string(bytes.data(), std::find(bytes.begin(), bytes.begin() + size, '\0') - bytes.begin());
}

uint32_t CCryptUiRegistry::GetDword(const std::string& name) {
  return static_cast<uint32_t>(ParseStoredInteger(GetString(name)));
}

// --- CCryptUiRegistryOld --------------------------------------------------------

int CCryptUiRegistryOld::EnumValues(std::list<std::string>& list) {
  std::list<std::string> stored;
  int n = CUiRegistry::EnumValues(stored);
  for (const auto& s : stored) list.push_back(Swapped(s));
  return n;
}

bool CCryptUiRegistryOld::SetString(const std::string& name, const std::string& text) {
  // Name and text are both swapped, so the base stores a string under a scrambled name; GetString
  // swaps the name the same way to find it.
  return CUiRegistry::SetString(Swapped(name), Swapped(text));
}

bool CCryptUiRegistryOld::SetDword(const std::string& name, uint32_t value) {
  return SetString(name, std::to_string(static_cast<int32_t>(value)));
}

std::string CCryptUiRegistryOld::GetString(const std::string& name) {
  return Swapped(CUiRegistry::GetString(Swapped(name)));
}

uint32_t CCryptUiRegistryOld::GetDword(const std::string& name) {
  return static_cast<uint32_t>(ParseStoredInteger(GetString(name)));
}

}  // namespace kv

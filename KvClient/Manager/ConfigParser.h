#pragma once
// Reader of the configuration text ("Cfg.cfg" and the fetched configuration): INI-like
// lines, sections in square brackets, "key=value" with string values in double
// quotes, ';' starting a comment up to the end of its line.
//
// Token rules (kept as the service writes its files): a section header is a '[' at
// the start of a token (after a line break, blank or double quote, with no ';' before
// it on its line) closed by ']' on the same line before any ';'. Within a section only
// the first case-insensitive occurrence of a key is examined; it counts when it starts
// a token, has no ';' before it on its line, and no later token of the section is the
// same key; its value starts after the first '=' on its line.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Manager/ConfigRecord.h"

class ConfigParser {
 public:
  // Largest configuration text parsed; a longer one counts as one failure.
  static constexpr size_t kMaxConfigBytes = 1 << 20;
  // Longest string value taken.
  static constexpr size_t kMaxValueBytes = 65536;

  enum class Kind { kInteger, kSeconds, kMinutes, kHours, kPercent, kString };
  using Destination = std::variant<int32_t*, int64_t*, double*, std::string*>;

  // Reads one key into its destination; on failure logs the reason (level -1) and
  // leaves the destination as it was. True on success.
  static bool GetArgument(std::string_view text, std::string_view key, std::string_view section,
                          Destination destination, Kind kind);

  // Reads every key in the order of the table, then ListDanger's rules. A key that is
  // there and malformed counts one failure; a missing key keeps its default and is named
  // in one log line; a text with none of the keys counts one failure. Returns the
  // number of failures.
  static int ParseConfig(std::string_view text, ConfigRecord& record);

  // Parses a ListDanger value into rules; false (rules untouched) when it is malformed.
  static bool ParseDangerList(std::string_view value, std::vector<DangerRule>& rules);

  // The text of a section (after its header up to the next header), or nothing.
  static bool FindSection(std::string_view text, std::string_view section, std::string_view& out);
  // The offset of the value of a key in a section's text (after its '='), or npos with
  // the failure code 1.
  static size_t FindValue(std::string_view section_text, std::string_view key);
};

/*
 * Turns the text of KV_RAS_CONNECTIONS into phone-book entries. Split cuts on a separator and
 * keeps empty pieces, ParseRasConnections cuts entries on ';' and fields on '|', and
 * ScriptedRasEntries reads the variable again on each call.
 */
#include "platform/DialupEntries.h"

#include <cstdlib>

namespace kv {
namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= keeps a final empty piece, so "a;" gives "a" and "", and "" gives one empty piece;
  // fields[0] therefore always exists.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<RasConnection> ParseRasConnections(std::string_view text) {
  std::vector<RasConnection> out;
  if (text.empty()) return out;
  for (std::string_view entry : Split(text, ';')) {
    if (entry.empty() || out.size() >= kMaxRasEntries) continue;
    auto fields = Split(entry, '|');
    RasConnection c;
    c.entry = std::string(fields[0]);
    if (fields.size() > 1) c.user = std::string(fields[1]);
    c.connected = fields.size() > 2 && fields[2] == "connected";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RasConnection> ScriptedRasEntries() {
  const char* v = std::getenv("KV_RAS_CONNECTIONS");
  if (!v || std::string_view(v).size() > kMaxRasScriptBytes) return {};
  return ParseRasConnections(v);
}

}  // namespace kv

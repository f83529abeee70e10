#pragma once
// Reader of the service's configuration text: "[Section]" lines open sections, "key=value"
// lines inside a section store values. A line ends with CR LF, LF or CR; a last line
// without its line end (a cut download) is not read.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace kv::addin {

class CfgFile {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  CfgFile();
  // Empties the map and reads `text` (up to its first zero byte; above 65535 bytes only
  // the first 65534 are kept). With `swap`, each byte's 4-bit halves are exchanged first.
  void Parse(const char* text, size_t length, bool swap);
  // The value of `key` in `section` (brackets included, case-sensitive); empty when missing.
  std::string Get(const std::string& section, const std::string& key) const;
  std::string GetMenuUrl() const { return Get("[Interaction]", "MenuURL"); }

 private:
  std::unique_ptr<char[]> buffer_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

}  // namespace kv::addin

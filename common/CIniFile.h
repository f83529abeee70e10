#pragma once
// An INI file read and written by the rules of the Windows profile-string calls:
// sections "[name]" and lines "key=value"; section and key names compared without
// regard to case; blanks around names and values ignored; lines before the first
// section, comments (';') and lines without '=' kept as they are. Setup's INI reading,
// the model's writes and "w.ini" all use it. A write replaces the file through a
// temporary file, so a failed write never loses the old contents.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class CIniFile {
 public:
  // Files above this size are not read (a read gives nothing, a write fails).
  static constexpr size_t kMaxFileBytes = 1 << 20;

  CIniFile() = default;
  explicit CIniFile(std::filesystem::path path) : path_(std::move(path)) {}
  void SetPath(std::filesystem::path path) { path_ = std::move(path); }
  const std::filesystem::path& GetPath() const { return path_; }

  // WritePrivateProfileString: a null key deletes the section, a null value deletes the
  // key; otherwise the first key of that name in the first section of that name gets
  // the value, or a new line is added at the end of the section (a new section at the
  // end of the file). A missing file is created. False when it cannot be written.
  bool WriteString(const char* section, const char* key, const char* value);
  // Adds "key=value" at the end of the section even when the key is there already
  // (lists of equal keys, as "NUL=" of the rename section); the section is made when
  // missing. False when the file cannot be written.
  bool AppendString(const char* section, const char* key, const char* value);
  // GetPrivateProfileString of one key: the value with one pair of enclosing quotes
  // removed, or nothing when the section or key is missing.
  std::optional<std::string> GetString(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key, std::string_view dflt) const;
  // GetPrivateProfileInt: the leading decimal number of the value, dflt when missing.
  int GetInt(std::string_view section, std::string_view key, int dflt) const;
  // The section names, and the keys of one section (first section of that name), in order.
  std::vector<std::string> GetSectionNames() const;
  std::vector<std::string> GetKeys(std::string_view section) const;
  // Every "key=value" line of the section as it stands, blanks trimmed.
  std::vector<std::string> GetSectionLines(std::string_view section) const;

  // The same rules on text in memory (what the file calls run on).
  static std::string WriteText(std::string_view text, const char* section, const char* key,
                               const char* value);
  static std::string AppendText(std::string_view text, const char* section, const char* key,
                                const char* value);
  static std::optional<std::string> GetTextString(std::string_view text, std::string_view section,
                                                  std::string_view key);
  static std::vector<std::string> GetTextSectionLines(std::string_view text, std::string_view section);
  static std::vector<std::string> GetTextSectionNames(std::string_view text);

 private:
  std::optional<std::string> ReadAll() const;

  std::filesystem::path path_;
};

}  // namespace kv

#pragma once
// The reader of the service's configuration file "Cfg.cfg": INI-like text, stored with
// the nibbles of every byte swapped, cut into [sections] of key=value lines, with the
// typed questions the user interface and the browser add-in ask of it.
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class CInteractionProfile {
 public:
  // What tells one version of the file from another: a file replaced (a new one renamed
  // over it) or rewritten within one tick of the file system's clock keeps its time.
  struct FileStamp {
    std::filesystem::file_time_type time;
    uintmax_t size = 0;
    uintmax_t inode = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // The stamp of the file now; nothing when it is missing.
  static std::optional<FileStamp> StampOf(const std::filesystem::path& file);

  // Largest text read; a longer one is cut to kMaxTextBytes - 1 bytes.
  static constexpr size_t kMaxTextBytes = 0xFFFF;
  static constexpr const char* kFileName = "Cfg.cfg";

  CInteractionProfile();

  // Replaces the whole content with the text (cut as above, and at its first NUL);
  // `scrambled`: the nibbles of every byte are swapped back first. True when at least
  // one section was found.
  bool Load(std::string_view text, bool scrambled);
  // Reads the file (default: "Cfg.cfg" in the data folder) as scrambled text and
  // records its time stamp; a missing file empties the profile. True when loaded.
  bool LoadFromFile(const std::filesystem::path& file = {});
  void Clear();

  bool IsLoaded() const { return loaded_; }
  // The file's stamp as the last LoadFromFile saw it; nothing when missing.
  std::optional<FileStamp> Stamp() const { return file_stamp_; }

  // The value, or an empty text. Section names are written with brackets ("[modules]");
  // lookups are exact and case-sensitive.
  std::string Lookup(std::string_view section, std::string_view key) const;
  // The number of keys of a section (0 when missing); the keys are appended to `keys`.
  int GetSectionKeys(std::string_view section, std::list<std::string>& keys) const;

  // [Miscellaneous]
  void GetVersion(int& major, int& minor) const;
  int GetRefreshTimeout() const;
  std::string GetVersionUpgradeUrl() const;
  bool IsUpgradeAllowed() const;
  std::string GetSpDbUrl() const;
  std::string GetSpDbFileName() const;
  // [Interaction]
  std::string GetSlidingWindowUrl() const;
  std::string GetMenuText() const;
  std::string GetMenuUrl() const;
  std::string GetMenuIcon() const;
  std::string GetMenuIconFileName() const;
  std::string GetDialogUrl() const;
  int GetSWWidth() const;
  int GetSWHeight() const;
  int GetSWBehaviour() const;
  int GetDWidth() const;
  int GetDHeight() const;
  int GetDFrequency() const;
  // [modules]: a feature is on when its integer is not 0.
  bool IsModuleEnabled(std::string_view name) const;
  bool HasSection(std::string_view section) const;
  // [legacy] Authorization is exactly 1.
  bool IsAuthorized() const;

  // The C library's decimal reading: leading blanks, an optional sign, digits; anything
  // else ends the number; none gives 0. Out-of-range values saturate.
  static long ReadInteger(std::string_view text);

 private:
  int IntegerOf(std::string_view section, std::string_view key) const;

  using Section = std::map<std::string, std::string, std::less<>>;
  std::map<std::string, Section, std::less<>> sections_;
  bool loaded_ = false;
  std::optional<FileStamp> file_stamp_;
};

}  // namespace kv

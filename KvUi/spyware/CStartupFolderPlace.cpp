/*
 * Finds autostart desktop entries in the machine and user autostart folders and offers each
 * visible one to the scan context. ScanFolder lists the '.desktop' files in sorted order and
 * counts each. It reads each file through CDesktopEntryReader and offers an entry whose command is
 * the cleaned Exec line. Entries whose program is missing go through OfferWithoutProgram instead
 * of Offer.
 */
#include "KvUi/spyware/CStartupFolderPlace.h"

#include <algorithm>

#include "common/SplitString.h"

namespace kv {

namespace fs = std::filesystem;

std::string CDesktopEntryReader::RemoveFieldCodes(std::string_view exec) {
  std::string out;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '%' && i + 1 < exec.size()) {
      char code = exec[i + 1];
      if (code == '%') {
        out += '%';
        ++i;
        continue;
      }
      // A known code and its letter are both dropped, so "app %U --x" gives "app  --x". An unknown
      // code and a lone trailing '%' are copied unchanged.
      if (std::string_view("fFuUdDnNickvm").find(code) != std::string_view::npos) {
        ++i;
        continue;
      }
    }
    out += exec[i];
  }
  return out;
}

std::optional<CDesktopEntryReader::Result> CDesktopEntryReader::Parse(std::string_view text) {
  if (text.size() > kMaxFileBytes) return std::nullopt;
  std::vector<std::string> lines;
  SplitString(text, '\n', lines, false);
  bool inGroup = false;
  std::optional<std::string> exec;
  Result result;
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Only keys inside [Desktop Entry] count; any other group header stops reading until that
      // group appears again.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    // Leading spaces are cut; a value made only of spaces becomes empty.
    value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
    // The first Exec wins. Hidden is true only for the exact value "true", and a later Hidden line
    // overrides an earlier one.
    if (key == "Exec" && !exec)
      exec = RemoveFieldCodes(value);
    else if (key == "Hidden")
      result.hidden = value == "true";
  }
  if (!exec) return std::nullopt;
  result.exec = std::move(*exec);
  return result;
}

std::optional<CDesktopEntryReader::Result> CDesktopEntryReader::Read(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return Parse(ReadPlaceFile(file, kMaxFileBytes));
}

void CStartupFolderPlace::Scan(CScanContext& context) {
  for (const auto& folder : context.settings.machineAutostartFolders) ScanFolder(context, folder, true);
  if (!context.settings.userAutostartFolder.empty()) ScanFolder(context, context.settings.userAutostartFolder, false);
}

void CStartupFolderPlace::ScanFolder(CScanContext& context, const fs::path& folder, bool machineWide) {
  std::error_code ec;
  std::vector<fs::path> files;
  // If the folder cannot be opened, nothing is listed; an iteration error stops the listing with
  // what was gathered so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".desktop") files.push_back(it->path());
  // Sorting keeps the order of counts and offers independent of directory order.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Every .desktop file is counted, including unreadable and hidden ones.
    context.Count(kCountShortcuts);
    auto entry = CDesktopEntryReader::Read(file);
    if (!entry || entry->hidden) continue;
    CScanEntry e;
    e.type = kEntryApplication;
    e.name = file.stem().string();
    e.machineWide = machineWide;
    e.shortcutPath = file.string();
    e.command = entry->exec;
    if (e.ProgramMissing())
      context.OfferWithoutProgram(std::move(e));
    else
      context.Offer(std::move(e));
  }
}

}  // namespace kv

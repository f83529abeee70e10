/*
 * Collects the units enabled through '*.wants' folders of the machine and user unit folders and
 * offers each one's ExecStart command as an autostart entry. ScanFolder gathers the links of all
 * '*.wants' subfolders and sorts them. It resolves each link to a unit file with UnitFile and
 * reads the command with ParseExecStart. Links without a unit file or an ExecStart are counted but
 * not offered.
 */
#include "KvUi/spyware/CSystemdUnitPlace.h"

#include <algorithm>

#include "common/SplitString.h"

namespace kv {

namespace fs = std::filesystem;

std::optional<std::string> CSystemdUnitPlace::ParseExecStart(std::string_view unitText) {
  if (unitText.size() > kMaxUnitBytes) return std::nullopt;
  std::vector<std::string> raw;
  SplitString(unitText, '\n', raw, true);
  // Lines ending in a backslash go on in the next line.
  std::vector<std::string> lines;
  std::string pending;
  for (auto& line : raw) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The backslash is replaced by a space and the next line is appended, so "ExecStart=/bin/a \"
    // followed by "-x" gives "ExecStart=/bin/a  -x".
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1) + ' ';
      continue;
    }
    lines.push_back(pending + line);
    pending.clear();
  }
  // A continuation still open at the end of the text is kept as a last line.
  if (!pending.empty()) lines.push_back(pending);
  bool inService = false;
  for (const auto& line : lines) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
    if (line[start] == '[') {
      inService = line.compare(start, 9, "[Service]") == 0;
      continue;
    }
    if (!inService) continue;
    auto eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(start, eq - start);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (key != "ExecStart") continue;
    std::string value = line.substr(eq + 1);
    size_t from = value.find_first_not_of(" \t");
    if (from == std::string::npos) continue;  // an empty ExecStart= resets the list
    while (from < value.size() && std::string_view("-@+!:").find(value[from]) != std::string_view::npos) ++from;
    // Only the first non-empty ExecStart of [Service] is returned; later ones are never read.
    return value.substr(from);
  }
  return std::nullopt;
}

std::optional<fs::path> CSystemdUnitPlace::UnitFile(const fs::path& link, const fs::path& unitFolder) {
  std::error_code ec;
  // The link is followed first. If it does not lead to a regular file, the same name directly in
  // the unit folder is tried, e.g. unitFolder/foo.service for default.target.wants/foo.service.
  fs::path target = fs::canonical(link, ec);
  if (!ec && fs::is_regular_file(target, ec)) return target;
  fs::path beside = unitFolder / link.filename();
  if (fs::is_regular_file(beside, ec)) return beside;
  return std::nullopt;
}

void CSystemdUnitPlace::Scan(CScanContext& context) {
  for (const auto& folder : context.settings.machineUnitFolders) ScanFolder(context, folder, true);
  if (!context.settings.userUnitFolder.empty()) ScanFolder(context, context.settings.userUnitFolder, false);
}

void CSystemdUnitPlace::ScanFolder(CScanContext& context, const fs::path& unitFolder, bool machineWide) {
  std::error_code ec;
  std::vector<fs::path> links;
  // An error on the unit folder ends the outer listing. An unreadable '.wants' folder only stops
  // its own inner loop through inner.
  for (fs::directory_iterator wants(unitFolder, ec), end; !ec && wants != end; wants.increment(ec)) {
    if (wants->path().extension() != ".wants") continue;
    std::error_code inner;
    for (fs::directory_iterator it(wants->path(), inner), stop; !inner && it != stop; it.increment(inner))
      links.push_back(it->path());
  }
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    // Each link is counted, even one that yields no entry.
    context.Count(kCountRunValues);
    auto unit = UnitFile(link, unitFolder);
    if (!unit) continue;
    auto exec = ParseExecStart(ReadPlaceFile(*unit, kMaxUnitBytes));
    if (!exec) continue;
    CScanEntry e;
    e.type = kEntryApplication;
    e.name = link.filename().string();
    e.machineWide = machineWide;
    e.shortcutPath = link.string();
    e.command = *exec;
    // No missing-program check is made here; every parsed unit goes through Offer.
    context.Offer(std::move(e));
  }
}

}  // namespace kv

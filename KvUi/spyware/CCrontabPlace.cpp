/*
 * Reads the crontab file named in the settings, picks out its "@reboot" lines and offers each
 * command as an application entry named after the program it runs.
 */
#include "KvUi/spyware/CCrontabPlace.h"

#include "common/SplitString.h"

namespace kv {

std::vector<std::string> CCrontabPlace::RebootCommands(std::string_view crontab) {
  std::vector<std::string> commands;
  if (crontab.size() > kMaxCrontabBytes) return commands;
  std::vector<std::string> lines;
  SplitString(crontab, '\n', lines, false);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 7, "@reboot") != 0) continue;
    size_t after = start + 7;
    // The keyword must be followed by a blank, so "@rebootx ..." and a bare "@reboot" are skipped,
    // while "  @reboot\t/opt/s.sh -q  " gives "/opt/s.sh -q".
    if (after >= line.size() || (line[after] != ' ' && line[after] != '\t')) continue;
    auto from = line.find_first_not_of(" \t", after);
    if (from == std::string::npos) continue;
    std::string command = line.substr(from);
    while (!command.empty() && (command.back() == ' ' || command.back() == '\t')) command.pop_back();
    commands.push_back(std::move(command));
  }
  return commands;
}

void CCrontabPlace::Scan(CScanContext& context) {
  const auto& file = context.settings.crontabFile;
  if (file.empty()) return;
  for (const auto& command : RebootCommands(ReadPlaceFile(file, kMaxCrontabBytes))) {
    context.Count(kCountRunValues);
    CScanEntry e;
    e.type = kEntryApplication;
    // Setting shortcutPath before calling ExecutableFile makes the entry's syntax shell, so the
    // command is split as a shell line; "python3 /opt/a.py" yields the name "a.py".
    e.shortcutPath = file.string();
    e.command = command;
    std::string program = e.ExecutableFile();
    e.name = std::filesystem::path(program).filename().string();
    context.Offer(std::move(e));
  }
}

}  // namespace kv

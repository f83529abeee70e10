/*
 * Holds the widget-free logic of the scan report and the scan-and-remove dialog.
 * ScanReportPresenter maps the scan counts to fields and picks the verdict. ScanRemovePresenter
 * keeps the shown entries with one tick per row, and OnAction splits them, asks its questions
 * through the prompt service and calls the remover. OnAction then shows what is left.
 * IsBrowserRunning searches the process list for a browser owned by the current user.
 */
#include "KvUi/spyware/ScanPresenters.h"

#include <sys/stat.h>
#include <unistd.h>

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "platform/Process.h"

namespace kv {

std::vector<std::pair<int, std::string>> ScanReportPresenter::Fields() const {
  // One id is read per count index; 1204 is absent because that field holds the verdict.
  const int ids[] = {1197, 1198, 1199, 1200, 1201, 1202, 1203, 1205};
  std::vector<std::pair<int, std::string>> fields;
  for (size_t i = 0; i < kScanCountSize; ++i) fields.emplace_back(ids[i], std::to_string(counts_[i]));
  return fields;
}

std::string ScanReportPresenter::FieldLabel(int id) {
  switch (id) {
    case 1197: return "Autostart entries:";
    case 1198: return "User services, @reboot jobs and Run values:";
    case 1199: return "Browser add-ins:";
    case 1200: return "Browser toolbars:";
    case 1201: return "Listed network providers and preloaded libraries:";
    case 1202: return "Running programs:";
    case 1203: return "Total entries:";
    case 1205: return "Spyware entries detected:";
    default: return {};
  }
}

std::string ScanReportPresenter::VerdictText() const { return LoadResString(SpywareFound() ? 153 : 152); }

ScanRemovePresenter::ScanRemovePresenter(CSpywareRemover& remover, CScanEntryList entries, bool spywareMode,
                                         bool fullRights, bool restoreMode, std::function<bool()> browserRunning)
    : remover_(remover),
      spywareMode_(spywareMode),
      fullRights_(fullRights),
      restoreMode_(restoreMode),
      browserRunning_(std::move(browserRunning)) {
  Show(std::move(entries), spywareMode);
}

void ScanRemovePresenter::Show(CScanEntryList entries, bool ticked) {
  entries_ = std::move(entries);
  // Every row starts with the same tick. checked_ stays as long as entries_, which Split relies on
  // when it indexes both.
  checked_.assign(entries_.Size(), ticked);
}

std::vector<ScanRemovePresenter::Row> ScanRemovePresenter::Rows() const {
  std::vector<Row> rows;
  for (const auto& e : entries_) {
    std::string path = e.command;
    if (e.ProgramMissing()) path += kProgramMissingNote;
    rows.push_back({e.TypeName(), e.name, LoadResString(e.machineWide ? 118 : 119), std::move(path)});
  }
  return rows;
}

std::string ScanRemovePresenter::EmptyText() const { return LoadResString(spywareMode_ ? 120 : 121); }

std::string ScanRemovePresenter::ActionText() const { return LoadResString(restoreMode_ ? 155 : 154); }

void ScanRemovePresenter::SetChecked(size_t row, bool on) {
  if (row < checked_.size()) checked_[row] = on;
}

bool ScanRemovePresenter::Ask(uint32_t id, uint32_t style) {
  Prompt prompt;
  prompt.id = std::to_string(id);
  prompt.text = LoadResString(id);
  prompt.caption = GetBrand().GetProductName();
  prompt.style = style;
  return CurrentPromptService().Ask(prompt) == PromptAnswer::kYes;
}

void ScanRemovePresenter::Tell(const char* id, const std::string& text) {
  Prompt prompt;
  prompt.id = id;
  prompt.text = text;
  prompt.caption = GetBrand().GetProductName();
  prompt.style = kMbOk | kMbIconWarning;
  (void)CurrentPromptService().Ask(prompt);
}

void ScanRemovePresenter::Split(CScanEntryList& ticked, CScanEntryList& unticked) const {
  for (size_t i = 0; i < entries_.Size(); ++i) (checked_[i] ? ticked : unticked).Add(entries_[i]);
}

void ScanRemovePresenter::OnAction() {
  CScanEntryList ticked, unticked;
  Split(ticked, unticked);
  // With nothing ticked, only the information box appears and nothing changes.
  if (ticked.Empty()) {
    Ask(117, kMbOk | kMbIconInformation);
    return;
  }
  if (restoreMode_) {
    // In spyware mode, a running browser brings up question 136 first, and answering no cancels
    // everything. Without a callback this check is skipped.
    if (spywareMode_ && browserRunning_ && browserRunning_() && !Ask(136, kMbYesNo | kMbIconQuestion)) return;
    remover_.Restore(spywareMode_, ticked, unticked);
    if (!remover_.RestoreNotes().empty()) {
      std::string text = "Some entries were not brought back, so that nothing made since the removal is lost:";
      for (const auto& note : remover_.RestoreNotes()) text += "\n" + note;
      Tell(kRestoreKeptPrompt, text);
    }
    // After a restore, only the unticked entries remain, all left unticked.
    Show(std::move(unticked), false);
    return;
  }
  // Outside spyware mode, removal needs a yes to question 143.
  if (!spywareMode_ && !Ask(143, kMbYesNo | kMbIconWarning)) return;
  if (spywareMode_ && browserRunning_ && browserRunning_() && !Ask(136, kMbYesNo | kMbIconQuestion)) return;
  // The complete flag only counts while its checkbox is visible and enabled: spyware mode, not
  // restore mode, with rows and full rights.
  remover_.Remove(spywareMode_, ticked, complete && CompleteVisible() && CompleteEnabled(), fullRights_);
  CScanEntryList left;
  std::string failed;
  for (const auto& e : ticked) {
    // Failed entries stay in the list ahead of the unticked ones. Each is named by name and
    // command, or by command alone when it has no name.
    if (!CSpywareRemover::IsFailed(e)) continue;
    left.Add(e);
    failed += "\n" + (e.name.empty() ? e.command : e.name + " (" + e.command + ")");
  }
  if (!failed.empty())
    Tell(kRemovalFailedPrompt, "These entries could not be removed (see removal.log):" + failed);
  // Nothing asks for a restart: a removed autostart entry starts nothing at the next
  // login, and a program that "Remove completely" ended is ended now.
  for (const auto& e : unticked) left.Add(e);
  Show(std::move(left), false);
}

bool IsBrowserRunning() {
  static const char* const kBrowsers[] = {"iexplore.exe", "netscape.exe", "netscp.exe", "opera.exe", "mozilla.exe",
                                          "firefox.exe",  "firefox-esr",  "seamonkey",  "chromium"};
  for (const auto& p : ListProcesses()) {
    struct stat st {};
    std::string proc = "/proc/" + std::to_string(p.pid);
    // Only processes whose /proc entry belongs to the effective user count. Processes that have
    // ended, or that belong to others, are skipped.
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::string name = p.program.filename().string();
    for (const char* browser : kBrowsers)
      if (IsSameProgramName(name, browser)) return true;
  }
  return false;
}

}  // namespace kv

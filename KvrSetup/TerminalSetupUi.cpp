/*
 * Asks setup's questions on a terminal. Message boxes go to the TerminalPromptService as prompts.
 * The welcome dialog becomes a loop that reads a two-letter country code, then prints the licence
 * text and asks a yes/no question. The folder browser reads one line, and progress runs the job on
 * the caller's thread with TextProgress. When ReadLine reports the end of input, the welcome
 * dialog returns false and the browser returns nothing, the same as Decline and Cancel.
 */
#include "KvrSetup/TerminalSetupUi.h"

#include <cctype>

#include "KvrSetup/SetupStrategy.h"
#include "common/Brand.h"
#include "common/CountryTable.h"

namespace kv {
namespace {

// Strips leading and trailing whitespace, so "  de\n" becomes "de". The casts to unsigned char
// keep isspace defined for bytes above 127.
std::string TrimmedLine(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Upper-casing lets a typed "de" match the table's codes and "list" match the LIST keyword.
std::string UpperCode(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The country of a typed code; nothing for "XX" and codes the table does not hold.
const CountryRow* CountryOfCode(const std::string& code) {
  // The table holds an "XX" row, but it is never accepted as a choice here or listed at 213.
  if (code == "XX") return nullptr;
  for (const auto& row : CountryTable())
    if (code == row.code) return &row;
  return nullptr;
}

}  // namespace

PromptAnswer TerminalSetupUi::MessageBox(int id, const std::string& text, const std::string& caption,
                                         uint32_t style) {
  return terminal_.Ask(SetupPrompt(id, text, caption, style));
}

bool TerminalSetupUi::ShowWelcome(const std::string& licence_text, std::string& country) {
  const std::string setup = GetBrand().GetSetupName();
  terminal_.Write("\n" + setup + "\n\nDear Customer, please choose your country from the list.\n");
  // Looked up once: an empty or unknown code keeps nothing, so an empty line is not accepted until
  // a valid code is typed.
  const CountryRow* kept = CountryOfCode(country);
  for (;;) {
    std::string ask = "Country, as its two-letter code (\"list\" lists them";
    if (kept) ask += std::string("; Enter keeps ") + kept->code + ", " + kept->name;
    terminal_.Write(ask + ") [prompt country]: ");
    auto line = terminal_.ReadLine();
    // End of input declines without touching `country`.
    if (!line) return false;
    const std::string word = UpperCode(TrimmedLine(*line));
    // Enter alone keeps the earlier country, which `country` already holds, so nothing is
    // assigned.
    if (word.empty() && kept) break;
    if (word == "LIST") {
      std::string list;
      for (const auto& row : CountryTable())
        if (std::string_view(row.code) != "XX") list += std::string("  ") + row.code + "  " + row.name + "\n";
      terminal_.Write(list);
      continue;
    }
    if (const CountryRow* row = CountryOfCode(word)) {
      country = row->code;
      break;
    }
    // Any other word, including an empty line with nothing kept, shows message 125 and asks again.
    // The loop ends only on a known code, on Enter with a kept country, or at the end of input.
    MessageBox(kMsgSelectCountry, SetupMessageText(kMsgSelectCountry), setup, kMbOk | kMbIconWarning);
  }
  terminal_.Write("\nPlease read the following service and license agreements.\n\n" + licence_text + "\n");
  // Only Yes accepts; every other answer declines the agreements.
  return MessageBox(kMsgLicencePrompt, "Do you accept the agreements above?", setup, kMbYesNo | kMbIconQuestion) ==
         PromptAnswer::kYes;
}

std::optional<std::string> TerminalSetupUi::BrowseFolder(const std::string& start) {
  terminal_.Write("\nPlease select the folder for installation.\nFolder (Enter for " + start +
                  "; \"cancel\" to choose none) [prompt folder]: ");
  auto line = terminal_.ReadLine();
  if (!line) return std::nullopt;
  const std::string folder = TrimmedLine(*line);
  // An empty line takes the start folder, like the scripted "ok".
  if (folder.empty()) return start;
  // The folder text is not case-folded, so only the exact lower-case word "cancel" cancels.
  if (folder == "cancel") return std::nullopt;
  return folder;
}

// The file count is not needed: TextProgress ignores steps, and this returns as soon as the job
// returns.
void TerminalSetupUi::RunWithProgress(size_t, const std::function<void(SetupProgress&)>& job) {
  TextProgress progress;
  job(progress);
}

}  // namespace kv

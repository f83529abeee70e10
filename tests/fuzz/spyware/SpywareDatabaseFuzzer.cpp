// The scanner's readers of outside text: the database, entry lines, autostart files,
// unit files, the crontab and the lists of preloaded libraries. Each input is read
// whole and, when short, cut at every byte; an entry read from a line must come back
// unchanged through its own record line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KvUi/spyware/CCrontabPlace.h"
#include "KvUi/spyware/CProviderPlace.h"
#include "KvUi/spyware/CScanEntry.h"
#include "KvUi/spyware/CSpywareDatabase.h"
#include "KvUi/spyware/CStartupFolderPlace.h"
#include "KvUi/spyware/CSystemdUnitPlace.h"
#include "common/SplitString.h"

namespace {

constexpr size_t kMaxCutInput = 256;

// `deep` also classifies the lines read and finds their programs (file system lookups).
void ReadAll(kv::CSpywareDatabase& db, std::string_view text, bool deep) {
  db.Parse(text);
  for (const auto& signature : db.Signatures()) (void)db.NameForPath(signature.name);
  std::vector<std::string> lines;
  kv::SplitString(text, '\n', lines, true);
  for (const auto& line : lines) {
    kv::CScanEntry e;
    e.FromLine(line);
    if (deep) {
      (void)e.ExecutablePath();
      (void)db.Classify(e);
    }
    kv::CScanEntry back;
    back.FromLine(e.ToRecordLine());
    if (!(back == e)) std::abort();
  }
  (void)kv::CDesktopEntryReader::Parse(text);
  (void)kv::CSystemdUnitPlace::ParseExecStart(text);
  (void)kv::CCrontabPlace::RebootCommands(text);
  (void)kv::CProviderPlace::ParsePreloadList(text);
  (void)kv::CProviderPlace::ParseEnvironmentPreload(text);
  (void)kv::CProviderPlace::ParseNssServices(text);
  if (deep) (void)kv::ShellCommandExecutable(text.substr(0, 256));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kv::CSpywareDatabase db("/nonexistent");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadAll(db, text, true);
  if (size <= kMaxCutInput)
    for (size_t cut = 0; cut < size; ++cut) {
      ReadAll(db, text.substr(0, cut), false);
      ReadAll(db, text.substr(cut), false);
    }
  return 0;
}

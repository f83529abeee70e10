/*
 * Loads the nibble-swapped spyware database from the data folder, parses it into signatures and
 * three optional item lists, and classifies scan entries against them. LoadIfNewer reloads only
 * when the file's modification time has moved past that of the loaded copy, and then Parse
 * replaces every list. Classify, IsIgnored, IsListedProvider and NameForPath only read those
 * lists. Scan calls LoadIfNewer first, lets each auto-start place fill the two entry lists through
 * a shared context, adds running programs not yet found, fills the counts and writes or removes
 * "scan.log". The protected-path list is built once, at the first folder item, and Parse never
 * resets it.
 */
#include "KvUi/spyware/CSpywareDatabase.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "KvUi/shell/PromptService.h"
#include "KvUi/spyware/CAutoStartPlace.h"
#include "KvUi/spyware/CProcessList.h"
#include "KvUi/spyware/ProtectedPaths.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/SplitString.h"
#include "common/SwapNibbles.h"
#include "platform/Notice.h"
#include "platform/Paths.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

// The default message handler: a warning prompt with only an OK button, keyed by the number of the
// message and showing its resource text.
void ShowMessage(uint32_t id) {
  Prompt prompt;
  prompt.id = std::to_string(id);
  prompt.text = LoadResString(id);
  prompt.style = kMbOk | kMbIconWarning;
  CurrentPromptService().Ask(prompt);
}

// The file's modification time in nanoseconds, or nothing when its status cannot be read.
std::optional<int64_t> ModificationTime(const fs::path& file, off_t* size) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The size is written only when the caller passes a pointer for it.
  if (size) *size = st.st_size;
  // Seconds and nanoseconds folded into one number, so tv_sec 2 with tv_nsec 5 gives 2000000005,
  // and a rewrite within the same second still compares as later.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Nothing is read here: the first LoadIfNewer loads the file, and lastWriteTime_ starting at 0
// makes any readable file count as newer.
CSpywareDatabase::CSpywareDatabase(fs::path programFolder)
    : folder_(std::move(programFolder)), settings_(ScanSettings::FromEnvironment()), message_(ShowMessage) {}

bool CSpywareDatabase::LoadIfNewer() {
  fs::path file = folder_ / kFileName;
  off_t size = 0;
  auto mtime = ModificationTime(file, &size);
  // An unchanged file counts as loaded. A file whose status cannot be read has no time, so it
  // skips this return and ends on the failure path below.
  if (mtime && *mtime <= lastWriteTime_) return true;
  std::string text;
  // Only a non-empty file within the limit is read. A file of size 0 or above the limit leaves the
  // text empty, and the check below treats that as a missing database.
  if (mtime && size > 0 && static_cast<size_t>(size) <= kMaxDatabaseBytes) {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Stopping at end of file is the normal end of the read. Any other stream failure discards the
    // partial text, so a half-read database is never parsed.
    if (!in.good() && !in.eof()) text.clear();
  } else if (mtime && static_cast<size_t>(size) > kMaxDatabaseBytes) {
    Notice(("spyware database refused: " + file.string() + " is larger than the limit").c_str());
  }
  // The size is checked again because the file may have grown between the stat call and the read.
  if (text.empty() || text.size() > kMaxDatabaseBytes) {
    // Said once until a database was loaded: every page opening and scan would repeat it.
    if (message_ && !missing_told_) message_(kMissingDatabaseMessage);
    missing_told_ = true;
    return false;
  }
  SwapNibbles(text.data(), text.size());
  // The reader sees the text up to its first NUL, as the zero-terminated buffer does.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // Parse fails only above the limit, which is excluded here. On failure lastWriteTime_ stays as
  // it was, so the next call tries again.
  if (!Parse(text)) return false;
  missing_told_ = false;
  // mtime is set here, since text can only be non-empty when the status could be read.
  lastWriteTime_ = *mtime;
  return true;
}

bool CSpywareDatabase::Parse(std::string_view text) {
  if (text.size() > kMaxDatabaseBytes) return false;
  signatures_.clear();
  exclusions_.reset();
  ignore_.reset();
  providers_.reset();
  dropped_.clear();
  // Stays -1 when the text has no "-version-" record.
  version_ = -1;
  std::vector<std::string> records;
  SplitString(text, "||\r\n", records, true);
  // Folder items start with '\' or '/'; the protected list is made once, when one does.
  const ProtectedPaths none({}, {});
  // A value without '\' or '/' gets an empty protected list, so a database with no folder items
  // never builds the real one.
  auto protectedFor = [&](const std::string& value) -> const ProtectedPaths* {
    if (value.find_first_of("\\/") == std::string::npos) return &none;
    if (!protected_) protected_.emplace(ProtectedPaths::Current());
    return &*protected_;
  };
  for (const auto& record : records) {
    std::vector<std::string> fields;
    SplitString(record, '|', fields, true);
    // A bare name, or "a|b|c", does not split into exactly two fields and is skipped.
    if (fields.size() != 2) continue;
    const std::string& name = fields[0];
    const std::string& value = fields[1];
    if (name == "-version-") {
      // Text that is not a number gives 0. A second "-version-" record overwrites the first.
      version_ = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else if (name == "-exclusions-") {
      // emplace replaces the list, so a later record of the same name wins.
      exclusions_.emplace(name, value, &dropped_, protectedFor(value));
    } else if (name == "-ignore-") {
      ignore_.emplace(name, value, &dropped_, protectedFor(value));
    } else if (name == "-lsps-") {
      providers_.emplace(name, value, &dropped_, protectedFor(value));
    } else if (!name.empty() && name[0] == '-') {
      continue;
    } else {
      // Signatures keep file order. Classify and NameForPath take the first match, so this order
      // decides the name an entry gets.
      signatures_.emplace_back(name, value, &dropped_, protectedFor(value));
    }
  }
  for (const auto& item : dropped_) Notice(("spyware database item dropped: " + item).c_str());
  return true;
}

bool CSpywareDatabase::IsIgnored(const CScanEntry& entry) const {
  return ignore_ && ignore_->Matches(entry.CanonicalExecutable());
}

bool CSpywareDatabase::IsListedProvider(const CScanEntry& entry) const {
  // An own program never counts as a listed provider, even when its path matches.
  return providers_ && !IsOwnProgram(entry) && providers_->Matches(entry.CanonicalExecutable());
}

bool CSpywareDatabase::IsOwnProgram(const CScanEntry& entry) const {
  std::string file = entry.ExecutableFile();
  // Only absolute paths can be own programs: an empty or relative executable gives false.
  if (file.empty() || file[0] != '/') return false;
  std::error_code ec;
  // Resolves links and ".." where the path exists. On error the check falls back to lexical
  // normalisation.
  fs::path normal = fs::weakly_canonical(file, ec);
  std::string path = ec ? fs::path(file).lexically_normal().string() : normal.string();
  // Inside the class, ProgramFolder() is the member that returns folder_, so the data folder is
  // checked next to the install folder.
  for (const fs::path& folder : {InstallFolder(), ProgramFolder()}) {
    std::string prefix = folder.string();
    // The trailing '/' keeps "/opt/kv" from matching "/opt/kvother/x".
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool CSpywareDatabase::Classify(CScanEntry& entry) const {
  std::string path = entry.CanonicalExecutable();
  // Exclusions are checked before any signature, so an excluded path is never spyware.
  if (exclusions_ && exclusions_->Matches(path)) return false;
  for (const auto& signature : signatures_) {
    if (!signature.Matches(path)) continue;
    // An own program stops the search at its first matching signature; later signatures are not
    // tried.
    if (IsOwnProgram(entry)) return false;
    entry.name = signature.name;
    entry.folderPattern = signature.FirstFolderPattern(path);
    return true;
  }
  return false;
}

std::string CSpywareDatabase::NameForPath(std::string_view path) const {
  // Unlike Classify, there is no exclusion check and no own-program check here.
  std::string canonical = CanonicalPath(path);
  for (const auto& signature : signatures_)
    if (signature.Matches(canonical)) return signature.name;
  return {};
}



bool CSpywareDatabase::Scan(CScanEntryList& spyware, CScanEntryList& other, ScanCounts& counts, bool saveLog) {
  counts.fill(0);
  // Its result is ignored: a failed load keeps the lists loaded before, or scans with none.
  LoadIfNewer();  // a scan goes on with the lists it has
  CScanContext context(*this, spyware, other, counts, settings_);
  for (const auto& place : MakeAutoStartPlaces()) place->Scan(context);

  // Running programs: one entry per program file, none for a program already found.
  CProcessList processes;
  processes.Build();
  counts[kCountProcesses] = static_cast<int>(processes.Size());
  std::set<std::string> seen;
  // Only spyware entries are seen here, so a program found only among the "other" entries can
  // still be added from its process.
  for (const auto& entry : spyware) seen.insert(entry.CanonicalExecutable());
  for (size_t i = 0; i < processes.Size(); ++i) {
    // insert reports a duplicate, so two processes of one program give one entry.
    if (!seen.insert(processes[i].canonical).second) continue;
    CScanEntry entry;
    entry.type = kEntryApplication;
    entry.machineWide = true;
    entry.command = processes[i].path;
    if (!IsIgnored(entry) && Classify(entry)) spyware.Add(entry);
  }
  counts[kCountEntries] = static_cast<int>(spyware.Size() + other.Size());
  counts[kCountSpyware] = static_cast<int>(spyware.Size());

  fs::path logFile = folder_ / kScanLogName;
  // The log is opened for writing even when it is not kept. This truncates any old log, and the
  // open itself decides the return value.
  std::FILE* log = std::fopen(logFile.c_str(), "w");
  if (!log) return false;
  if (saveLog) {
    std::fprintf(log, "Spyware detected (%d entries):\n", static_cast<int>(spyware.Size()));
    for (const auto& entry : spyware) std::fprintf(log, "%s\n", entry.ToLine().c_str());
    std::fprintf(log, "\nOther auto-startup applications detected (%d entries):\n", static_cast<int>(other.Size()));
    for (const auto& entry : other) std::fprintf(log, "%s\n", entry.ToLine().c_str());
  }
  std::fclose(log);
  // Removed only after the open succeeded, so an unkept log leaves no file behind.
  if (!saveLog) std::remove(logFile.c_str());
  return true;
}

}  // namespace kv

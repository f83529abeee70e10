/*
 * Turns the database text into three name lists and answers whether a program file name is listed.
 * Matches uses lookedAt_ to decide when to call Reload. Reload compares the file's identity with
 * loaded_, then reads, swaps nibbles, parses and publishes new Lists under listsLock_. Readers
 * take a shared pointer to whichever Lists is current.
 */
#include "CSpywareDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Kvlsp/support/ProductPaths.h"
#include "common/SplitString.h"
#include "common/SwapNibbles.h"
#include "platform/Clock.h"

namespace kvlsp {

namespace {

constexpr std::string_view kRecordEnd = "||\r\n";

// Lower-cases ASCII letters only; every other byte passes through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void AppendList(std::vector<std::string>& list, std::string_view value) { kv::SplitString(value, ';', list, false); }

// The file's bytes, exactly as many as were read; nothing when it cannot be read or
// is not a regular file of at most kMaxFileBytes.
// The file's bytes, exactly as many as were read, and what it was when read; nothing
// when it cannot be read or is not a regular file of at most kMaxFileBytes.
std::optional<std::string> ReadFile(const std::filesystem::path& path, struct stat* seen) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device, which the S_ISREG test then
  // refuses. Type and size are checked on the opened descriptor, so they describe the bytes that
  // are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= CSpywareDb::kMaxFileBytes) {
    // There is one spare byte beyond the size. If a file at exactly kMaxFileBytes grows during the
    // read, it fills that byte, got becomes kMaxFileBytes + 1, and the file is refused.
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      // An interrupted read is retried; an error or end of file ends the loop.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that grew past the cap while being read is refused too.
    if (!failed && got <= CSpywareDb::kMaxFileBytes) {
      data.resize(got);
      out = std::move(data);
      *seen = st;
    }
  }
  ::close(fd);
  return out;
}

int64_t Nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// '*' any run of characters, '?' one character, over the whole name; at most
// pattern length times name length steps.
bool Glob(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  // Take "spy*" against "spyware". The first three characters match one by one. The '*' records
  // star 3 and mark 3. From then on the pattern is at its end, so each step backs up to the star
  // and lets it take one more character, until the name is used up and p equals 4.
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasSeparator(std::string_view item) { return item.find_first_of("/\\") != std::string_view::npos; }

}  // namespace

CSpywareDb::CSpywareDb() : lists_(std::make_shared<const Lists>()) {}

CSpywareDb::CSpywareDb(std::filesystem::path file) : file_(std::move(file)), lists_(std::make_shared<const Lists>()) {}

CSpywareDb::Lists CSpywareDb::ParseText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  Lists lists;
  std::string programs;
  std::vector<std::string> records;
  kv::SplitString(text, kRecordEnd, records, false);
  for (const auto& record : records) {
    std::vector<std::string> fields;
    kv::SplitString(record, '|', fields, false);
    // A record that does not split into exactly two fields, such as "a|b|c", is skipped.
    if (fields.size() != 2) continue;
    const std::string& name = fields[0];
    const std::string value = Lower(fields[1]);
    if (name == "-version-") continue;
    if (name == "-exclusions-") {
      AppendList(lists.exclusions, value);
    } else if (name == "-ignore-") {
      AppendList(lists.ignored, value);
    } else if (name.front() != '-') {
      // Program records are joined with ';' between them and split once after the loop: "a;b" and
      // "c" give "a;b;c;".
      programs += value;
      if (programs.back() != ';') programs += ';';
    }
  }
  AppendList(lists.programs, programs);
  for (const auto& item : lists.programs) lists.programNames.Add(item);
  for (const auto& item : lists.exclusions) lists.exclusionNames.Add(item);
  for (const auto& item : lists.ignored) lists.ignoredNames.Add(item);
  return lists;
}

std::string CSpywareDb::Normalize(std::string_view name) {
  std::string out = Lower(name);
  // The size test keeps a bare ".exe" whole: "SPY.EXE" becomes "spy", while ".exe" stays ".exe".
  if (out.size() > 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
  return out;
}

void CSpywareDb::Names::Add(std::string_view item) {
  if (item.empty() || HasSeparator(item)) return;
  std::string name = Normalize(item);
  if (name.find_first_of("*?") != std::string::npos) {
    patterns_.push_back(std::move(name));
  } else {
    exact_.insert(std::move(name));
  }
}

bool CSpywareDb::Names::Has(const std::string& name) const {
  if (exact_.count(name) != 0) return true;
  for (const auto& p : patterns_) {
    if (Glob(p, name)) return true;
  }
  return false;
}

CSpywareDb::Lists CSpywareDb::ParseStored(std::string_view stored) {
  std::string text(stored);
  kv::SwapNibbles(text.data(), text.size());
  return ParseText(text);
}

bool CSpywareDb::Listed(const Lists& lists, std::string_view fileName) {
  if (fileName.empty()) return false;
  const std::string name = Normalize(fileName);
  // Either section overrides the programs list, so a name that is both listed and excluded counts
  // as not listed.
  if (lists.ignoredNames.Has(name) || lists.exclusionNames.Has(name)) return false;
  return lists.programNames.Has(name);
}

std::optional<std::filesystem::path> CSpywareDb::FilePath() const {
  if (file_) return file_;
  auto folder = GetInstallFolder();
  if (!folder) return std::nullopt;
  return *folder / "db.def";
}

bool CSpywareDb::Reload() {
  std::lock_guard<std::mutex> l(reloadLock_);
  const auto path = FilePath();
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  const Identity now{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), Nanoseconds(st.st_ctim),
                     Nanoseconds(st.st_mtim)};
  if (loaded_ && *loaded_ == now) return false;
  struct stat read {};
  auto bytes = ReadFile(*path, &read);
  // reads_ counts every attempt, including a failed one. A failed read leaves loaded_ as it was,
  // so the next due look tries the file again.
  ++reads_;
  if (!bytes) return false;
  // Parsed before listsLock_ is taken, so readers wait only for the pointer swap. A caller still
  // holding the old Lists keeps them alive.
  auto lists = std::make_shared<const Lists>(ParseStored(*bytes));
  {
    std::lock_guard<std::mutex> g(listsLock_);
    lists_ = std::move(lists);
  }
  // The stored identity comes from the descriptor that was actually read, not from the earlier
  // stat of the path.
  loaded_ = Identity{read.st_dev, read.st_ino, static_cast<int64_t>(read.st_size), Nanoseconds(read.st_ctim),
                     Nanoseconds(read.st_mtim)};
  // An mtime of exactly 0 is stored as 1, so FileTime reads 0 only before a load.
  fileTime_ = loaded_->modified != 0 ? loaded_->modified : 1;
  return true;
}

std::shared_ptr<const CSpywareDb::Lists> CSpywareDb::Current() const {
  std::lock_guard<std::mutex> l(listsLock_);
  return lists_;
}

bool CSpywareDb::Matches(std::string_view fileName) {
  // Adding one keeps 0 free to mean never looked.
  const uint64_t now = kv::MonotonicMs() + 1;
  uint64_t looked = lookedAt_.load(std::memory_order_acquire);
  if (looked == 0) {
    // Until a first look is done every caller makes it (one after the other: the later
    // ones find the file they would read already loaded).
    Reload();
    looked = 0;
    lookedAt_.compare_exchange_strong(looked, now);
  } else if (now - looked >= kLookEveryMs && lookedAt_.compare_exchange_strong(looked, now)) {
    Reload();
  }
  // Current never returns null, because the constructors start with empty lists that list nothing.
  return Listed(*Current(), fileName);
}

}  // namespace kvlsp

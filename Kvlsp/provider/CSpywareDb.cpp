#include "CSpywareDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Kvlsp/support/ProductPaths.h"
#include "common/SplitString.h"
#include "common/SwapNibbles.h"

namespace kvlsp {

namespace {

constexpr std::string_view kRecordEnd = "||\r\n";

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
std::optional<std::string> ReadFile(const std::filesystem::path& path, int64_t* mtime) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= CSpywareDb::kMaxFileBytes) {
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that grew past the cap while being read is refused too.
    if (!failed && got <= CSpywareDb::kMaxFileBytes) {
      data.resize(got);
      out = std::move(data);
      *mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  ::close(fd);
  return out;
}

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
    if (fields.size() != 2) continue;
    const std::string& name = fields[0];
    const std::string value = Lower(fields[1]);
    if (name == "-version-") continue;
    if (name == "-exclusions-") {
      AppendList(lists.exclusions, value);
    } else if (name == "-ignore-") {
      AppendList(lists.ignored, value);
    } else if (name.front() != '-') {
      programs += value;
      if (programs.back() != ';') programs += ';';
    }
  }
  AppendList(lists.programs, programs);
  return lists;
}

CSpywareDb::Lists CSpywareDb::ParseStored(std::string_view stored) {
  std::string text(stored);
  kv::SwapNibbles(text.data(), text.size());
  return ParseText(text);
}

bool CSpywareDb::Listed(const Lists& lists, std::string_view fileName) {
  std::string name = Lower(fileName);
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  auto any = [&](const std::vector<std::string>& list) {
    for (const auto& entry : list) {
      if (name.find(entry) != std::string::npos) return true;
    }
    return false;
  };
  if (any(lists.ignored) || any(lists.exclusions)) return false;
  return any(lists.programs);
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
  const int64_t seen = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t loaded = fileTime_.load();
  if (loaded != 0 && seen <= loaded) return false;
  int64_t mtime = 0;
  auto bytes = ReadFile(*path, &mtime);
  ++reads_;
  if (!bytes) return false;
  auto lists = std::make_shared<const Lists>(ParseStored(*bytes));
  {
    std::lock_guard<std::mutex> g(listsLock_);
    lists_ = std::move(lists);
  }
  fileTime_ = mtime != 0 ? mtime : 1;
  return true;
}

std::shared_ptr<const CSpywareDb::Lists> CSpywareDb::Current() const {
  std::lock_guard<std::mutex> l(listsLock_);
  return lists_;
}

bool CSpywareDb::Matches(std::string_view fileName) {
  const uint32_t calls = callCount_.fetch_add(1) + 1;
  if (fileTime_.load() == 0 || calls >= kReloadEvery) {
    callCount_ = 0;
    Reload();
  }
  return Listed(*Current(), fileName);
}

}  // namespace kvlsp

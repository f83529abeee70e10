/*
 * Tests the support library's path, file, log and library-loading helpers. CFilePath is checked
 * for splitting, joining, comparing and making unique names, which the log-naming functions and
 * CLogger build on. CFile is checked for refusing links, special files and other users' files,
 * CLogger for appending and capped rotation while two processes write at once, EscapeNoticeText
 * for escaping control bytes, and CDll for loading only from the program's folder. Several tests
 * load libkvlsp_testlib.so from beside this program and use an address inside it as a module
 * handle. The concurrency tests re-run this binary as children in LoggerChild.Append, passing
 * file, tag and cap through environment variables.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "Kvlsp/support/CDll.h"
#include "Kvlsp/support/CFile.h"
#include "Kvlsp/support/CFilePath.h"
#include "Kvlsp/support/CLogger.h"
#include "Kvlsp/support/CModule.h"
#include "Kvlsp/support/Exceptions.h"
#include "Kvlsp/support/ProviderNotice.h"
#include "Kvlsp/support/ProductPaths.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Returns "" for an unset variable, so the child can build strings from it directly.
const char* Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(FilePath, SplitsAndJoins) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
    const char* extension;
    const char* joined;
    const char* fileName;
  };
  // The extension is only what follows the last dot of the file name. A dot in a folder such as
  // app.d never counts, and a trailing dot stays in the name. GetPath joins with '/' even for a
  // backslash path, and "/" splits into all empty parts.
  const Case cases[] = {
      {"C:\\Apps\\mail.exe", "C:\\Apps", "mail", "exe", "C:\\Apps/mail.exe", "mail.exe"},
      {"/usr/bin/curl", "/usr/bin", "curl", "", "/usr/bin/curl", "curl"},
      {"/usr/bin/python3.11", "/usr/bin", "python3", "11", "/usr/bin/python3.11", "python3.11"},
      {"/tmp/trailing.", "/tmp", "trailing.", "", "/tmp/trailing.", "trailing."},
      {"/opt/app.d/run", "/opt/app.d", "run", "", "/opt/app.d/run", "run"},
      {"/opt/app.d/lib.so.1", "/opt/app.d", "lib.so", "1", "/opt/app.d/lib.so.1", "lib.so.1"},
      {"bare.txt", "", "bare", "txt", "bare.txt", "bare.txt"},
      {"/", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CFilePath p(c.path);
    EXPECT_EQ(p.folder, c.folder);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.extension, c.extension);
    EXPECT_EQ(p.GetPath(), c.joined);
    EXPECT_EQ(p.GetFileName(), c.fileName);
  }
  // ComparePaths compares only the bare names, without folder or extension and ignoring case, and
  // returns -1, 0 or 1.
  EXPECT_EQ(CFilePath::ComparePaths("/a/B.exe", "c:\\x\\b.dll"), 0);
  EXPECT_EQ(CFilePath::ComparePaths("/a/a.exe", "/a/b.exe"), -1);
  EXPECT_EQ(CFilePath::ComparePaths("/a/c", "/a/b"), 1);
}

TEST(FilePath, ModulesAndHost) {
  // A null module stands for the running program itself.
  auto host = CFilePath::FromModule(nullptr);
  EXPECT_EQ(host.GetPath(), kv::ProgramPath().string());
  EXPECT_EQ(CFilePath::GetHostFileName(), kv::ProgramPath().filename().string());
  EXPECT_EQ(CFilePath::GetModuleFolder(nullptr, true), kv::ProgramFolder().string() + "/");
  // The support library is linked into this program, so it is the provider here.
  EXPECT_EQ(CModule::Instance().GetPath(), kv::ProgramPath());

  // RTLD_NOW resolves everything at load, so a broken test library fails here rather than at a
  // later call.
  void* lib = dlopen((kv::ProgramFolder() / "libkvlsp_testlib.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  void* sym = dlsym(lib, "kvlsp_test_library_id");
  // An address inside the loaded library makes FromModule return that library's file, not the
  // program's.
  EXPECT_EQ(CFilePath::FromModule(sym).GetPath(), (kv::ProgramFolder() / "libkvlsp_testlib.so").string());
  dlclose(lib);
}

// MakeUnique keeps the name while it is free and otherwise tries name(0), name(1) and so on for
// kMaxUniqueTries indexes. When all are taken it returns false and leaves the name unchanged.
TEST(FilePath, MakeUniqueStopsAtTheCap) {
  kvtest::TempDir dir;
  CFilePath p((dir.path() / "trace.log").string());
  EXPECT_TRUE(p.MakeUnique());
  EXPECT_EQ(p.name, "trace");
  Touch(dir.path() / "trace.log");
  EXPECT_TRUE(p.MakeUnique());
  // p was already made unique once, yet with trace.log now present it moves on to the first
  // numbered name.
  EXPECT_EQ(p.GetFileName(), "trace(0).log");
  Touch(dir.path() / "trace(0).log");
  CFilePath q((dir.path() / "trace.log").string());
  EXPECT_TRUE(q.MakeUnique());
  EXPECT_EQ(q.GetFileName(), "trace(1).log");
  for (int n = 1; n < CFilePath::kMaxUniqueTries; ++n) Touch(dir.path() / ("trace(" + std::to_string(n) + ").log"));
  CFilePath full((dir.path() / "trace.log").string());
  EXPECT_FALSE(full.MakeUnique());
  EXPECT_EQ(full.GetFileName(), "trace.log");
}

// Makes CModule report the test library as its module by handing it an address inside that
// library, and restores the program's handle afterwards. Each test also gets its own KvRootScope.
class LogNaming : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen((kv::ProgramFolder() / "libkvlsp_testlib.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    saved_ = CModule::Instance().GetHandle();
    CModule::Instance().SetHandle(dlsym(lib_, "kvlsp_test_library_id"));
  }
  void TearDown() override {
    CModule::Instance().SetHandle(saved_);
    dlclose(lib_);
  }
  kvtest::KvRootScope root_;
  void* lib_ = nullptr;
  ModuleHandle saved_ = nullptr;
};

TEST_F(LogNaming, OwnAndHostFolders) {
  // Nothing is created inside a host program: no data folder, no log.
  CFilePath p;
  EXPECT_FALSE(MakeLogFilePath(p, true, false));
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(MakeLogFilePathText(true, false), "");
  EXPECT_FALSE(fs::exists(root_.path() / "data"));
  EXPECT_FALSE(GetInstallFolder());

  fs::create_directories(root_.path() / "data" / "logs");
  const std::string logs = (root_.path() / "data" / "logs").string();
  const std::string host = kv::ProgramFolder().string();
  const std::string hostName = kv::ProgramPath().stem().string();
  // Once data/logs exists, the library's log goes there when the first flag is true and beside the
  // program when it is false. The host log does the opposite and takes the program's stem as its
  // name.
  EXPECT_EQ(MakeLogFilePathText(true, false), logs + "/kvlsp_testlib.log");
  EXPECT_EQ(MakeLogFilePathText(false, false), host + "/kvlsp_testlib.log");
  EXPECT_EQ(MakeHostLogFilePathText(true, false), host + "/" + hostName + ".log");
  EXPECT_EQ(MakeHostLogFilePathText(false, false), logs + "/" + hostName + ".log");
  Touch(fs::path(logs) / "kvlsp_testlib.log");
  // With the second flag true the name is made unique, so an existing log yields the (0) form.
  EXPECT_EQ(MakeLogFilePathText(true, true), logs + "/kvlsp_testlib(0).log");
  EXPECT_EQ(*GetInstallFolder(), root_.path() / "data");
}

TEST(Logger, SetFileAndFailures) {
  kvtest::TempDir dir;
  CLogger named((dir.path() / "a.txt").string());
  EXPECT_EQ(named.Path().GetFileName(), "a.txt");
  CLogger log;
  EXPECT_FALSE(log.Write("x"));  // no file
  log.SetFile((dir.path() / "trace.txt").string());
  // SetFile replaces the given .txt extension with log.
  EXPECT_EQ(log.Path().GetFileName(), "trace.log");
  EXPECT_TRUE(log.Write("one\n"));
  EXPECT_TRUE(log.Write("two\n"));
  std::ifstream in(dir.path() / "trace.log");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "one\ntwo\n");
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir.path() / "trace.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // An empty name falls back to a .log file in the program's folder.
  log.SetFile("");
  EXPECT_EQ(log.Path().folder, kv::ProgramFolder().string());
  EXPECT_EQ(log.Path().extension, "log");

  // A folder that is missing, or is a file: the write fails (root may write anywhere).
  Touch(dir.path() / "plain");
  for (const auto& bad : {dir.path() / "missing" / "x.log", dir.path() / "plain" / "x.log"}) {
    CLogger l(bad.string());
    EXPECT_FALSE(l.Write("lost")) << bad;
  }
}

TEST(File, DeleteOnClose) {
  kvtest::TempDir dir;
  CFilePath p((dir.path() / "tmp.dat").string());
  {
    CFile f;
    ASSERT_TRUE(f.Open(p));
    EXPECT_TRUE(f.Write("abc"));
    // Set before f's destructor runs at the closing brace; closing the file then deletes it.
    f.deleteOnClose = true;
  }
  EXPECT_FALSE(fs::exists(p.GetPath()));
}

// What a log file is opened as: only a regular file of one name in a folder of the
// running user's own, never through a link (a program root runs may be handed a folder
// that another user prepared).
TEST(File, OpensOnlyTheRunningUsersOwnFilesWithoutLinks) {
  kvtest::TempDir dir;
  const fs::path other = dir.path() / "other.txt";
  std::ofstream(other) << "kept\n";
  fs::create_directories(dir.path() / "logs");
  fs::create_directories(dir.path() / "elsewhere");
  // A user id other than root's, used only by the chown rows.
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* folder;  // below dir
    std::function<void(const fs::path& file)> make;
    bool opens;
    // Rows marked needsRoot are skipped unless running as root, since only root may chown a file
    // to another user.
    bool needsRoot;
  };
  const Case cases[] = {
      {"a new file", "logs", [](const fs::path&) {}, true, false},
      {"a file of ours", "logs", [](const fs::path& f) { Touch(f); }, true, false},
      {"a link to a file", "logs", [&](const fs::path& f) { fs::create_symlink(other, f); }, false, false},
      {"a dangling link", "logs", [&](const fs::path& f) { fs::create_symlink(dir.path() / "none", f); }, false, false},
      {"a hard link of another file", "logs", [&](const fs::path& f) { fs::create_hard_link(other, f); }, false, false},
      {"a named pipe", "logs", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false, false},
      {"a folder", "logs", [](const fs::path& f) { fs::create_directories(f); }, false, false},
      {"a folder that is a link", "linked",
       [&](const fs::path&) { fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked"); }, false,
       false},
      {"a file of another user", "logs",
       [&](const fs::path& f) {
         Touch(f);
         ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
       },
       false, true},
      {"a folder of another user", "theirs",
       [&](const fs::path&) {
         fs::create_directories(dir.path() / "theirs");
         ASSERT_EQ(::chown((dir.path() / "theirs").c_str(), kNobody, kNobody), 0);
       },
       false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // The file names f0.log, f1.log and so on are distinct per row that runs, so rows sharing logs
    // never touch each other's files; n does not advance for skipped rows.
    const fs::path file = dir.path() / c.folder / ("f" + std::to_string(n++) + ".log");
    c.make(file);
    CFile f;
    EXPECT_EQ(f.Open(CFilePath(file.string())), c.opens);
    // Write must fail exactly when Open did, so a refused entry never receives data.
    EXPECT_EQ(f.Write("line\n"), c.opens);
  }
  // The link target keeps its text, the dangling link's target was never created, and the
  // linked-to folder is still empty, so no refused Open wrote through a link.
  std::ifstream in(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(ProviderNotice, EscapesControlCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain", "/opt/kv/libKvlsp.so: missing", "/opt/kv/libKvlsp.so: missing"},
      {"line break and carriage return", "a\nb\rc", "a\\x0ab\\x0dc"},
      {"escape sequence and tab", "\x1b[31mred\tx", "\\x1b[31mred\\x09x"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control as UTF-8", "a\xc2\x9b" "31mb\xc2\x85", "a\\u009b31mb\\u0085"},
      {"letters whose UTF-8 holds the same bytes", "\xc3\xa9t\xc4\x81 \xc2\xa0\xe2\x80\x85", "\xc3\xa9t\xc4\x81 \xc2\xa0\xe2\x80\x85"},
      {"a lone lead byte at the end", "x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeNoticeText(c.text), c.escaped);
  }
}

constexpr int kRecordsPerWriter = 10000;

// Runs only when spawned by the two-process tests. It reads the file, tag and cap from the
// environment and appends kRecordsPerWriter records.
TEST(LoggerChild, Append) {
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs only as a child process";
  CLogger log(Env("LOGTEST_FILE"));
  // An unset LOGTEST_MAX also gives 0 here, since Env returns "" and strtoull reads that as 0.
  log.maxBytes = std::strtoull(Env("LOGTEST_MAX"), nullptr, 10);
  const std::string tag = Env("LOGTEST_TAG");
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    // Records of varying length, some longer than a pipe buffer's atomic size.
    std::string record = tag + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 5) * 300, tag[0]) + " end\n";
    ASSERT_TRUE(log.Write(record));
  }
}

TEST(Logger, TwoProcessesAppendWholeRecords) {
  kvtest::TempDir dir;
  const std::string file = (dir.path() / "shared.log").string();
  // Without a cap, so that every record stays in the one file.
  int a = kvtest::SpawnSelf("LoggerChild.Append", {{"LOGTEST_FILE", file}, {"LOGTEST_TAG", "a"}, {"LOGTEST_MAX", "0"}});
  int b = kvtest::SpawnSelf("LoggerChild.Append", {{"LOGTEST_FILE", file}, {"LOGTEST_TAG", "b"}, {"LOGTEST_MAX", "0"}});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(kvtest::WaitChild(a, std::chrono::seconds(60)), 0);
  EXPECT_EQ(kvtest::WaitChild(b, std::chrono::seconds(60)), 0);
  std::ifstream in(file);
  std::map<std::string, std::set<int>> seen;
  std::string line;
  size_t lines = 0;
  // Each line must rebuild exactly from its tag and number, so any interleaved or cut record fails
  // here.
  while (std::getline(in, line)) {
    ++lines;
    std::istringstream words(line);
    std::string tag, fill, end;
    int i = -1;
    words >> tag >> i;
    ASSERT_TRUE(tag == "a" || tag == "b") << line.substr(0, 40);
    std::string want = tag + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 5) * 300, tag[0]) + " end";
    ASSERT_EQ(line, want);
    seen[tag].insert(i);
  }
  // The line total and the per-tag sets together show that every record arrived exactly once.
  EXPECT_EQ(lines, 2u * kRecordsPerWriter);
  EXPECT_EQ(seen["a"].size(), static_cast<size_t>(kRecordsPerWriter));
  EXPECT_EQ(seen["b"].size(), static_cast<size_t>(kRecordsPerWriter));
}

TEST(Logger, TwoProcessesKeepTheCapAndWholeRecords) {
  // Two writers past the cap many times over: the log and its three older generations
  // stay near the cap, no record is cut, and the newest records are in the log itself.
  kvtest::TempDir dir;
  const std::string file = (dir.path() / "cap.log").string();
  // 64 << 10 is 65536 bytes.
  constexpr uint64_t kCap = 64 << 10;
  const std::string cap = std::to_string(kCap);
  int a = kvtest::SpawnSelf("LoggerChild.Append", {{"LOGTEST_FILE", file}, {"LOGTEST_TAG", "a"}, {"LOGTEST_MAX", cap}});
  int b = kvtest::SpawnSelf("LoggerChild.Append", {{"LOGTEST_FILE", file}, {"LOGTEST_TAG", "b"}, {"LOGTEST_MAX", cap}});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(kvtest::WaitChild(a, std::chrono::seconds(60)), 0);
  EXPECT_EQ(kvtest::WaitChild(b, std::chrono::seconds(60)), 0);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // Rotation leaves exactly the current log and three older generations numbered 1 to 3.
  EXPECT_EQ(names, (std::set<std::string>{"cap.log", "cap1.log", "cap2.log", "cap3.log"}));
  std::map<std::string, int> last;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // A writer that found the file full waits for the other's rotation at most one
    // record long: the file stays within the cap and one record of each writer.
    EXPECT_LE(fs::file_size(dir.path() / name), kCap + 2 * 1300);
    std::ifstream in(dir.path() / name);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string tag;
      int i = -1;
      words >> tag >> i;
      ASSERT_TRUE(tag == "a" || tag == "b") << line.substr(0, 40);
      ASSERT_EQ(line, tag + " " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 5) * 300, tag[0]) + " end");
      if (name == "cap.log") last[tag] = std::max(last[tag], i);
    }
  }
  // Whichever writer finished last wrote its final record, index 9999, into the current log and
  // not a rotated one.
  EXPECT_TRUE(last["a"] == kRecordsPerWriter - 1 || last["b"] == kRecordsPerWriter - 1);
}

TEST(Dll, LoadsOnlyFromTheOwnFolder) {
  {
    CDll dll;
    dll.Load("libkvlsp_testlib.so");  // beside this program, the provider here
    auto id = reinterpret_cast<int (*)()>(dll.Symbol("kvlsp_test_library_id"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id(), 27);
  }
  // A library in the current folder, or named by a path, is never found by bare name.
  kvtest::TempDir dir;
  fs::copy_file(kv::ProgramFolder() / "libkvlsp_testlib.so", dir.path() / "libcwdonly.so");
  const fs::path old = fs::current_path();
  // The working folder becomes the copy's folder, so a search of the current folder would find the
  // library; none of these names may load it.
  fs::current_path(dir.path());
  // A bare name, relative paths, an empty name and an absolute path to a non-library all throw and
  // leave nothing loaded.
  for (const char* name : {"libcwdonly.so", "./libcwdonly.so", "../libcwdonly.so", "", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    CDll dll;
    EXPECT_THROW(dll.Load(name), CLastWinErrExptn);
    EXPECT_FALSE(dll.IsLoaded());
  }
  fs::current_path(old);

  CDll ex;
  EXPECT_THROW(ex.LoadEx("libcwdonly.so"), CLastWinErrExptn);  // not absolute
  // An absolute path to a missing file throws, and the message names that file.
  try {
    ex.LoadEx((dir.path() / "missing.so").string());
    FAIL() << "no exception";
  } catch (const CLastWinErrExptn& e) {
    EXPECT_NE(e.message.find("missing.so"), std::string::npos) << e.message;
  }
  // An absolute path to a real library loads even with the second argument given.
  ex.LoadEx((dir.path() / "libcwdonly.so").string(), "ignored");
  EXPECT_TRUE(ex.IsLoaded());
}

}  // namespace

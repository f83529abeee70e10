/*
 * Exercises the library's local file calls (readLocal1, writeLocal1, localExists1, getCurrentPath,
 * freeMemory) inside a kvtest::KvRootScope. ReadLocal wraps readLocal1 and checks its buffer
 * against the file on disk, so most tests go through it rather than the raw call. Relative names
 * resolve below DataFolder, file times come back as Windows FILETIME values, and the swap flag
 * exchanges the nibbles of every byte. Refusals must leave outputs untouched. The failed-write
 * case runs in a spawned copy of the test binary, because its file size limit binds the whole
 * process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "kvrclnt/include/kvrclnt.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The library's cap on a file read whole.
constexpr uint64_t kMaxFileBytes = 64u << 20;

// Reads the whole file as raw bytes; a missing file gives an empty string, since the stream then
// yields nothing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, unlike writeLocal1, which refuses a name whose folder is
// missing.
void PutFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// readLocal1 as the proxy calls it; the bytes, or nothing when it read nothing.
std::optional<std::string> ReadLocal(const char* name, bool swap, uint64_t* time = nullptr) {
  // Starts null so the checks below can tell whether readLocal1 set the buffer.
  unsigned char* buffer = nullptr;
  uint64_t t = readLocal1(&buffer, swap, name);
  if (time) *time = t;
  // A zero time is how readLocal1 reports failure, and the buffer must then stay null.
  if (t == 0) {
    EXPECT_EQ(buffer, nullptr);
    return std::nullopt;
  }
  EXPECT_NE(buffer, nullptr);
  struct stat st{};
  std::string bytes;
  // The buffer holds the file and a zero behind it.
  std::string rel = name;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // Absolute names are taken as they are; others go below DataFolder with backslashes turned into
  // slashes.
  fs::path p = name[0] == '/' ? fs::path(name) : DataFolder() / rel;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // readLocal1 returns no length, so the byte count is the file's size from stat.
  bytes.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(st.st_size));
  // Checks the terminating zero one past the file's last byte.
  EXPECT_EQ(buffer[st.st_size], 0);
  // The buffer belongs to the library and goes back through freeMemory.
  freeMemory(buffer);
  return bytes;
}

TEST(LocalFileStore, NamesResolveBelowTheDataFolder) {
  kvtest::KvRootScope root;
  const fs::path data = DataFolder();
  struct Case {
    std::string name;
    fs::path where;
  };
  // Covers a plain name, a backslash path, a slash path and an absolute path outside the data
  // folder.
  const Case cases[] = {
      {"Cfg.cfg", data / "Cfg.cfg"},
      {"Av\\checksum.txt", data / "Av" / "checksum.txt"},
      {"logs/cplog.txt", data / "logs" / "cplog.txt"},
      {(root.path() / "elsewhere.bin").string(), root.path() / "elsewhere.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutFile(c.where, "content of " + c.name);
    EXPECT_EQ(ReadLocal(c.name.c_str(), false), "content of " + c.name);
    // 7, 7 are marks: the check below fails unless localExists1 overwrote both halves.
    KvFileTime t{7, 7};
    EXPECT_TRUE(localExists1(&t, c.name.c_str()));
    uint64_t got = 0;
    (void)ReadLocal(c.name.c_str(), false, &got);
    // The FILETIME from localExists1 must equal the 64-bit time readLocal1 returns, with the high
    // half in the upper 32 bits.
    EXPECT_EQ((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime, got);
  }
  char path[512];
  getCurrentPath(path, sizeof path);
  // The current path is the data folder with a trailing slash.
  EXPECT_EQ(std::string(path), data.string() + "/");
}

TEST(LocalFileStore, FileTimeIsWindowsTime) {
  kvtest::KvRootScope root;
  fs::path file = DataFolder() / "Cfg.cfg";
  PutFile(file, "x");
  // 2005-06-15 12:00:00.5 UTC.
  timespec times[2] = {{1118836800, 500000000}, {1118836800, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  uint64_t t = 0;
  (void)ReadLocal("Cfg.cfg", false, &t);
  // Windows time counts 100 ns steps since 1601: (1118836800 + 11644473600) s × 10^7 =
  // 127633104000000000, plus 0.5 s = 5000000 steps.
  EXPECT_EQ(t, 127633104005000000ull);
}

TEST(LocalFileStore, SwappedWriteAndRead) {
  kvtest::KvRootScope root;
  unsigned char bytes[] = {0x12, 0x00, 0xAB, 0xFF, 0x21};
  unsigned char* p = bytes;
  // With swap set, each byte's nibbles are exchanged in place in the caller's buffer, e.g. 0xAB
  // becomes 0xBA.
  ASSERT_TRUE(writeLocal1(&p, sizeof bytes, true, "db.def"));
  // The caller's bytes stay swapped.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), std::string("\x21\x00\xBA\xFF\x12", 5));
  EXPECT_EQ(ReadFile(DataFolder() / "db.def"), std::string("\x21\x00\xBA\xFF\x12", 5));
  // Reading with swap undoes the exchange; reading without it returns the stored, swapped bytes.
  EXPECT_EQ(ReadLocal("db.def", true), std::string("\x12\x00\xAB\xFF\x21", 5));
  EXPECT_EQ(ReadLocal("db.def", false), std::string("\x21\x00\xBA\xFF\x12", 5));
}

TEST(LocalFileStore, EmptyLargeAndMissingFiles) {
  kvtest::KvRootScope root;
  unsigned char* none = nullptr;
  // Size zero with a null buffer is accepted and writes an empty file.
  ASSERT_TRUE(writeLocal1(&none, 0, false, "empty"));
  uint64_t t = 0;
  EXPECT_EQ(ReadLocal("empty", false, &t), "");
  // An empty file still has a nonzero time, so zero keeps meaning failure.
  EXPECT_NE(t, 0u);

  std::string big(3 * 65536 + 17, '\0');
  // The file is 196625 bytes, not a multiple of 65536; the i*7 pattern ties each byte to its
  // offset, so a dropped or repeated stretch shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  unsigned char* p = reinterpret_cast<unsigned char*>(big.data());
  ASSERT_TRUE(writeLocal1(&p, static_cast<int>(big.size()), false, "big"));
  EXPECT_EQ(ReadLocal("big", false), big);

  // out points at a local byte, so a failed read is seen to leave the pointer as it was rather
  // than reset it to null.
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  EXPECT_EQ(readLocal1(&out, false, "missing"), 0u);
  EXPECT_EQ(out, &sentinel);
  KvFileTime ft{1, 2};
  EXPECT_FALSE(localExists1(&ft, "missing"));
  EXPECT_EQ(ft.dwLowDateTime, 1u);
  EXPECT_EQ(ft.dwHighDateTime, 2u);

  // A folder is no file.
  fs::create_directories(DataFolder() / "Av");
  EXPECT_EQ(readLocal1(&out, false, "Av"), 0u);
  EXPECT_FALSE(localExists1(&ft, "Av"));
  // writeLocal1 must not replace the folder with a file.
  EXPECT_FALSE(writeLocal1(&p, 4, false, "Av"));
  EXPECT_TRUE(fs::is_directory(DataFolder() / "Av"));

  // Neither is a pipe, which must not hold the reader.
  ASSERT_EQ(::mkfifo((DataFolder() / "pipe").c_str(), 0600), 0);
  // A blocking open of a FIFO waits for a writer, and none comes here, so this returns only if the
  // reader turns the pipe down without hanging.
  EXPECT_EQ(readLocal1(&out, false, "pipe"), 0u);
  EXPECT_FALSE(localExists1(&ft, "pipe"));
}

TEST(LocalFileStore, RefusesBadArguments) {
  kvtest::KvRootScope root;
  unsigned char byte = 1;
  unsigned char* p = &byte;
  unsigned char* null = nullptr;
  // The writer refuses an empty or null name, a negative size, a null buffer or buffer pointer,
  // and a folder that does not exist.
  EXPECT_FALSE(writeLocal1(&p, 1, false, ""));
  EXPECT_FALSE(writeLocal1(&p, 1, false, nullptr));
  EXPECT_FALSE(writeLocal1(&p, -1, false, "x"));
  EXPECT_FALSE(writeLocal1(&null, 1, false, "x"));
  EXPECT_FALSE(writeLocal1(nullptr, 1, false, "x"));
  EXPECT_FALSE(writeLocal1(&p, 1, false, "no-such-folder/x"));
  // Failed reads return time zero.
  EXPECT_EQ(readLocal1(&p, false, ""), 0u);
  EXPECT_EQ(readLocal1(&p, false, nullptr), 0u);
  EXPECT_EQ(readLocal1(nullptr, false, "x"), 0u);
  EXPECT_FALSE(localExists1(nullptr, ""));
  // freeMemory(nullptr) must return without crashing.
  freeMemory(nullptr);
}

TEST(LocalFileStore, FileAboveTheCapIsRefused) {
  kvtest::KvRootScope root;
  fs::path file = DataFolder() / "huge";
  { std::ofstream(file) << ""; }
  // resize_file makes a sparse file, so going one byte over the 64 MiB cap costs no disk writes.
  fs::resize_file(file, kMaxFileBytes + 1);  // sparse
  unsigned char* out = nullptr;
  EXPECT_EQ(readLocal1(&out, false, "huge"), 0u);
  EXPECT_EQ(out, nullptr);
  // Exactly 67108864 bytes is still read, so the cap is inclusive.
  fs::resize_file(file, kMaxFileBytes);
  EXPECT_NE(readLocal1(&out, false, "huge"), 0u);
  freeMemory(out);
}

// A write that fails half-way (here: the file size limit) leaves the old file whole.
TEST(LocalFileStore, FailedWriteKeepsThePreviousFile) {
  if (kvtest::IsChild()) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    // The limit binds the whole process, which is why this runs in a spawned child and not in the
    // test process.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // 5000 bytes against a 1000-byte limit makes the write fail part way.
    std::string bytes(5000, 'n');
    unsigned char* p = reinterpret_cast<unsigned char*>(bytes.data());
    EXPECT_FALSE(writeLocal1(&p, static_cast<int>(bytes.size()), false, "Cfg.cfg"));
    return;
  }
  kvtest::KvRootScope root;
  PutFile(DataFolder() / "Cfg.cfg", "old configuration");
  // SpawnSelf reruns only this test, whose child branch does the write.
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter());
  // Exit status 0 means the child's expectation held, that is, writeLocal1 returned false.
  EXPECT_EQ(kvtest::WaitChild(pid, std::chrono::seconds(60)), 0);
  EXPECT_EQ(ReadFile(DataFolder() / "Cfg.cfg"), "old configuration");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(DataFolder())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(LocalFileStore, CurrentPathAlwaysEndsInsideTheBuffer) {
  kvtest::KvRootScope root;
  const std::string want = DataFolder().string() + "/";
  // A buffer one byte longer than the path fits the path and its terminator, the smallest size
  // that succeeds.
  for (size_t size : {want.size() + 1, want.size() + 50}) {
    std::string buffer(size, 'x');
    getCurrentPath(buffer.data(), static_cast<int>(size));
    EXPECT_EQ(std::string(buffer.c_str()), want);
  }
  // Sizes 1, length-1 and length leave no room for the terminator, so the result must be empty.
  for (size_t size : {size_t{1}, want.size() - 1, want.size()}) {
    SCOPED_TRACE(size);
    // One extra guard byte at index size detects a write past the given size.
    std::string buffer(size + 1, 'x');
    getCurrentPath(buffer.data(), static_cast<int>(size));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[size], 'x');  // nothing written behind the buffer
  }
  // A null buffer or a zero size is ignored; with size 0 not even the first byte is written.
  getCurrentPath(nullptr, 100);
  char c = 'x';
  getCurrentPath(&c, 0);
  EXPECT_EQ(c, 'x');
}

}  // namespace
}  // namespace kv

/*
 * Tests CheckAvFiles over a linked list of FileCheck records, each naming a file under the data
 * folder's Av subfolder and an expected hex digest. A record's mismatch flag must be cleared when
 * the file's digest matches and set when it does not. The flag must be left as it was when the
 * file cannot be opened, is not a regular file, or lies outside the folder. Further tests cover a
 * null list, fields without a terminating zero, and a file of several megabytes checked against
 * md5sum.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Digests from RFC 1321's test suite.
constexpr const char* kEmptyMd5 = "D41D8CD98F00B204E9800998ECF8427E";
constexpr const char* kAbcMd5 = "900150983CD24FB0D6963F7D28E17F72";
constexpr const char* kAbcMd5Lower = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kDigitsMd5 = "57EDF4A22BE3C955AC49DA2E2107B67A";  // "1234567890" x 8

fs::path AvFolder() { return kv::DataFolder() / "Av"; }

void PutAvFile(const std::string& name, const std::string& bytes) {
  fs::create_directories(AvFolder());
  std::ofstream(AvFolder() / name, std::ios::binary | std::ios::trunc) << bytes;
}

// strncpy stops one byte short of each zero-initialised field, so the copies always end with a
// zero, even when truncated.
FileCheck Record(const char* name, const char* expected, unsigned char mismatch) {
  FileCheck r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strncpy(r.expected, expected, sizeof r.expected - 1);
  r.mismatch = mismatch;
  return r;
}

TEST(AvFileCheck, FlagsEachRecordByTheDigestOfItsBytes) {
  kvtest::KvRootScope root;
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  PutAvFile("abc.dat", "abc");
  PutAvFile("empty.dat", "");
  PutAvFile("digits.dat", digits);
  fs::create_directories(AvFolder() / "sub");
  PutAvFile("sub/inner.dat", "abc");
  // Opening a FIFO for reading blocks until a writer appears, so this case would hang if the file
  // were opened that way.
  ASSERT_EQ(::mkfifo((AvFolder() / "pipe.dat").c_str(), 0600), 0);
  // outside.dat holds bytes that match kAbcMd5, so only a refusal to leave the folder keeps its
  // record at 1.
  std::ofstream(kv::DataFolder() / "outside.dat") << "abc";

  struct Case {
    const char* name;
    const char* expected;
    unsigned char before;
    unsigned char after;
  };
  // before is the flag set on entry and after the flag expected on return; where the two are
  // equal, the record must be left untouched.
  const Case kCases[] = {
      {"abc.dat", kAbcMd5, 1, 0},
      {"abc.dat", kAbcMd5Lower, 1, 0},  // either case matches
      {"abc.dat", kEmptyMd5, 0, 1},
      {"empty.dat", kEmptyMd5, 1, 0},  // the digest of no bytes
      {"digits.dat", kDigitsMd5, 1, 0},
      {"digits.dat", "57EDF4A22BE3C955AC49DA2E2107B67", 0, 1},  // one digit short
      {"sub/inner.dat", kAbcMd5, 1, 0},
      {"missing.dat", kAbcMd5, 1, 1},  // cannot be opened: left as set
      {"missing.dat", kAbcMd5, 0, 0},
      {"pipe.dat", kAbcMd5, 1, 1},  // no regular file, and no wait for a writer
      {"../outside.dat", kAbcMd5, 1, 1},  // would leave the folder
      {"", kAbcMd5, 1, 1},
  };
  std::vector<FileCheck> records;
  for (const Case& c : kCases) records.push_back(Record(c.name, c.expected, c.before));
  // Record's zero initialisation leaves the last record's next pointer null, which ends the list.
  for (size_t i = 0; i + 1 < records.size(); ++i) records[i].next = &records[i + 1];
  EXPECT_EQ(CheckAvFiles(records.data()), nullptr);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(std::string(kCases[i].name) + " " + kCases[i].expected);
    EXPECT_EQ(records[i].mismatch, kCases[i].after);
  }
}

TEST(AvFileCheck, NullListAndUnterminatedFields) {
  kvtest::KvRootScope root;
  EXPECT_EQ(CheckAvFiles(nullptr), nullptr);
  PutAvFile("abc.dat", "abc");
  FileCheck r{};
  // Every byte is filled, so neither field has a terminating zero. Mismatch 7, neither 0 nor 1,
  // shows that the record was not touched.
  std::memset(r.name, 'n', sizeof r.name);
  std::memset(r.expected, 'e', sizeof r.expected);
  r.mismatch = 7;
  EXPECT_EQ(CheckAvFiles(&r), nullptr);
  EXPECT_EQ(r.mismatch, 7);  // no such file
}

TEST(AvFileCheck, LargeFileAgreesWithMd5sum) {
  kvtest::KvRootScope root;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
  PutAvFile("big.dat", big);
  // md5sum prints the lower-case digest first; its first 32 characters become the expected value.
  std::string cmd = "md5sum '" + (AvFolder() / "big.dat").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  FileCheck r = Record("big.dat", std::string(line, 32).c_str(), 1);
  CheckAvFiles(&r);
  EXPECT_EQ(r.mismatch, 0);
}

}  // namespace

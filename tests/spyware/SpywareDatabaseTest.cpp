// The database as the scanner reads it: records, item lists, classification, and the
// load of the stored (nibble-swapped) file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "KvUi/spyware/CSpywareDatabase.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kv::CScanEntry;
using kv::CSpywareDatabase;

// Ends each record with "||\r\n", the terminator the parser looks for.
std::string Db(std::initializer_list<std::string> records) {
  std::string text;
  for (const auto& r : records) text += r + "||\r\n";
  return text;
}

// Sets only a command, so the entry reads it by kPath syntax as the whole file path.
CScanEntry Program(const std::string& path) {
  CScanEntry e;
  e.command = path;  // a process: the path as it is
  return e;
}

class SpywareDatabaseTest : public ::testing::Test {
 protected:
  kvtest::KvRootScope root_;
  // Members are built in declaration order, so db_ takes DataFolder() after root_ exists.
  CSpywareDatabase db_{kv::DataFolder()};
  std::vector<uint32_t> messages_;
  void SetUp() override {
    // Collects message ids instead of showing them, so tests can count them.
    db_.SetMessageHandler([this](uint32_t id) { messages_.push_back(id); });
  }
};

// Four records are skipped: "three|fields|here" (more than two fields), "-unknown-", the record
// without a separator, and the version. That leaves three signatures. "Empty One|" still counts,
// with a single empty item.
TEST_F(SpywareDatabaseTest, RecordsAndSections) {
  ASSERT_TRUE(db_.Parse(Db({"-version-|12", "Evil Agent|\\Evil Co;SpyAgent.EXE;/opt/Spy/Bin", "three|fields|here",
                            "-unknown-|something", "Empty One|", "-exclusions-|goodguy", "-ignore-|quiet.exe",
                            "-lsps-|badlsp.so;evilnss", "no separator", "Second|spyagent"})));
  EXPECT_EQ(db_.Version(), 12);
  ASSERT_EQ(db_.Signatures().size(), 3u);
  const auto& first = db_.Signatures()[0];
  EXPECT_EQ(first.name, "Evil Agent");
  // Items are lowercased and '/' becomes '\', so "/opt/Spy/Bin" reads as "\opt\spy\bin".
  EXPECT_EQ(first.items, (std::vector<std::string>{"\\evil co", "spyagent.exe", "\\opt\\spy\\bin"}));
  // Only items that start with '\' become folder patterns. The trailing '\' added to each lets a
  // pattern match a whole folder only.
  EXPECT_EQ(first.folderPatterns, (std::vector<std::string>{"\\evil co\\", "\\opt\\spy\\bin\\"}));
  EXPECT_EQ(db_.Signatures()[1].name, "Empty One");
  EXPECT_EQ(db_.Signatures()[1].items, (std::vector<std::string>{""}));
  ASSERT_TRUE(db_.Exclusions() && db_.IgnoreList() && db_.ProviderList());
  EXPECT_EQ(db_.ProviderList()->items, (std::vector<std::string>{"badlsp.so", "evilnss"}));

  // A second parse starts from nothing.
  ASSERT_TRUE(db_.Parse(Db({"-version-|v7", "Only|x.exe"})));
  // A version that is not a number reads as 0, while text with no version record gives -1, as the
  // empty parse below shows.
  EXPECT_EQ(db_.Version(), 0);  // not a number
  EXPECT_EQ(db_.Signatures().size(), 1u);
  EXPECT_FALSE(db_.Exclusions());
  ASSERT_TRUE(db_.Parse(""));
  EXPECT_EQ(db_.Version(), -1);
  EXPECT_TRUE(db_.Signatures().empty());
}

// Signatures are tried in file order, so "spyagent" is claimed by "Evil Agent" before "Later" can
// match "agent". The empty item of "Empty One" matches nothing, as "harmless" shows. An ignored
// path is still classified, and IsIgnored reports it apart from Classify.
TEST_F(SpywareDatabaseTest, ClassificationTable) {
  ASSERT_TRUE(db_.Parse(Db({"Evil Agent|\\evil co;spyagent", "Empty One|", "Later|agent",
                            "-exclusions-|\\trusted\\", "-ignore-|\\quiet\\"})));
  struct Case {
    const char* path;
    bool ignored;
    bool spyware;
    const char* name;
    const char* pattern;
  } cases[] = {
      {"/home/U/Evil Co/SpyAgent", false, true, "Evil Agent", "\\evil co\\"},
      // As an item the folder name also matches a longer folder; as a pattern it does not.
      {"/home/U/Evil Corp/tool", false, true, "Evil Agent", ""},
      {"/home/U/bin/SPYAGENT", false, true, "Evil Agent", ""},
      {"/home/U/bin/my-agent", false, true, "Later", ""},
      {"/home/U/Trusted/SpyAgent", false, false, "", ""},  // an exclusion beats a signature
      {"/home/U/Quiet/SpyAgent", true, true, "Evil Agent", "" },
      {"/home/U/bin/harmless", false, false, "", ""},
      {"", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CScanEntry e = Program(c.path);
    EXPECT_EQ(db_.IsIgnored(e), c.ignored);
    EXPECT_EQ(db_.Classify(e), c.spyware);
    // The name and folder pattern are written into the entry only on a match.
    if (c.spyware) {
      EXPECT_EQ(e.name, c.name);
      EXPECT_EQ(e.folderPattern, c.pattern);
      EXPECT_EQ(db_.NameForPath(c.path), c.name);
    }
  }
  // NameForPath also reads a path with a drive and backslashes.
  EXPECT_EQ(db_.NameForPath("C:\\Program Files\\Evil Co\\x.exe"), "Evil Agent");
  EXPECT_EQ(db_.NameForPath("/usr/bin/true"), "");
}

// A provider is listed only by the "-lsps-" section, matched without regard to case. The "badlsp"
// signature does not list it, and a database never parsed lists nothing.
TEST_F(SpywareDatabaseTest, ProvidersCountOnlyFromTheirList) {
  ASSERT_TRUE(db_.Parse(Db({"Sig|badlsp", "-lsps-|badlsp.so", "-ignore-|ignored"})));
  CScanEntry listed;
  listed.type = kv::kEntryLayeredProvider;
  listed.command = "/opt/x/BadLsp.so";
  EXPECT_TRUE(db_.IsListedProvider(listed));
  CScanEntry other = listed;
  other.command = "/opt/x/goodlsp.so";
  EXPECT_FALSE(db_.IsListedProvider(other));
  CSpywareDatabase empty(kv::DataFolder());
  EXPECT_FALSE(empty.IsListedProvider(listed));
}

TEST_F(SpywareDatabaseTest, DownloadedItemsThatWouldReachTooFarAreDropped) {
  // Falls back to "/root" when HOME is unset, so the home folder's own name can still be put in
  // the list.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  std::string homeName = fs::path(home).filename().string();
  ASSERT_TRUE(db_.Parse(Db({"Wide|ab;x;\\;\\usr;/lib64;\\usr\\share\\app;\\etc;\\home;\\" + homeName +
                                ";\\var;evil.exe;\\evil co",
                            "-exclusions-|a"})));
  ASSERT_EQ(db_.Signatures().size(), 1u);
  EXPECT_EQ(db_.Signatures()[0].items, (std::vector<std::string>{"evil.exe", "\\evil co"}));
  EXPECT_EQ(db_.Signatures()[0].folderPatterns, (std::vector<std::string>{"\\evil co\\"}));
  EXPECT_EQ(db_.DroppedItems().size(), 11u);
  EXPECT_TRUE(db_.Exclusions()->items.empty());
  // System programs and the product's own files are never spyware.
  ASSERT_TRUE(db_.Parse(Db({"Everything|bin;kvclient;kvui;libkvlsp;.so"})));
  // Items "bin", "kvclient", "kvlsp" and ".so" would match these paths, but the product's own
  // files are never classified, while the same name elsewhere is.
  for (const fs::path& own : {kv::ProgramPath(), kv::InstallFolder() / "bin" / "KvClient",
                              kv::InstallFolder() / "lib" / "libKvlsp.so"}) {
    SCOPED_TRACE(own);
    CScanEntry e = Program(own.string());
    EXPECT_FALSE(db_.Classify(e));
  }
  CScanEntry foreign = Program("/home/u/bin/kvclient");
  EXPECT_TRUE(db_.Classify(foreign));
}

// Stores text nibble-swapped as the database file is kept. It opens in binary mode with truncation
// so each call replaces the whole file unchanged.
void WriteSwapped(const fs::path& file, std::string text) {
  kv::SwapNibbles(text.data(), text.size());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Sets both access and modification times, so the newer-than check sees an exact time.
void SetTime(const fs::path& file, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Message 142 is shown once per stretch in which no usable file is found. The two misses before
// the first load give one message. Removal and then an empty file give only one more, for two in
// all. A file is read only when its time is later than the loaded one's.
TEST_F(SpywareDatabaseTest, LoadsTheStoredFileWhenItIsNewer) {
  fs::path file = kv::DataFolder() / "db.def";
  // Missing: message 142, once however often it is asked for; nothing loaded.
  EXPECT_FALSE(db_.LoadIfNewer());
  EXPECT_FALSE(db_.LoadIfNewer());
  EXPECT_EQ(messages_, (std::vector<uint32_t>{142}));
  WriteSwapped(file, Db({"-version-|3", "Spy|spyagent"}));
  SetTime(file, 1000000);
  EXPECT_TRUE(db_.LoadIfNewer());
  EXPECT_EQ(db_.Version(), 3);
  // The same time: the loaded copy stays.
  WriteSwapped(file, Db({"-version-|4"}));
  SetTime(file, 1000000);
  EXPECT_TRUE(db_.LoadIfNewer());
  EXPECT_EQ(db_.Version(), 3);
  SetTime(file, 1000001);
  EXPECT_TRUE(db_.LoadIfNewer());
  EXPECT_EQ(db_.Version(), 4);
  // Gone, then empty: message 142 once more, and the lists loaded before stay.
  fs::remove(file);
  EXPECT_FALSE(db_.LoadIfNewer());
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_FALSE(db_.LoadIfNewer());
  EXPECT_EQ(db_.Version(), 4);
  EXPECT_EQ(messages_.size(), 2u);
  // Larger than the limit: refused.
  WriteSwapped(file, Db({"-version-|9", "Big|" + std::string(CSpywareDatabase::kMaxDatabaseBytes, 'a')}));
  EXPECT_FALSE(db_.LoadIfNewer());
  EXPECT_EQ(db_.Version(), 4);
  EXPECT_FALSE(db_.Parse(std::string(CSpywareDatabase::kMaxDatabaseBytes + 1, 'a')));
}

// Every prefix of the text must parse. It yields no more signatures than the whole text, and each
// signature but the last matches the whole text's, since the last may be cut inside its record.
TEST_F(SpywareDatabaseTest, EveryCutOfADatabaseParsesToItsWholeRecords) {
  std::string text = Db({"-version-|5", "Evil Agent|\\evil co;spyagent", "-ignore-|quiet", "Other|abc"});
  CSpywareDatabase whole(kv::DataFolder());
  ASSERT_TRUE(whole.Parse(text));
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    CSpywareDatabase part(kv::DataFolder());
    ASSERT_TRUE(part.Parse(text.substr(0, cut)));
    ASSERT_LE(part.Signatures().size(), whole.Signatures().size());
    // Every signature whose record ended before the cut is read as in the whole text.
    for (size_t i = 0; i + 1 < part.Signatures().size(); ++i)
      EXPECT_EQ(part.Signatures()[i].items, whole.Signatures()[i].items);
  }
}

}  // namespace

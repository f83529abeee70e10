// The list of running copies as it is stored: what is written reads back the same, and
// anything malformed reads as an empty list.
#include "KvUi/shell/InstanceList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KvUi/shell/CInstanceChannel.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::InstanceList;
using kv::UiXpData;

// Views the string's bytes without copying, so the span is valid only while `s` lives; a temporary
// such as `bytes.substr(0, n)` lasts until the end of the full expression, which covers the Decode
// call.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Every header field is set to a nonzero value and one entry has an empty user name, so a round
// trip checks each field and the empty-name case.
InstanceList Sample() {
  InstanceList list;
  list.busy = true;
  list.speed = 56000;
  list.stamp = 1700000000;
  list.state = 1;
  list.entries = {{"alice", 100, UiXpData::kActive, 1}, {"bob", 200, 0, 0}, {"", 300, 0, 0}};
  return list;
}

TEST(InstanceList, RoundTripAndEveryCutReadsEmpty) {
  const std::string bytes = *Sample().Encode();
  EXPECT_EQ(InstanceList::Decode(Bytes(bytes)), Sample());
  // Each proper prefix, from 0 bytes up to one byte short of the full encoding, must decode to a
  // default list, never to a partly filled one.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(InstanceList::Decode(Bytes(bytes.substr(0, n))), InstanceList{});
  }
}

TEST(InstanceList, MalformedListsReadEmpty) {
  const std::string good = *Sample().Encode();
  // Copies the good encoding and overwrites `patch.size()` bytes at `at` without changing the
  // length, so each case breaks one field only.
  auto with = [&](size_t at, std::string patch) {
    std::string b = good;
    b.replace(at, patch.size(), patch);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Offset of the entry count: 4 bytes of magic, 4 of version, 1 busy byte, then 12 more header
  // bytes. The user-name case patches the 2 bytes just after the 4-byte count.
  const size_t kCount = 4 + 4 + 1 + 12;
  const Case cases[] = {
      {"bad magic", with(0, "KVXQ")},
      {"other version", with(4, std::string("\2\0\0\0", 4))},
      {"busy not 0 or 1", with(8, "\2")},
      {"more entries than bytes", with(kCount, std::string("\4\0\0\0", 4))},
      {"a huge count", with(kCount, std::string("\xff\xff\xff\xff", 4))},
      {"a user name longer than the bytes", with(kCount + 4, std::string("\xff\x00", 2))},
      {"a byte after the last entry", good + "x"},
      {"longer than the file may be", good + std::string(InstanceList::kMaxBytes, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InstanceList::Decode(Bytes(c.bytes)), InstanceList{});
  }
  // Bounds on writing as well.
  InstanceList too_long;
  // Encode gives a false result for a name one byte over kMaxUserBytes and for a list one entry
  // over kMaxEntries.
  too_long.entries.push_back({std::string(InstanceList::kMaxUserBytes + 1, 'u'), 1, 0, 0});
  EXPECT_FALSE(too_long.Encode());
  InstanceList too_many;
  too_many.entries.resize(InstanceList::kMaxEntries + 1);
  EXPECT_FALSE(too_many.Encode());
}

// A list that holds this copy twice (or copies long gone) gives one entry of it.
TEST(InstanceList, TheCopysOwnEntryIsNeverReadInTwice) {
  kvtest::KvRootScope root;
  const auto pid = static_cast<uint32_t>(::getpid());
  InstanceList stored;
  // The stored list holds this process's pid twice, with 0 and 5 in the last field, and an active
  // entry for pid 1.
  stored.entries = {{"me", pid, 0, 0}, {"gone", 1, UiXpData::kActive, 0}, {"me", pid, UiXpData::kActive, 5}};
  // A false result from the write is the success case asserted here.
  ASSERT_FALSE(kv::WriteFileAtomically(kv::RuntimeFolder(true) / kv::CInstanceChannel::kListFileName,
                                       *stored.Encode()));
  kv::CInstanceChannel channel("me", pid, [](int, int64_t) {});
  ASSERT_TRUE(channel.Open(true, 1));
  ASSERT_EQ(channel.entries().size(), 1u);
  // The one entry read back carries 1 in its last field, which matches neither stored copy.
  EXPECT_EQ(channel.entries()[0], (UiXpData{"me", pid, UiXpData::kActive, 1}));
  EXPECT_EQ(channel.CountActive(), 0);  // the others: none alive
  channel.Destroy();
}

}  // namespace

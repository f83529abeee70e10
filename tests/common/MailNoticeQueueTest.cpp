// The queue of the mail check's notices in the user's hive: its stored form, its order,
// its cap, and that taking it empties it.
#include "common/MailNoticeQueue.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

using kv::MailNotice;
using kv::MailNoticeKind;
using kv::MailNoticeQueue;

TEST(MailNoticeQueue, StoredForm) {
  struct Case {
    const char* name;
    std::string stored;
    bool ok;
    MailNoticeKind kind;
    const char* server;
    const char* text;
  };
  // The stored form is the kind word, a tab, the server, a tab, then the text. Only the first two
  // tabs split it, so tabs in the text survive. An unknown kind word, or fewer than two tabs,
  // makes Decode fail.
  const Case cases[] = {
      {"virus", "virus\tpop.example.org\tA virus was removed", true, MailNoticeKind::kVirusRemoved, "pop.example.org",
       "A virus was removed"},
      {"tabs in the text stay", "tls\ts\ta\tb", true, MailNoticeKind::kOverTls, "s", "a\tb"},
      {"no server", "unchecked\t\ttoo big", true, MailNoticeKind::kNotChecked, "", "too big"},
      {"unknown kind", "other\ts\tt", false, MailNoticeKind::kNotChecked, "", ""},
      {"one tab only", "virus\ttext", false, MailNoticeKind::kNotChecked, "", ""},
      {"empty", "", false, MailNoticeKind::kNotChecked, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailNotice n;
    ASSERT_EQ(MailNoticeQueue::Decode(c.stored, n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.server, c.server);
    EXPECT_EQ(n.text, c.text);
    MailNotice back;
    // Encoding a decoded notice and decoding it again gives the same text.
    ASSERT_TRUE(MailNoticeQueue::Decode(MailNoticeQueue::Encode(n), back));
    EXPECT_EQ(back.text, n.text);
  }
  // A server name never splits the stored form; a text is cut at its cap.
  MailNotice odd{MailNoticeKind::kVirusRemoved, "a\tb", std::string(5000, 'x')};
  MailNotice back;
  ASSERT_TRUE(MailNoticeQueue::Decode(MailNoticeQueue::Encode(odd), back));
  // A tab in the server becomes a space, and 5000 bytes of text come back at kMaxTextBytes.
  EXPECT_EQ(back.server, "a b");
  EXPECT_EQ(back.text.size(), MailNoticeQueue::kMaxTextBytes);
}

TEST(MailNoticeQueue, OldestFirstCappedAndTakenWhole) {
  kvtest::KvRootScope root;
  EXPECT_TRUE(MailNoticeQueue::TakeAll().empty());
  // Pushing five more than the cap drops the five oldest, so TakeAll returns texts 5 onward in
  // pushing order. The second TakeAll shows the queue was emptied.
  const size_t n = MailNoticeQueue::kMaxNotices + 5;
  for (size_t i = 0; i < n; ++i)
    ASSERT_TRUE(MailNoticeQueue::Push(MailNotice{MailNoticeKind::kNotChecked, "s", std::to_string(i)}));
  const auto got = MailNoticeQueue::TakeAll();
  ASSERT_EQ(got.size(), MailNoticeQueue::kMaxNotices);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, std::to_string(i + 5)) << i;
  EXPECT_TRUE(MailNoticeQueue::TakeAll().empty());
}

}  // namespace

// The parental-control decision of the first request filter, against a store that the
// user interface's writer (common code) saved in another process and that the client
// library reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "LocalTestSupport.h"
#include "cache/CacheStore.h"
#include "common/CCryptUiRegistry.h"
#include "common/PControlStore.h"
#include "filters/FilterGenerator.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

using std::chrono::seconds;

// The store a row starts from: none written, one written by a child process, or one written and
// then altered directly in the registry key.
enum class Store { kNone, kIntact, kTampered };

// One listed site, copied into a PControlSite as Host, Domain and PolicyType.
struct SiteRow {
  const char* host;
  int domain;
  int list;
};

// One row of the decision table: the store and policy the child saves, the request sent, whether
// it must be blocked, and the Content-Type the block answer must carry (empty when not blocked).
struct ParentalCase {
  const char* name;
  Store store;
  int enabled;
  int policy;      // the record's PolicyType
  int allow_pics;  // the record's AllowPics
  std::vector<SiteRow> sites;
  std::string request;
  bool blocked;
  const char* content_type;  // of the block page
};

// Builds a GET for url, adding a Referer line only when referer is non-empty.
std::string Image(const std::string& url, const std::string& referer) {
  return localtest::Get(url, referer.empty() ? "" : "Referer: " + referer + "\r\n");
}

// Static, so the parent and the re-spawned child see the same rows in the same order; the child
// finds its row by index.
const std::vector<ParentalCase>& Cases() {
  static const std::vector<ParentalCase> cases = {
      {"no store fails closed", Store::kNone, 0, 0, 1, {}, localtest::Get("http://news.test/"), true, "text/html"},
      {"tampered store blocks a page", Store::kTampered, 0, 1, 1, {}, localtest::Get("http://news.test/a.html"), true,
       "text/html"},
      {"tampered store blocks an image", Store::kTampered, 0, 1, 1, {}, localtest::Get("http://news.test/a.gif"),
       true, "image/gif"},
      {"tampered store spares the exempt domain", Store::kTampered, 1, 1, 1, {},
       localtest::Get("http://portal.exempt.test/a.html"), false, ""},
      {"control off blocks nothing", Store::kIntact, 0, 0, 1, {}, localtest::Get("http://news.test/"), false, ""},
      {"allowed list: listed site", Store::kIntact, 1, 0, 1, {{"kids.org", 1, 0}},
       localtest::Get("http://www.kids.org/games.html"), false, ""},
      {"allowed list: other site", Store::kIntact, 1, 0, 1, {{"kids.org", 1, 0}},
       localtest::Get("http://news.test/a.html"), true, "text/html"},
      {"blocked list: listed site", Store::kIntact, 1, 1, 1, {{"bad.test", 1, 1}},
       localtest::Get("http://x.bad.test/a.html"), true, "text/html"},
      {"blocked list: other site", Store::kIntact, 1, 1, 1, {{"bad.test", 1, 1}},
       localtest::Get("http://news.test/a.html"), false, ""},
      {"foreign picture, no pics, allowed list, unlisted host", Store::kIntact, 1, 0, 0, {{"kids.org", 1, 0}},
       Image("http://cdn.other.test/p.gif", "http://www.kids.org/"), true, "image/gif"},
      {"foreign picture, no pics, allowed list, listed host", Store::kIntact, 1, 0, 0, {{"kids.org", 1, 0}},
       Image("http://img.kids.org/p.gif", "http://www.other.test/"), false, ""},
      {"foreign picture, no pics, blocked list", Store::kIntact, 1, 1, 0, {{"bad.test", 1, 1}},
       Image("http://cdn.other.test/p.gif", "http://www.kids.org/"), true, "image/gif"},
      {"foreign picture, pics allowed, allowed list", Store::kIntact, 1, 0, 1, {{"kids.org", 1, 0}},
       Image("http://cdn.other.test/p.gif", "http://www.kids.org/"), false, ""},
      {"foreign picture, pics allowed, blocked list, unlisted", Store::kIntact, 1, 1, 1, {{"bad.test", 1, 1}},
       Image("http://cdn.other.test/p.gif", "http://www.kids.org/"), false, ""},
      {"foreign picture, pics allowed, blocked list, listed", Store::kIntact, 1, 1, 1, {{"bad.test", 1, 1}},
       Image("http://cdn.bad.test/p.gif", "http://www.kids.org/"), true, "image/gif"},
      {"own-domain picture, pics allowed, allowed list", Store::kIntact, 1, 0, 1, {{"kids.org", 1, 0}},
       Image("http://static.news.test/p.gif", "http://www.news.test/"), false, ""},
      {"own-domain picture, no pics, allowed list, unlisted", Store::kIntact, 1, 0, 0, {{"kids.org", 1, 0}},
       Image("http://static.news.test/p.gif", "http://www.news.test/"), true, "image/gif"},
      {"page with a foreign Referer follows the list", Store::kIntact, 1, 1, 0, {{"bad.test", 1, 1}},
       Image("http://news.test/a.html", "http://www.kids.org/"), false, ""},
  };
  return cases;
}

// Child: saves the store of one row as the user interface does.
void WriteRowStore() {
  // KVTEST_ROW holds the index the parent passed; at() throws on an index outside the table
  // instead of reading past it.
  const ParentalCase& c = Cases().at(static_cast<size_t>(std::atoi(std::getenv("KVTEST_ROW"))));
  kv::CUiRegistry product(0);
  // The exit code reports the outcome to the parent: 3 when the product key cannot be opened, 1
  // when Save fails, and 0 on success. The parent asserts 0.
  if (!product.Open(std::string("SOFTWARE\\") + kv::ProductId(), true)) std::exit(3);
  kv::PControlData d;
  d.Enabled = c.enabled;
  d.SFEnabled = 1;
  d.AllUsers.PolicyType = c.policy;
  d.AllUsers.AllowPics = c.allow_pics;
  for (const SiteRow& s : c.sites) {
    kv::PControlSite site;
    site.Host = s.host;
    site.Domain = s.domain;
    site.PolicyType = s.list;
    d.AllUsers.Sites.push_back(site);
  }
  d.Dirty = 1;
  d.AllUsers.Dirty = 1;
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  std::exit(store.Save(d) ? 0 : 1);
}

// Every kTampered row saves AllowPics as 1. This writes 0 straight into the saved AllUsers key,
// bypassing the store's writer, so the stored data no longer matches what Save wrote.
void Tamper() {
  kv::CCryptUiRegistry key(0);
  ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId() + "\\PCS2\\Users\\AllUsers", false));
  key.SetDword("AllowPics", 0);
}

}  // namespace

TEST(ParentalCheck, DecisionTableAgainstTheStoredPolicy) {
  // In the child this call writes the row's store and exits; WriteRowStore never returns normally,
  // so the loop runs only in the parent.
  if (kvtest::IsChild()) WriteRowStore();
  for (size_t i = 0; i < Cases().size(); ++i) {
    const ParentalCase& c = Cases()[i];
    SCOPED_TRACE(c.name);
    // One KvRootScope per row, held while the child writes the store and while the filter reads
    // it.
    kvtest::KvRootScope root;
    if (c.store != Store::kNone) {
      // The store is written by a separate process that runs only this test, as the user interface
      // would write it.
      int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROW", std::to_string(i)}});
      ASSERT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
    }
    if (c.store == Store::kTampered) Tamper();
    SettingsRecord record{};
    (void)CheckChangedParameters(&record, kv::ProductId());

    auto cache = CacheStore::Open(root.path() / "cache.db");
    ASSERT_TRUE(cache);
    localtest::Env env;
    // Makes exempt.test the exempt domain; the tampered row for portal.exempt.test expects no
    // block.
    env.config.AuthExempt = "exempt.test";
    FilterGenerator g(env.Make(), cache->get());
    auto t = localtest::WithRequest(c.request);
    ASSERT_TRUE(t->ReqHeader());
    // CheckParental gives the decision on its own; Process must then produce a generated answer
    // exactly when that decision is true.
    EXPECT_EQ(g.CheckParental(*t), c.blocked);
    g.Process(*t, nullptr, nullptr);
    const localtest::Answer a = localtest::AnswerOf(*t);
    EXPECT_EQ(a.present, c.blocked);
    if (c.blocked) {
      EXPECT_EQ(a.status, 403);  // blocked, not a page that looks like the site
      EXPECT_NE(a.header.find(std::string("Content-Type: ") + c.content_type + "\r\n"), std::string::npos)
          << a.header;
      // A blocked request must end here, with no further pass, no pending header, and request
      // stage 2 finished.
      EXPECT_FALSE(t->req()->first_pass);
      EXPECT_FALSE(t->req()->header_pending);
      DesignSlice** out = t->StageSlot(kDirectionRequest, 2);
      ASSERT_TRUE(out && *out);
      EXPECT_TRUE((*out)->IsFinished());
    }
  }
}

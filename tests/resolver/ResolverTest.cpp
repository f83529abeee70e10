// The host-name resolver: dotted names at once, answers from worker threads, the
// cache's ages and bound, and the hand-over when every worker is busy.
#include "dns/Resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Calls that got past the gate in StubLookup. Tests compare it with how many names should have
// reached a worker, for example 1 after a repeat that the cache answered.
std::atomic<int> g_lookups{0};
// Counted before the gate, so a test can see that a worker is blocked inside StubLookup while
// g_lookups is still 0.
std::atomic<int> g_entered{0};
// While false, every StubLookup call sleeps in 1 ms steps; TearDown opens it again so no worker is
// left spinning after a test.
std::atomic<bool> g_gate_open{true};
// When true, StubLookup fails with error 11001 and all addresses zero.
std::atomic<bool> g_fail{false};

// Answers every name with 192.0.2.<length of the name>, or fails when told to; waits
// while the gate is shut.
bool StubLookup(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error) {
  g_entered.fetch_add(1);
  while (!g_gate_open.load()) std::this_thread::sleep_for(1ms);
  g_lookups.fetch_add(1);
  // Clearing every slot first means a success fills only addresses[0] and a failure returns all
  // zeros.
  for (int i = 0; i < kMaxLookupAddresses; ++i) addresses[i] = 0;
  if (g_fail.load()) {
    error = 11001;
    return false;
  }
  // Example: "host-abc" has 8 characters, giving 0xC0000208; the mask keeps the length to the last
  // byte, so a 300-character name gives 44.
  addresses[0] = htonl(0xC0000200u | (static_cast<uint32_t>(std::string(name).size()) & 0xFF));
  error = 0;
  return true;
}

std::atomic<int> g_lookups6{0};

// Names by what they have: "v4..." and "both..." an IPv4 address, "v6..." and
// "both..." the IPv6 address ::1, "again..." an IPv4 lookup that timed out (and ::1),
// "bad..." a name the system refuses, others none.
bool SplitLookup(const char* name, uint32_t addresses[kMaxLookupAddresses], int& error) {
  const std::string n(name);
  std::fill(addresses, addresses + kMaxLookupAddresses, 0u);
  if (n.starts_with("v4") || n.starts_with("both")) {
    addresses[0] = htonl(0xC0000201u);
    error = 0;
    return true;
  }
  // "again" names give 11002, "bad" names 10022 and every other name 11004; the IPv6 test expects
  // these codes either passed through or replaced by an IPv6 success.
  error = n.starts_with("again") ? 11002 : n.starts_with("bad") ? 10022 : 11004;
  return false;
}

bool SplitLookup6(const char* name, kv::net::Address6 addresses[kMaxLookupAddresses], int& error) {
  // Counted so the IPv6 test can see whether the resolver asked for IPv6 at all for a name.
  g_lookups6.fetch_add(1);
  const std::string n(name);
  std::fill(addresses, addresses + kMaxLookupAddresses, kv::net::Address6{});
  if (n.starts_with("v6") || n.starts_with("both") || n.starts_with("again")) {
    // Only the last byte is set, which gives ::1.
    addresses[0][15] = 1;
    error = 0;
    return true;
  }
  error = 11004;
  return false;
}

// Holds the IPv4 resolve out-parameters; final stays false if the 10 s ran out while the lookup
// was still pending, and error stays -1 until resolve sets it.
struct Answer {
  bool final = false;
  std::array<uint32_t, kMaxLookupAddresses> addresses{};
  int error = -1;
};

// Asks until the answer is final (or 10 s of real time passed).
Answer ResolveFinal(Resolver& r, const std::string& host) {
  Answer a;
  auto end = std::chrono::steady_clock::now() + 10s;
  // The assignment inside the condition keeps the last resolve result in a.final, so a timed-out
  // wait returns with final false.
  while (!(a.final = r.resolve(host, a.addresses, a.error)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  return a;
}

class ResolverTest : public ::testing::Test {
 protected:
  // The stub globals outlive each test, so every test starts from zero counts, an open gate and
  // succeeding lookups.
  void SetUp() override {
    g_lookups = 0;
    g_entered = 0;
    g_gate_open = true;
    g_fail = false;
  }
  void TearDown() override { g_gate_open = true; }
};

}  // namespace

// Only well-formed four-part dotted text is answered within the call and is never cached; each
// near-miss (a part over 255, three or five parts, a letter) is treated as a name and adds one
// cache entry.
TEST_F(ResolverTest, DottedAddressesAnswerAtOnceWithoutAWorker) {
  struct Case {
    const char* text;
    bool dotted;
  } const cases[] = {
      {"10.1.2.3", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},   {"1.2.3.4.5", false}, {"1.2.3.x", false},
  };
  Resolver r(2, &StubLookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint32_t, kMaxLookupAddresses> a{};
    int error = -1;
    // Read per case because the near-misses before it have already added entries.
    size_t before = r.CacheSize();
    bool final = r.resolve(c.text, a, error);
    EXPECT_EQ(final, c.dotted);
    if (c.dotted) {
      in_addr expect{};
      // inet_pton gives the network-order value that a[0] must equal.
      ASSERT_EQ(inet_pton(AF_INET, c.text, &expect), 1);
      EXPECT_EQ(a[0], expect.s_addr);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(r.CacheSize(), before);
    } else {
      EXPECT_EQ(r.CacheSize(), before + 1);
    }
  }
}

// The IPv6 lookup runs only after IPv4 found nothing (11004) or gave 11002, never after 10022 or
// an IPv4 success; IPv6 literals with or without brackets are answered at once, and "[::1" with no
// closing bracket is looked up as a name.
TEST_F(ResolverTest, IpvSixAddressesOnlyForNamesWithoutAnIpvFourOne) {
  kv::net::Address6 loopback6{};
  loopback6[15] = 1;
  const kv::net::Address6 none{};
  struct Case {
    const char* host;
    bool at_once;  // answered without a worker
    uint32_t v4;
    kv::net::Address6 v6;
    int error;
    int lookups6;
  } const cases[] = {
      {"both.test", false, htonl(0xC0000201u), none, 0, 0},
      {"v4.test", false, htonl(0xC0000201u), none, 0, 0},
      {"v6.test", false, 0, loopback6, 0, 1},
      {"nowhere.test", false, 0, none, 11004, 1},
      // An IPv4 lookup that found no name server: the hosts file may hold IPv6.
      {"again.test", false, 0, loopback6, 0, 1},
      {"bad.test", false, 0, none, 10022, 0},
      {"[::1]", true, 0, loopback6, 0, 0},
      {"::1", true, 0, loopback6, 0, 0},
      {"[fd00::5]", true, 0, *kv::net::ParseAddress6("fd00::5"), 0, 0},
      {"[::1", false, 0, none, 11004, 1},
  };
  Resolver r(2, &SplitLookup, &SplitLookup6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Reset per case so lookups6 counts only this host's IPv6 lookups.
    g_lookups6 = 0;
    std::array<uint32_t, kMaxLookupAddresses> a{};
    std::array<kv::net::Address6, kMaxLookupAddresses> a6{};
    int error = -1;
    const size_t before = r.CacheSize();
    bool final = r.resolve(c.host, a, a6, error);
    EXPECT_EQ(final, c.at_once);
    // Literals add no entry; every other host adds one on its first call.
    EXPECT_EQ(r.CacheSize(), before + (c.at_once ? 0 : 1));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!final && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
      final = r.resolve(c.host, a, a6, error);
    }
    ASSERT_TRUE(final);
    EXPECT_EQ(a[0], c.v4);
    EXPECT_EQ(a6[0], c.v6);
    // The stub returns one IPv6 address, so the second slot must stay zero.
    EXPECT_EQ(a6[1], none);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(g_lookups6.load(), c.lookups6);
    // The IPv4-only call gives the same IPv4 answer from the cache.
    std::array<uint32_t, kMaxLookupAddresses> again{};
    // The same cache entry answers the IPv4-only overload; for "v6.test" that means a zero IPv4
    // address with a final answer.
    ASSERT_TRUE(r.resolve(c.host, again, error));
    EXPECT_EQ(again[0], c.v4);
  }
  // A stand-in IPv4 lookup without an IPv6 one never asks the system for IPv6.
  Resolver plain(1, &SplitLookup);
  // SplitLookup fails "v6.test" with 11004, and with no IPv6 function given that failure is the
  // final answer.
  Answer only4 = ResolveFinal(plain, "v6.test");
  ASSERT_TRUE(only4.final);
  EXPECT_EQ(only4.error, 11004);
}

TEST_F(ResolverTest, FirstQuestionIsPendingThenAnsweredFromTheWorker) {
  Resolver r(6, &StubLookup);
  std::array<uint32_t, kMaxLookupAddresses> a{};
  int error = -1;
  // The first question only hands the name to a worker and returns false.
  EXPECT_FALSE(r.resolve("host-abc", a, error));
  Answer got = ResolveFinal(r, "host-abc");
  ASSERT_TRUE(got.final);
  EXPECT_EQ(got.error, 0);
  // "host-abc" is 8 characters, so the stub answers 192.0.2.8.
  EXPECT_EQ(got.addresses[0], htonl(0xC0000208u));
  EXPECT_EQ(got.addresses[1], 0u);
  // From the cache now, without another lookup.
  EXPECT_TRUE(r.resolve("host-abc", a, error));
  // One lookup in all shows that the last call was answered from the cache.
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(ResolverTest, HostNamesAreOneEntryWhateverTheirCase) {
  Resolver r(2, &StubLookup);
  ASSERT_TRUE(ResolveFinal(r, "Example.TEST").final);
  Answer lower = ResolveFinal(r, "example.test");
  ASSERT_TRUE(lower.final);
  // One entry and one lookup show that cache keys ignore case.
  EXPECT_EQ(r.CacheSize(), 1u);
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(ResolverTest, RealLookupOfLocalhostGivesLoopback) {
  // No stub is given, so this uses the machine's own lookup, and the result depends on how the
  // host maps localhost.
  Resolver r(2);
  Answer a = ResolveFinal(r, "localhost");
  ASSERT_TRUE(a.final);
  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(a.addresses[0], htonl(INADDR_LOOPBACK));
}

TEST_F(ResolverTest, WithEveryWorkerBusyANewHostWaitsForTheFirstFreeOne) {
  Resolver r(2, &StubLookup);
  g_gate_open = false;
  std::array<uint32_t, kMaxLookupAddresses> a{};
  int error = -1;
  // With the gate shut, "one.test" and "two.test" each hold one of the two workers, leaving
  // "three.test" pending.
  EXPECT_FALSE(r.resolve("one.test", a, error));
  EXPECT_FALSE(r.resolve("two.test", a, error));
  EXPECT_FALSE(r.resolve("three.test", a, error));
  EXPECT_FALSE(r.resolve("three.test", a, error));  // still no free worker
  g_gate_open = true;
  for (const char* h : {"three.test", "one.test", "two.test"}) {
    SCOPED_TRACE(h);
    Answer got = ResolveFinal(r, h);
    ASSERT_TRUE(got.final);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.addresses[0], htonl(0xC0000200u | static_cast<uint32_t>(std::string(h).size())));
  }
  // Three lookups show that asking "three.test" twice did not queue a second lookup for it.
  EXPECT_EQ(g_lookups.load(), 3);
}

TEST_F(ResolverTest, AnswersAgeOutAfterTenMinutesAndFailuresAfterTwoSeconds) {
  struct Case {
    const char* name;
    bool fail;
    uint64_t age_ms;
    bool asked_again;
  } const cases[] = {
      {"answer 9 min old is used", false, 9 * 60000, false},
      {"answer 11 min old is asked again", false, 11 * 60000, true},
      {"failure 1 s old is returned", true, 1000, false},
      {"failure 3 s old is asked again", true, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh manual clock, installed for the scope, and a fresh Resolver, so the
    // entry is exactly age_ms old when asked again.
    kv::ManualClock clock(1000000);
    kv::ScopedClock scoped(clock);
    g_lookups = 0;
    g_fail = c.fail;
    Resolver r(2, &StubLookup);
    Answer first = ResolveFinal(r, "aging.test");
    ASSERT_TRUE(first.final);
    EXPECT_EQ(first.error != 0, c.fail);
    clock.Advance(c.age_ms);
    std::array<uint32_t, kMaxLookupAddresses> a{};
    int error = -1;
    bool final = r.resolve("aging.test", a, error);
    // A stale entry is not returned; the name goes back to a worker and the call reports it as
    // pending.
    EXPECT_EQ(final, !c.asked_again);
    if (final) {
      EXPECT_EQ(error != 0, c.fail);
    }
    if (c.asked_again) {
      ASSERT_TRUE(ResolveFinal(r, "aging.test").final);
      EXPECT_EQ(g_lookups.load(), 2);
    } else {
      EXPECT_EQ(g_lookups.load(), 1);
    }
  }
}

TEST_F(ResolverTest, TheCacheStaysWithinItsBound) {
  Resolver r(4, &StubLookup);
  // Going 100 names past the bound forces entries to be dropped.
  const size_t n = Resolver::kMaxCacheEntries + 100;
  for (size_t i = 0; i < n; ++i) {
    std::array<uint32_t, kMaxLookupAddresses> a{};
    int error = -1;
    (void)r.resolve("h" + std::to_string(i) + ".test", a, error);
    ASSERT_LE(r.CacheSize(), Resolver::kMaxCacheEntries);
  }
  // The newest names are still answered.
  EXPECT_TRUE(ResolveFinal(r, "h" + std::to_string(n - 1) + ".test").final);
}

TEST_F(ResolverTest, EmptyAndOverlongNamesFailAtOnce) {
  Resolver r(1, &StubLookup);
  std::array<uint32_t, kMaxLookupAddresses> a{};
  int error = 0;
  // An empty name gets a final failure without any worker.
  EXPECT_TRUE(r.resolve("", a, error));
  EXPECT_NE(error, 0);
  error = 0;
  // One character over kMaxHostChars fails the same way.
  EXPECT_TRUE(r.resolve(std::string(Resolver::kMaxHostChars + 1, 'a'), a, error));
  EXPECT_NE(error, 0);
  // Zero lookups show that neither name reached the stub.
  EXPECT_EQ(g_lookups.load(), 0);
}

TEST_F(ResolverTest, DestroyingTheResolverDoesNotWaitForALookupInProgress) {
  auto r = std::make_unique<Resolver>(2, &StubLookup);
  g_gate_open = false;
  std::array<uint32_t, kMaxLookupAddresses> a{};
  int error = -1;
  EXPECT_FALSE(r->resolve("stuck.test", a, error));
  // The worker is inside the lookup (however long a loaded machine takes to start it).
  ASSERT_TRUE(kvtest::WaitUntil([] { return g_entered.load() == 1; }, 30s));
  auto start = std::chrono::steady_clock::now();
  // The reset must return within 5 s even though a worker is still stuck behind the closed gate.
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  g_gate_open = true;  // the left worker ends by itself
  auto end = std::chrono::steady_clock::now() + 5s;
  while (g_lookups.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // The stub touches only globals, so the worker can finish and count its lookup after the
  // Resolver is gone.
  EXPECT_EQ(g_lookups.load(), 1);
}

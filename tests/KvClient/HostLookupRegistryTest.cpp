/*
 * Checks that HostLookupRegistry holds back a request while a lookup for the same host is flagged
 * as running, and lets it through once that flag is cleared. A ManualClock installed through
 * ScopedClock fixes the times that the registry stamps on its records. Host matching ignores case,
 * other hosts pass, and a request carrying the accelerator's own User-Agent is never held back.
 */
#include "Engine/HostLookupRegistry.h"

#include <gtest/gtest.h>

#include "http/FindHeader.h"
#include "platform/Clock.h"

namespace {

// Builds a proxy-style GET with an absolute URL, a Host and a User-Agent field, and parses it with
// FindHeader as direction 1. It returns null when no header is found.
std::unique_ptr<HttpHeaderReq> Request(const std::string& host, const std::string& agent) {
  ByteBuffer b;
  b.Append("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + agent + "\r\n\r\n");
  std::unique_ptr<HttpHeader> h;
  if (!FindHeader(1, b, h)) return nullptr;
  return std::unique_ptr<HttpHeaderReq>(dynamic_cast<HttpHeaderReq*>(h.release()));
}

}  // namespace

TEST(HostLookupRegistry, SuspendsRequestsForAHostWhoseLookupRuns) {
  kv::ManualClock clock(1000);
  kv::ScopedClock use(clock);
  HostLookupRegistry registry;
  // The registry only reads this shared flag, so clearing it later marks the lookup thread as
  // ended.
  auto running = std::make_shared<std::atomic<bool>>(true);
  registry.Add("www.example.com", running);
  struct Case {
    const char* name;
    const char* host;
    const char* agent;
    bool suspend;
  } const cases[] = {
      {"same host", "www.example.com", "Mozilla/4.0", true},
      {"same host, other case", "WWW.Example.COM", "Mozilla/4.0", true},
      {"other host", "other.example.com", "Mozilla/4.0", false},
      {"the accelerator's own agent", "www.example.com", "Mozilla compatible accelerator 1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request(c.host, c.agent);
    ASSERT_TRUE(req);
    EXPECT_EQ(registry.ShouldSuspend(*req), c.suspend);
  }
  // While the lookup runs, the record stays open with an end time of 0.
  EXPECT_EQ(registry.records().front().end, 0);
  // The lookup thread ended: the next sweep closes the record and nothing waits.
  *running = false;
  clock.Advance(250);
  auto req = Request("www.example.com", "Mozilla/4.0");
  EXPECT_FALSE(registry.ShouldSuspend(*req));
  // The sweep stamps the close with the clock's time: 1000 at the start plus 250 advanced gives
  // 1250.
  EXPECT_EQ(registry.records().front().end, 1250);
  EXPECT_FALSE(registry.records().front().thread);
  // A closed record never suspends again, even on a repeated call.
  EXPECT_FALSE(registry.ShouldSuspend(*req));
}

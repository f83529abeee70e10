#include "common/SiteHost.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SiteHost, NormalizesAddressesToHosts) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"http://www.Kids.ORG/path?q=1", "kids.org"},
      {"https://user:pw@www.kids.org:8080/x", "kids.org"},
      {"WWW.Kids.org", "kids.org"},
      {"kids.org", "kids.org"},
      {"wwwkids.org", "wwwkids.org"},
      {"http://wwwkids.org/", "wwwkids.org"},
      {"http://www.www.kids.org/", "www.kids.org"},
      {"ftp://files.example/", "files.example"},
      {"http://kids%2Eorg/", "kids.org"},
      {"http://[::1]:80/", "[::1]"},
      {"http://a.example#frag", "a.example"},
      {"http://a.example?x", "a.example"},
      {"", ""},
      {"http://", ""},
      {"not a url/with path", "not a url/with path"},
      // One trailing dot names the same host, also %-encoded.
      {"http://evil.example./", "evil.example"},
      {"http://evil.example%2e/x", "evil.example"},
      {"http://evil.example%2E:80/", "evil.example"},
      {"evil.example.", "evil.example"},
      {"http://www.evil.example./", "evil.example"},
      {"http://evil.example../", "evil.example."},
      {"http://./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(NormalizeSiteHost(c.address), c.host);
  }
}

TEST(SiteHost, OverlongHostMatchesNothing) {
  // A host of exactly kMaxSiteHostChars survives; one character more gives the empty host, which
  // no domain holds.
  std::string host(kMaxSiteHostChars, 'a');
  EXPECT_EQ(NormalizeSiteHost("http://" + host + "/"), host);
  EXPECT_EQ(NormalizeSiteHost("http://" + host + "b/"), "");
  // The rest of a long address does not count.
  EXPECT_EQ(NormalizeSiteHost("http://kids.org/" + std::string(100000, 'p')), "kids.org");
}

TEST(SiteHost, DomainsHoldTheirHostsOnLabelBoundaries) {
  struct Case {
    const char* host;
    const char* domain;
    bool in;
  };
  // An empty host or domain never matches. A leading dot on the host still falls inside the
  // domain, while ids.org, a tail of the domain's text, does not.
  const Case cases[] = {
      {"kids.org", "kids.org", true},
      {"a.kids.org", "kids.org", true},
      {"a.b.kids.org", "kids.org", true},
      {"nokids.org", "kids.org", false},
      {"kids.org.evil.example", "kids.org", false},
      {"kids.organic", "kids.org", false},
      {"ids.org", "kids.org", false},
      {"kids.org", "", false},
      {"", "kids.org", false},
      {".kids.org", "kids.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.domain);
    EXPECT_EQ(IsHostInDomain(c.host, c.domain), c.in);
  }
  // A blocked entry holds its host however the address spells the root label.
  for (const char* address : {"http://evil.example./", "http://EVIL.example%2e/", "http://a.evil.example./"}) {
    SCOPED_TRACE(address);
    // Both sides pass through NormalizeSiteHost, so the entry's root dot is dropped just like the
    // address's.
    EXPECT_TRUE(IsHostInDomain(NormalizeSiteHost(address), NormalizeSiteHost("evil.example.")));
    EXPECT_TRUE(IsHostInDomain(NormalizeSiteHost(address), NormalizeSiteHost("evil.example")));
  }
}

}  // namespace
}  // namespace kv

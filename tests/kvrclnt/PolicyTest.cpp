// The parental-control queries of the library, answered from stores written by the
// user interface's writer.
#include <gtest/gtest.h>

#include "kvrclnt/include/kvrclnt.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using kvtest::Site;

// Reruns the settings check on a throwaway record so the library rereads the store just written;
// the tests query the library only after this, and the change flag it returns is not needed.
void Reload() {
  SettingsRecord record;
  (void)CheckChangedParameters(&record, ProductId());
}

// Both switches are on, with one all-users policy of the given type over the given sites; every
// other field keeps its default.
PControlData AllUsersPolicy(int policyType, std::vector<PControlSite> sites) {
  PControlData d;
  d.Enabled = 1;
  d.SFEnabled = 1;
  d.AllUsers.PolicyType = policyType;
  d.AllUsers.Sites = std::move(sites);
  return d;
}

TEST(Policy, CheckSiteCases) {
  struct Case {
    const char* name;
    int policyType;
    std::vector<PControlSite> sites;
    const char* address;
    int want;
  };
  // Site takes host, Domain and list type: kids.org also covers its subdomains, school.example
  // covers only its exact host, and blocked.example sits on list 1, so it never answers a query of
  // list 0.
  const std::vector<PControlSite> allowed = {Site("kids.org", 1, 0), Site("school.example", 0, 0),
                                             Site("blocked.example", 1, 1)};
  const Case cases[] = {
      {"exact host", 0, allowed, "http://school.example/", 1},
      {"www dropped", 0, allowed, "http://www.school.example/page", 1},
      {"case ignored", 0, allowed, "HTTP://School.EXAMPLE/", 1},
      {"not a subdomain without Domain", 0, allowed, "http://a.school.example/", 0},
      {"domain itself", 0, allowed, "http://kids.org/", 1},
      {"subdomain with Domain", 0, allowed, "http://a.kids.org/x", 1},
      {"www subdomain", 0, allowed, "http://www.kids.org/", 1},
      {"deeper subdomain", 0, allowed, "http://x.y.kids.org/", 1},
      {"suffix attack", 0, allowed, "http://nokids.org/", 0},
      {"prefix attack", 0, allowed, "http://kids.org.evil.example/", 0},
      {"path is no host", 0, allowed, "http://evil.example/kids.org", 0},
      {"user part is no host", 0, allowed, "http://kids.org@evil.example/", 0},
      {"entry of the other list", 0, allowed, "http://blocked.example/", 0},
      {"bare host", 0, allowed, "school.example", 1},
      {"empty address", 0, allowed, "", 0},
      {"blocked list", 1, allowed, "http://a.blocked.example/", 1},
      {"blocked list, allowed entry", 1, allowed, "http://kids.org/", 0},
      {"no sites", 0, {}, "http://kids.org/", 0},
      // The root label does not make another host.
      {"blocked, trailing dot", 1, allowed, "http://blocked.example./", 1},
      {"blocked subdomain, trailing dot", 1, allowed, "http://a.blocked.example./x", 1},
      {"blocked, %2e dot", 1, allowed, "http://blocked.example%2e/", 1},
      {"blocked, %2E dot and port", 1, allowed, "http://blocked.example%2E:80/", 1},
      {"blocked entry with a dot", 1, {Site("blocked.example.", 1, 1)}, "http://blocked.example/", 1},
      {"allowed, trailing dot", 0, allowed, "http://school.example./", 1},
      {"two dots are another host", 1, allowed, "http://blocked.example../", 0},
  };
  // A fresh root for each case keeps one case's store out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    kvtest::WriteStore(AllUsersPolicy(c.policyType, c.sites));
    Reload();
    EXPECT_EQ(GetPolicyType(), c.policyType);
    // Passing the stored type makes CheckSite search the list that the store selects.
    EXPECT_EQ(CheckSite(c.address, GetPolicyType()), c.want);
  }
}

TEST(Policy, PerUserRecords) {
  const std::string me = CurrentAccountName();
  struct Case {
    const char* name;
    bool haveRecord;
    int enforce;
    int enabled;
    bool inForce;
    int checkSite;
    int policyType;
  };
  // The policy is in force only when this account has a record that is enforced and switched on,
  // yet the record's sites still match when it is not in force. Without a record the policy type
  // reads 1 and kids.org matches nothing.
  const Case cases[] = {
      {"enforced record", true, 1, 1, true, 1, 0},
      {"record not enforced", true, 0, 1, false, 1, 0},
      {"switched off", true, 1, 0, false, 1, 0},
      {"no record", false, 1, 1, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    PControlData d;
    d.Type = 1;
    d.Enabled = c.enabled;
    d.SFEnabled = 1;
    if (c.haveRecord) {
      PControlUser u = NewPControlUser(me);
      u.Enforce = c.enforce;
      u.DenyBrowsing = 1;
      u.AllowPics = 0;
      u.Sites = {Site("kids.org", 0, 0)};
      d.Users.push_back(u);
    }
    // This record belongs to another account name and its site must never match, which shows that
    // only the current account's record is read.
    PControlUser other = NewPControlUser(me + "x");
    other.Enforce = 1;
    other.Sites = {Site("other.example", 0, 0)};
    d.Users.push_back(other);
    kvtest::WriteStore(d);
    Reload();
    // DenyBrowsing and AllowPics of the record take effect only while the record is in force.
    EXPECT_EQ(IsParentalControlEnabled(), c.inForce);
    EXPECT_EQ(CanBrowse(), !c.inForce);
    EXPECT_EQ(CanLoadPicsFromOtherDomains(), !c.inForce);
    EXPECT_EQ(GetPolicyType(), c.policyType);
    EXPECT_EQ(CheckSite("http://kids.org/", 0), c.checkSite);
    EXPECT_EQ(CheckSite("http://other.example/", 0), 0);
  }
}

// Enforce is 0 here and control is still in force, so all-users mode needs no switch in the
// record; AllowPics keeps its default and pictures stay allowed.
TEST(Policy, AllUsersModeAppliesToEveryone) {
  kvtest::KvRootScope root;
  PControlData d = AllUsersPolicy(0, {});
  d.AllUsers.Enforce = 0;  // the mode itself enforces
  d.AllUsers.DenyBrowsing = 1;
  kvtest::WriteStore(d);
  Reload();
  EXPECT_TRUE(IsParentalControlEnabled());
  EXPECT_FALSE(CanBrowse());
  EXPECT_TRUE(CanLoadPicsFromOtherDomains());
}

// Without a store, parental control is off, browsing and pictures are allowed, and no site
// matches.
TEST(Policy, MissingStoreIsOffAndNotIntact) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  Reload();
  EXPECT_FALSE(IsParentalControlEnabled());
  EXPECT_TRUE(CanBrowse());
  EXPECT_TRUE(CanLoadPicsFromOtherDomains());
  EXPECT_EQ(CheckSite("http://kids.org/", GetPolicyType()), 0);
  EXPECT_FALSE(PControlSettingsOK(false));
  EXPECT_FALSE(PControlSettingsOK(true));
  // With true, PControlSettingsOK checks the store again; with false, it returns the answer kept
  // from the last check. So after an empty store is written, false still gives the missing store's
  // answer while true finds the store intact.
  kvtest::WriteStore(PControlData{});
  EXPECT_FALSE(PControlSettingsOK(false));  // the kept answer
  EXPECT_TRUE(PControlSettingsOK(true));
}

// BelongsToDomain reduces both sides to hosts, so a full address works as the domain; a narrower
// domain does not cover its parent host, and an empty side never matches.
TEST(Policy, BelongsToDomainCases) {
  struct Case {
    const char* domain;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"kids.org", "http://www.kids.org/a.gif", true},
      {"kids.org", "http://a.kids.org/", true},
      {"http://www.kids.org/page.html", "http://img.kids.org/a.gif", true},
      {"KIDS.ORG", "http://kids.org/", true},
      {"kids.org", "http://nokids.org/", false},
      {"kids.org", "http://kids.org.evil.example/", false},
      {"a.kids.org", "http://kids.org/", false},
      {"", "http://kids.org/", false},
      {"kids.org", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " / " + c.address);
    EXPECT_EQ(BelongsToDomain(c.domain, c.address), c.want);
  }
  // A null pointer on either side gives false, and a null address passed to CheckSite gives 0.
  EXPECT_FALSE(BelongsToDomain(nullptr, "http://kids.org/"));
  EXPECT_FALSE(BelongsToDomain("kids.org", nullptr));
  EXPECT_EQ(CheckSite(nullptr, 0), 0);
}

}  // namespace
}  // namespace kv

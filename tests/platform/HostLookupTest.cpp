/*
 * Checks LookupHost, which resolves a host name to a list of 32-bit addresses. Literal dotted
 * addresses and "localhost" must yield their address exactly once, and a literal must yield
 * nothing else. An empty name must behave exactly like the machine's own name from LocalHostName.
 * A name one byte too long, or one with an embedded NUL, must fail with WSAEINVAL in the Winsock
 * error category.
 */
#include "platform/HostLookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/NetSocket.h"
#include "platform/WinsockErrors.h"

namespace kv::net {
namespace {

TEST(HostLookup, NamesThatNeverLeaveTheMachine) {
  struct Case {
    const char* name;
    std::string host;
    uint32_t must_hold;
  };
  const Case cases[] = {
      {"dotted", "127.0.0.1", kLoopbackAddress},
      {"other dotted", "10.20.30.40", 0x0A141E28u},
      {"localhost", "localhost", kLoopbackAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookupHost(c.host);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(std::find(r->begin(), r->end(), c.must_hold), r->end());
    EXPECT_EQ(std::count(r->begin(), r->end(), c.must_hold), 1);  // each address once
  }
  // The case loop checks only presence and uniqueness. Only the literal is also held to a single
  // entry in total.
  auto dotted = LookupHost("127.0.0.1");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->size(), 1u);
}

TEST(HostLookup, EmptyNameIsThisMachine) {
  auto own = LocalHostName();
  ASSERT_TRUE(own.ok());
  ASSERT_FALSE(own->empty());
  auto by_name = LookupHost(*own);
  auto empty = LookupHost("");
  // Both lookups must agree on success or failure, so the test holds where the own name does not
  // resolve too. The addresses or the error codes are then compared.
  ASSERT_EQ(empty.ok(), by_name.ok());
  if (empty.ok()) {
    EXPECT_EQ(*empty, *by_name);
  } else {
    EXPECT_EQ(empty.error(), by_name.error());
  }
}

TEST(HostLookup, BadNamesNeverReachTheResolver) {
  struct Case {
    const char* name;
    std::string host;
  };
  // The NUL case is built with an explicit length of 10, so the embedded NUL stays in the
  // std::string instead of ending it.
  const Case cases[] = {
      {"too long", std::string(kMaxHostNameLength + 1, 'a')},
      {"NUL inside", std::string("local\0host", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LookupHost(c.host);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().value(), WSAEINVAL);
    EXPECT_EQ(r.error().category(), WinsockCategory());
  }
}

}  // namespace
}  // namespace kv::net

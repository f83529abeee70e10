/*
 * Checks how NetworkState reads scripted network state. ParseState turns a state word into a
 * connected flag and a kind number. ParseRas splits a semicolon list of entry|user|state records.
 * With both environment variables unset, it reports no dial-up connections and no forced autodial.
 */
#include "kvrclnt/NetworkState.h"

#include <gtest/gtest.h>

namespace {

using kv::NetworkState;

TEST(NetworkState, ScriptedStates) {
  struct Case {
    const char* text;
    bool connected;
    int kind;
  };
  // Both "lan+modem" and "modem+lan" give kind 2, so the modem wins in either order. Empty or
  // unknown text reads as not connected, kind 0.
  const Case cases[] = {
      {"none", false, 0}, {"", false, 0}, {"lan", true, 1}, {"modem", true, 2},
      {"lan+modem", true, 2}, {"modem+lan", true, 2}, {"bogus", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kv::ConnectionState s = NetworkState::ParseState(c.text);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(s.Kind(), c.kind);
  }
}

TEST(NetworkState, ScriptedRasConnections) {
  // The empty record between ";;" is dropped, which leaves four entries. Only the state
  // "connected" sets the flag. "bare", with no separators, keeps its entry name and is not
  // connected.
  auto list = NetworkState::ParseRas("Home|ann|connected;Work|bob|dialling;;Last|cy|connected;bare");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].entry, "Home");
  EXPECT_EQ(list[0].user, "ann");
  EXPECT_TRUE(list[0].connected);
  EXPECT_FALSE(list[1].connected);
  EXPECT_TRUE(list[2].connected);
  EXPECT_EQ(list[3].entry, "bare");
  EXPECT_FALSE(list[3].connected);
  EXPECT_TRUE(NetworkState::ParseRas("").empty());
}

TEST(NetworkState, DefaultKnowsNoDialUp) {
  unsetenv("KV_RAS_CONNECTIONS");
  unsetenv("KV_AUTODIAL");
  EXPECT_TRUE(NetworkState::RasConnections().empty());
  EXPECT_FALSE(NetworkState::AutodialForceOnline());
}

}  // namespace

#include "_aashared/engine/DumbRoute.h"

#include <gtest/gtest.h>

#include <string>

#include "_aashared/engine/DumbPreamble.h"
#include "platform/NetSocket.h"

TEST(DumbRoute, ChoosesByPortServerAndAcceleration) {
  const std::string server = "10.9.8.7";
  struct Case {
    int port;
    const char* proxy;
    int32_t proxy_port;
    bool accelerate;
    int protocol;
  } const cases[] = {
      {110, "10.9.8.7", 3126, true, 3},  {119, "10.9.8.7", 3126, true, 3}, {143, "10.9.8.7", 3126, true, 3},
      {25, "10.9.8.7", 3126, true, 4},   {80, "10.9.8.7", 3126, true, 1},  {21, "10.9.8.7", 3126, true, 1},
      {995, "10.9.8.7", 3126, true, 1},  {26, "10.9.8.7", 3126, true, 1},  {110, "10.9.8.7", 3126, false, 1},
      {25, "10.9.8.7", 3126, false, 1},  {110, "0.0.0.0", 3126, true, 1},  {25, "0.0.0.0", 3126, true, 1},
      {110, "10.9.8.7", 0, true, 1},     {110, "10.9.8.7", 70000, true, 1}, {110, "", 3126, true, 1},
      {110, "not.an.address", 3126, true, 1}, {110, "255.255.255.255", 3126, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.proxy + ":" + std::to_string(c.proxy_port) +
                 (c.accelerate ? " on" : " off"));
    DumbPreamble p = DumbPreamble::Parse("DestIP: 192.168.1.5\r\nDestPort: " + std::to_string(c.port) +
                                         "\r\nSrcExe: mail\r\n#");
    ASSERT_EQ(p.status, DumbPreamble::Status::kComplete);
    DumbRouteSettings s;
    s.dumb_proxy = c.proxy;
    s.dumb_port = c.proxy_port;
    s.enable_acceleration = c.accelerate;
    DumbRoute r = DumbRoute::Choose(p, s);
    EXPECT_EQ(r.protocol, c.protocol);
    if (c.protocol == DumbRoute::kDirect) {
      EXPECT_EQ(r.address, 0xC0A80105u);
      EXPECT_EQ(r.port, c.port);
    } else {
      EXPECT_EQ(r.address, *kv::net::ParseAddress(c.proxy));
      EXPECT_EQ(r.port, c.proxy_port);
    }
  }
}

TEST(DumbRoute, DefaultsMeanNoServer) {
  DumbRouteSettings s;
  EXPECT_FALSE(DumbRoute::HasServer(s));
  s.dumb_proxy = "127.0.0.1";
  EXPECT_TRUE(DumbRoute::HasServer(s));
}

// From reads the members DumbProxy, DumbPort and settings.EnableAcceleration from any record type;
// Bare has none of them and yields the defaults, so it has no server.
TEST(DumbRoute, SettingsComeFromTheConfigurationRecord) {
  struct Settings {
    bool EnableAcceleration = false;
  };
  struct Record {
    std::string DumbProxy = "10.0.0.9";
    int32_t DumbPort = 4000;
    Settings settings;
  } record;
  DumbRouteSettings s = DumbRouteSettings::From(record);
  EXPECT_EQ(s.dumb_proxy, "10.0.0.9");
  EXPECT_EQ(s.dumb_port, 4000);
  EXPECT_FALSE(s.enable_acceleration);
  struct Bare {
  } bare;
  EXPECT_FALSE(DumbRoute::HasServer(DumbRouteSettings::From(bare)));
}

// Requests as the routing filter leaves them, sent to the accelerator service
// stand-in over loopback, plain and in compressed header frames; the stand-in's
// record shows what reached it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "AccelPeers.h"
#include "Manager/ConfigRecord.h"
#include "RouteTestSupport.h"
#include "adrules/AdRules.h"
#include "filters/FilterControl.h"
#include "http/HeaderCodec.h"
#include "tests/support/KvClientProcess.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBody = "<html><body>page of the origin</body></html>\n";
constexpr const char* kBrowser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n";

struct Case {
  const char* name;
  std::function<void(ConfigRecord&, SettingsRecord&, Transaction&, std::string&)> change;
  bool framed;
  const char* pq_version;
  const char* fpf;
  const char* username;
};

}  // namespace

TEST(AccelWire, ControlHeadersAndFramesReachTheService) {
  routetest::PythonOrigin origin;
  ASSERT_GT(origin.port(), 0) << "Python's http.server did not start";
  std::ofstream(origin.root() + "/page.html") << kBody;
  routetest::AccelServer accel(origin.port(), {"--mode", "plain", "--response-headers", "plain"});
  ASSERT_GT(accel.port(), 0) << "the accelerator stand-in did not start";

  const std::string digest = "00112233445566778899AABBCCDDEEFF";
  const Case cases[] = {
      {"defaults", [](ConfigRecord&, SettingsRecord&, Transaction&, std::string&) {}, false, "2rp2j2m2aG", "null",
       "-unknown-"},
      {"defaults framed", [](ConfigRecord&, SettingsRecord&, Transaction&, std::string&) {}, true, "2rp2j2m2aG",
       "null", "-unknown-"},
      {"parental control",
       [](ConfigRecord&, SettingsRecord& s, Transaction&, std::string&) { s.ParentalControlActive = 1; }, true,
       "2rp2j2m2aG", "1", "-unknown-"},
      {"image loss 3, ads at 90, no animation",
       [](ConfigRecord&, SettingsRecord& s, Transaction&, std::string&) {
         s.ImageLoss = 3;
         s.AdsRemoval = true;
         s.Aggressiveness = 90;
         s.StopAnimation = true;
       },
       true, "2rp6j6m6asc3G", "null", "-unknown-"},
      {"no image loss, ads at 60",
       [](ConfigRecord&, SettingsRecord& s, Transaction&, std::string&) {
         s.ImageLoss = 0;
         s.AdsRemoval = true;
         s.Aggressiveness = 60;
       },
       false, "2rp0ac1G", "null", "-unknown-"},
      {"dial-up connection",
       [](ConfigRecord&, SettingsRecord&, Transaction&, std::string& name) { name = "Home\r\nDial"; }, true,
       "2rp2j2m2aG", "null", "HomeDial"},
      {"suspected ad",
       [](ConfigRecord&, SettingsRecord&, Transaction& t, std::string&) { t.adAction = 2; }, true, "2rp2j2m2ab2G",
       "null", "-unknown-"},
      {"reference page",
       [&digest](ConfigRecord&, SettingsRecord&, Transaction& t, std::string&) {
         t.referencePage = std::make_unique<ReferencePage>();
         t.referencePage->digest = digest;
       },
       true, "2rp2j2m2aG#00112233445566778899AABBCCDDEEFF#", "null", "-unknown-"},
  };
  std::vector<std::string> want_pq, want_fpf, want_user, want_framed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two requests on one connection: a framed second header continues the stream.
    const int requests = c.framed ? 2 : 1;
    int fd = kvtest::ConnectLoopback(accel.port(), 5000ms);
    ASSERT_GE(fd, 0);
    HeaderCodec codec;
    std::string wire;
    for (int i = 0; i < requests; ++i) {
      auto t = routetest::WithRequest(
          routetest::Get("http://site.test/page.html", std::string(kBrowser) + "Accept-Encoding: gzip\r\n"));
      ConfigRecord config;
      config.Proxy0 = "127.0.0.1";
      config.Port = accel.port();
      SettingsRecord settings{};
      std::string connection;
      c.change(config, settings, *t, connection);
      RouteEnvironment env;
      env.config = &config;
      env.settings = &settings;
      env.ad_rules = &AdRules::BuiltIn();
      env.connection_name = [&connection] { return connection; };
      FilterControl f(env);
      f.Control(*t);
      ASSERT_EQ(t->route, kRouteAccelerator);
      const std::string header = t->ReqHeader()->Text();
      if (c.framed) {
        ByteBuffer frame;
        ASSERT_GT(WriteHeaderFrame(header, frame, codec), 8);
        wire += std::string(frame.View());
      } else {
        wire += header;
      }
      want_pq.push_back(c.pq_version);
      want_fpf.push_back(c.fpf);
      want_user.push_back(c.username);
      want_framed.push_back(c.framed ? "true" : "false");
    }
    ASSERT_TRUE(routetest::SendAll(fd, wire));
    std::string answers = routetest::ReadUntilCopies(fd, kBody, requests);
    ::close(fd);
    EXPECT_EQ(answers.find("HTTP/1.1 200"), 0u) << answers.substr(0, 200);
  }
  EXPECT_EQ(accel.Field("pq_version"), want_pq);
  EXPECT_EQ(accel.Field("fpf"), want_fpf);
  EXPECT_EQ(accel.Field("username"), want_user);
  EXPECT_EQ(accel.Field("framed"), want_framed);
  for (const std::string& e : accel.Field("errors")) EXPECT_EQ(e, "[]");
  for (const std::string& e : accel.Field("accept_encoding")) EXPECT_EQ(e, "null");
  for (const std::string& e : accel.Field("url")) EXPECT_EQ(e, "http://site.test/page.html");
}

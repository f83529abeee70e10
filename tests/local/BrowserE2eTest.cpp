// A real browser through the proxy program: headless Chromium, pointed at the proxy,
// gets the block page for a site that parental control forbids and a placeholder
// picture for an advertisement. Screenshots stay in the build tree as evidence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/PControlStore.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/KvClientProcess.h"
#include "tests/support/TestSupport.h"
#include "AccelPeers.h"
#include "LocalOrigin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// A stored configuration: origin route (no accelerator address), ads handled; with an
// accelerator port, every request goes to the accelerator server on 127.0.0.1.
std::string Config(int accel_port = 0) {
  const std::string route = accel_port > 0 ? "HandleProxy=1" : "HandleProxy=2";
  const std::string port = std::to_string(accel_port > 0 ? accel_port : 3128);
  const std::string proxy0 = accel_port > 0 ? "127.0.0.1" : "0.0.0.0";
  return "[legacy]\r\nAuthorization=1\r\n" + route + "\r\nHandleCache=1\r\nHandleAdsOverride=1\r\nPort=" + port +
         "\r\nCfgFresh=72\r\nAdjCoeffModem=75\r\nAdjCoeffDsl=75\r\nTimeSmooth=15\r\nReAdj=0\r\nTurbo=2\r\n"
         "MaxAge1=180\r\nMaxRatio1=10\r\nMaxAge2=360\r\nMaxRatio2=20\r\nReliable=1\r\nDumbPort=3126\r\nHzip=0\r\n"
         "Proxy0=\"" + proxy0 + "\"\r\nProxy1=\"0.0.0.0\"\r\nDumbProxy=\"0.0.0.0\"\r\nDenialUrl=\"\"\r\n"
         "ReminderUrl=\"\"\r\nAuthExempt=\"exempt.test\"\r\nListDanger=\"\"\r\nMu=\"init\"\r\n"
         "[Miscellaneous]\r\nSpDbUrl=\"\"\r\nSpDbVersion=-1\r\n[Interaction]\r\nMenuIcon=\"\"\r\n";
}

// Headless Chromium through the proxy: the page's DOM once the page and its pictures'
// handlers have run (a virtual-time budget lets them finish), and a screenshot.
struct BrowserView {
  int exit_code = -1;
  std::string dom;
};

BrowserView Browse(int proxy_port, const std::string& url, const fs::path& work, const std::string& shot_name) {
  const std::string flags =
      "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --disable-extensions --disable-dev-shm-usage "
      "--window-size=640,480 --virtual-time-budget=10000 --proxy-server=127.0.0.1:" +
      std::to_string(proxy_port) + " --proxy-bypass-list='<-loopback>'";
  const fs::path artefacts = fs::path(KV_BINARY_DIR) / "artifacts" / "local";
  fs::create_directories(artefacts);
  BrowserView v;
  const std::string dom_cmd = std::string("timeout -k 5 90 ") + kChromium + " " + flags + " --user-data-dir=" +
                              (work / "profile-dom").string() + " --dump-dom '" + url + "' > " +
                              (work / "dom.html").string() + " 2> " + (work / "dom.err").string();
  v.exit_code = std::system(dom_cmd.c_str());
  v.dom = kvtest::ReadFileText(work / "dom.html");
  const std::string shot_cmd = std::string("timeout -k 5 90 ") + kChromium + " " + flags + " --user-data-dir=" +
                               (work / "profile-shot").string() + " --screenshot=" +
                               (artefacts / shot_name).string() + " '" + url + "' > /dev/null 2> " +
                               (work / "shot.err").string();
  (void)std::system(shot_cmd.c_str());
  return v;
}

// Child: saves a store that allows only one listed site, as the user interface does.
void WriteAllowListStore() {
  kv::CUiRegistry product(0);
  if (!product.Open(std::string("SOFTWARE\\") + kv::ProductId(), true)) std::exit(3);
  kv::PControlData d;
  d.Enabled = 1;
  d.SFEnabled = 1;
  d.AllUsers.PolicyType = 0;
  kv::PControlSite site;
  site.Host = "allowed.test";
  site.Domain = 1;
  site.PolicyType = 0;
  d.AllUsers.Sites.push_back(site);
  d.Dirty = 1;
  d.AllUsers.Dirty = 1;
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  std::exit(store.Save(d) ? 0 : 1);
}

class BrowserE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child that writes the store starts nothing of the fixture.
    if (kvtest::IsChild() && std::getenv("KVTEST_ROLE")) WriteAllowListStore();
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is missing (Debian package chromium)";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
    ASSERT_TRUE(fs::exists(kvtest::KvClientProcess::ProgramPath()));
    work_ = std::make_unique<kvtest::TempDir>("local-browser");
    origin_ = std::make_unique<localtest::Origin>();
    ASSERT_GT(origin_->port(), 0) << "Python's http.server did not start";
  }

  std::string StartProxy(bool parental_store, int accel_port = 0) {
    kvtest::KvClientProcess::Options o;
    o.env["KV_CONFIG_URL"] = "http://127.0.0.1:1/cfg.html";
    o.initial_parental_store = !parental_store;
    const std::string filter = kvtest::CurrentTestFilter();
    o.prepare = [parental_store, filter, accel_port](const fs::path& root) {
      fs::create_directories(root / "data");
      std::string bytes = Config(accel_port);
      kv::SwapNibbles(bytes.data(), bytes.size());
      std::ofstream(root / "data" / "Cfg.cfg", std::ios::binary) << bytes;
      if (parental_store) {
        const int pid = kvtest::SpawnSelf(filter, {{"KVTEST_ROLE", "store"}, {"KV_ROOT", root.string()}});
        EXPECT_EQ(kvtest::WaitChild(pid, 60s), 0);
      }
    };
    return proxy_.Start(o);
  }

  std::unique_ptr<localtest::Origin> origin_;
  kvtest::KvClientProcess proxy_;
  std::unique_ptr<kvtest::TempDir> work_;
};

}  // namespace

TEST_F(BrowserE2e, BlockedSiteShowsTheBlockPage) {
  std::ofstream(origin_->dir() / "page.html") << "<html><body><p>the origin's own page</p></body></html>\n";
  ASSERT_EQ(StartProxy(true), "");
  const BrowserView v = Browse(proxy_.proxy_port(), origin_->Url("/page.html"), work_->path(), "block-page.png");
  EXPECT_EQ(v.exit_code, 0) << kvtest::ReadFileText(work_->path() / "dom.err");
  EXPECT_NE(v.dom.find("<p align=\"center\">" + std::string(49, '*') + "</p>"), std::string::npos) << v.dom;
  EXPECT_EQ(v.dom.find("the origin's own page"), std::string::npos) << v.dom;
  // It names the product and the site, and says what to do.
  EXPECT_NE(v.dom.find(kv::GetBrand().GetProductName()), std::string::npos) << v.dom;
  EXPECT_NE(v.dom.find("<b>127.0.0.1</b> is blocked"), std::string::npos) << v.dom;
  EXPECT_NE(v.dom.find("ask whoever set up parental control on this computer"), std::string::npos) << v.dom;
  EXPECT_NE(proxy_.LogText().find("Parental: page blocked:"), std::string::npos);
}

TEST_F(BrowserE2e, AdvertisementShowsAPlaceholder) {
  // The page reports what its pictures turned out to be, in an element that exists before
  // the picture can have loaded.
  std::ofstream(origin_->dir() / "page.html")
      << "<html><body><p>news of the day</p><div id=\"r\">pending</div>"
         "<img id=\"ad\" src=\"/banner/top.gif\" "
         "onload=\"document.getElementById('r').textContent='ad picture '+this.naturalWidth+'x'+this.naturalHeight\" "
         "onerror=\"document.getElementById('r').textContent='ad picture broken'\"></body></html>\n";
  fs::create_directories(origin_->dir() / "banner");
  // What the origin would have served: a picture of another size.
  std::ofstream(origin_->dir() / "banner" / "top.gif", std::ios::binary)
      << std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 13);
  ASSERT_EQ(StartProxy(false), "");
  const BrowserView v = Browse(proxy_.proxy_port(), origin_->Url("/page.html"), work_->path(), "ad-placeholder.png");
  EXPECT_EQ(v.exit_code, 0) << kvtest::ReadFileText(work_->path() / "dom.err");
  EXPECT_NE(v.dom.find("news of the day"), std::string::npos) << v.dom;
  EXPECT_NE(v.dom.find("ad picture 1x1"), std::string::npos) << v.dom;
  EXPECT_NE(proxy_.LogText().find("Ad removed:"), std::string::npos);
}

TEST_F(BrowserE2e, PicturesOfListedAdvertisementNetworksAreReplacedWithTheShippedRules) {
  // No rule file in the data folder: the lists shipped with the program decide. Every
  // request goes to the accelerator server stand-in, which fetches only from the
  // loopback origin: a picture the rules missed arrives whole, and nothing leaves the
  // machine.
  routetest::AccelServer accel(origin_->port(), {"--mode", "plain"});
  ASSERT_GT(accel.port(), 0);
  const char* networks[] = {"http://ad.doubleclick.net", "http://ib.adnxs.com", "http://static.criteo.com",
                            "http://cdn.taboola.com", "http://s0.2mdn.net"};
  std::string page =
      "<html><body><p>news of the day</p><ol id=\"r\"></ol><script>"
      "function seen(img){var li=document.createElement('li');"
      "li.textContent=img.id+' '+(img.naturalWidth?img.naturalWidth+'x'+img.naturalHeight:'broken');"
      "document.getElementById('r').appendChild(li);}</script>"
      "<img id=\"own\" src=\"/img/photo.gif\" onload=\"seen(this)\" onerror=\"seen(this)\">";
  for (size_t i = 0; i < std::size(networks); ++i) {
    page += "<img id=\"ad" + std::to_string(i) + "\" src=\"" + networks[i] +
            "/img/photo.gif\" onload=\"seen(this)\" onerror=\"seen(this)\">";
  }
  page += "</body></html>\n";
  std::ofstream(origin_->dir() / "page.html") << page;
  fs::create_directories(origin_->dir() / "img");
  // A 2x2 picture: what each of them would be without the rules.
  std::ofstream(origin_->dir() / "img" / "photo.gif", std::ios::binary) << std::string(
      "GIF87a\x02\x00\x02\x00\x81\x00\x00\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00\x08\x06\x00\x01\x08\x04\x10\x10\x00\x3b",
      45);
  ASSERT_EQ(StartProxy(false, accel.port()), "");
  const BrowserView v = Browse(proxy_.proxy_port(), origin_->Url("/page.html"), work_->path(), "ad-networks.png");
  EXPECT_EQ(v.exit_code, 0) << kvtest::ReadFileText(work_->path() / "dom.err");
  EXPECT_NE(v.dom.find("news of the day"), std::string::npos) << v.dom;
  EXPECT_NE(v.dom.find(">own 2x2<"), std::string::npos) << v.dom;
  for (size_t i = 0; i < std::size(networks); ++i) {
    SCOPED_TRACE(networks[i]);
    EXPECT_NE(v.dom.find(">ad" + std::to_string(i) + " 1x1<"), std::string::npos) << v.dom;
  }
  // None of the networks' pictures was fetched.
  for (const std::string& url : accel.Field("url")) {
    for (const char* network : networks) EXPECT_FALSE(url.starts_with(network)) << url;
  }
}

#include <gtest/gtest.h>

#include <string>

#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

// Page markup with one OBJECT tag for each player class used by the rows.
const std::string kWmp7 = "OBJECT classid=CLSID:6BF52A52-394A-11D3-B153-00C04F79FAA6";
const std::string kWmp64 = "OBJECT classid=CLSID:22D6F312-B0F6-11D0-94AB-0080C74C7E95";
const std::string kReal = "OBJECT classid=CLSID:FDC7A535-4070-4B92-A0EA-D9994BCC0DC5";
// Start of an expected offer line; the item's fields follow, separated by '|'.
const std::string kOffer = "Offer IDR_HTML3 Kelvarion Download Manager|";

TEST(AddinMediaTest, PlayersInPagesOfferEachNewSourceOnce) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), kv::S_OK);
  struct Row {
    const char* what;
    std::string page;
    std::string steps;
  } const rows[] = {
      {"two later players both handed over", kWmp7 + " | DIV | " + kWmp7,
       "item 0 source=http://m.example/a.wmv title=A author=Au copyright=C description=D; "
       "expect " + kOffer + "A|Au|C|D|http://m.example/a.wmv; "
       "item 1 source=http://m.example/b.wmv title=B; expect " + kOffer + "B|||"},
      {"lower-case class id", "object classid=clsid:6bf52a52-394a-11d3-b153-00c04f79faa6",
       "item 0 source=http://m.example/a.wmv title=A; expect " + kOffer + "A|"},
      {"same source once, a new source again", kWmp7,
       "item 0 source=http://m.example/a.wmv title=A; expect " + kOffer + "A|; "
       "item 0 source=http://m.example/a.wmv title=Again; expect-not Offer; "
       "item 0 source=http://m.example/b.wmv title=B; expect " + kOffer + "B|"},
      {"title falls back to the item's name", kWmp7,
       "item 0 source=http://m.example/a.wmv name=Clip; expect " + kOffer + "Clip|"},
      {"markup passes as text", kWmp7,
       "item 0 source=http://m.example/a.wmv title=<b>x</b>; expect " + kOffer + "<b>x</b>|"},
      {"older player through its helper", kWmp64,
       "item 0 source=http://m.example/a.asf title=Old; expect " + kOffer + "Old|"},
      {"RealPlayer taken, not offered", kReal, "item 0 source=http://m.example/a.rm title=R; expect-not Offer"},
      {"other class ignored", "OBJECT classid=CLSID:00000000-0000-0000-0000-000000000000",
       "item 0 source=http://m.example/a.wmv title=A; expect-not Offer"},
      {"no source, no offer", kWmp7, "item 0 title=A; expect-not Offer"},
      {"players of a left page are let go", kWmp7,
       "navigate http://b.example/ " + kWmp7 + "; window 0; item 0 source=http://m.example/a.wmv title=A; expect " +
           kOffer + "A|"},
  };
  // Each row gets a fresh host, whose page is the markup that follows the navigate address; "item
  // N" addresses the Nth player in the page.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    auto result = kvhost::RunScript(browsers, "open; navigate http://a.example/ " + r.page + "; " + r.steps);
    // The host's log is printed on failure, to show which offers did appear.
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
  }
}

}  // namespace

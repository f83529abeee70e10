// The program's model port over the real settings model, and the program's update
// check in the chain that starts a downloaded update.
#include "KvUi/shell/ModelPorts.h"

#include <gtest/gtest.h>

#include <string>

#include "KvUi/shell/CKvInetSpy.h"
#include "KvUi/shell/CMaintenance.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/CUpgradeDlg.h"
#include "KvUi/shell/KvrNotifier.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/KvUi/UpdateSigner.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/webfetch/DownloadPoint.h"

#include "common/CUiRegistry.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kProductKey = std::string("SOFTWARE\\") + kv::ProductId();

// The result is 99 when the key fails to open or reading the value throws, so a value that is
// missing fails the 0 and 1 checks below.
uint32_t Dword(const char* name) {
  kv::CUiRegistry key(0);
  if (!key.Open(kProductKey, false)) return 99;
  try {
    return key.GetDword(name);
  } catch (const kv::CUiRegException&) {
    return 99;
  }
}

TEST(ModelPorts, FeatureSwitchesBringTheRecordToTheFeatures) {
  kvtest::KvRootScope root;
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(kProductKey, true));
    key.SetString("Status", "Ok");
    key.SetDword("EnableAcceleration", 1);
    key.SetDword("AdsRemoval", 0);
    key.SetDword("MaximumPrivacy", 0);
  }
  kv::CModel model;
  (void)model.LoadFromRegistry();
  kv::ModelPorts port(model);
  // Starting from 1, 0 and 0, the switches (false, true, true) must reach the registry as
  // EnableAcceleration 0, AdsRemoval 1 and MaximumPrivacy 1.
  port.ApplyFeatureSwitches(false, true, true);
  EXPECT_EQ(Dword("EnableAcceleration"), 0u);
  EXPECT_EQ(Dword("AdsRemoval"), 1u);
  EXPECT_EQ(Dword("MaximumPrivacy"), 1u);
  EXPECT_TRUE(port.IsInstalled());
}

}  // namespace

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own parts from the upgrade offer to the started update: the timed jobs'
// download over https from the service's download point, the hidden window that takes
// code -1300, the maintenance job and the program's update check (CheckedUpdate).
TEST(UpdateChain, OnlyASignedUpdateIsDownloadedCheckedAndStarted) {
  kvtest::OffscreenQt();
  kvtest::KvRootScope root;
  kvtest::ScopedEnv net("KV_NET_STATE", "lan");
  kvtest::TestCa ca;
  kvtest::UpdateSigner signer;
  ASSERT_TRUE(ca.ok() && signer.ok());
  kvtest::ScopedEnv ca_file("KV_CA_FILE", ca.ca());
  kvtest::DownloadPoint point(ca.cert(), ca.key());
  ASSERT_TRUE(point.ok());
  const fs::path marker = root.path() / "update-ran";
  // The update is a shell script that writes its working directory into the marker, so a run can
  // be detected and the folder it ran in checked at the end.
  const std::string program = "#!/bin/sh\npwd > '" + marker.string() + "'\n";
  point.Put("update.exe", program);
  // The configuration offers an upgrade whose VersionUpgrade points at the download point, and it
  // is written with CKvInetSpy::Now().
  kvtest::WriteCfg("[Miscellaneous]\r\nVersion=322\r\nAllowUpgrade=1\r\nVersionUpgrade=" + point.Url("/update.exe") + "\r\n",
                   kv::CKvInetSpy::Now());

  kv::UiPorts ports;
  kv::ManualTimerService timers;
  kv::CUiApp app(ports, timers);
  kv::CheckedUpdate checked;
  kv::CMaintenance maintenance(app, ports, kv::MaintenancePorts{nullptr, nullptr, &checked});
  app.SetMaintenance(&maintenance);
  // Messages that reach the notifier's hidden window go to app.OnWindowMessage, so a -1300 post
  // lands in the app, which hands the update to the maintenance job and its CheckedUpdate.
  auto notifier = kv::KvrNotifier::Create([&app](const kv::WindowMessage& m) { return app.OnWindowMessage(m); });
  ASSERT_TRUE(notifier);
  kv::CKvInetSpy spy(kv::CKvInetSpy::Ports{}, timers);
  spy.Start();

  struct Case {
    const char* name;
    bool signed_;
    bool runs;
  };
  // The unsigned case runs first, before any .sig file is put on the download point; the signed
  // case adds the signature and downloads again.
  for (const Case& c : {Case{"unsigned", false, false}, Case{"signed", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.signed_) point.Put("update.exe.sig", signer.Sign(program));
    // Only the unsigned download must show exactly one "update-unsigned" prompt, answered ok.
    kvtest::ListedPrompts prompts(c.signed_ ? "" : "update-unsigned ok\n");
    spy.OnCommand(kv::CKvInetSpy::kShowUpgrade, 0);
    ASSERT_NE(spy.upgrade_dialog(), nullptr);
    spy.upgrade_dialog()->OnYes();
    ASSERT_TRUE(kvtest::PumpUntil([&] { return spy.upgrade_dialog() == nullptr; }, 30s));
    if (!c.signed_) {
      // Whoever sends -1300 now starts nothing.
      const auto helper = kv::MessageChannel::FindWindow(kv::KvrNotifier::WindowName(), kv::KvrNotifier::WindowName());
      ASSERT_TRUE(helper);
      ASSERT_FALSE(kv::MessageChannel::Post(*helper, kv::KvrNotifier::UiMessage(), kv::CKvInetSpy::kRunUpdateCode, 0));
    }
    // The wait lasts 20 s when the update must run and 2 s when it must not, since the script
    // writes the marker once it runs.
    const bool ran = kvtest::PumpUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, c.runs ? 20s : 2s);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(prompts.shown.size(), c.signed_ ? 0u : 1u);
  }
  // The update ran with the canonical updates folder under DataFolder() as its working directory.
  EXPECT_EQ(kvtest::ReadFile(marker), fs::canonical(kv::DataFolder() / "updates").string() + "\n");
  spy.Stop();
}

}  // namespace

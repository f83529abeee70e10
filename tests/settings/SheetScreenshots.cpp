// Screenshots of the settings sheet (every tab) and of the setup wizard's Settings and
// Finish pages on a real X display (ctest runs this under xvfb-run). They are saved in
// artifacts/settings of the build folder to be looked at, not compared. On the same
// display: the keyboard's focus of a sheet opened again at once.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QTabWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <set>
#include <string>

#include "KvUi/settings/pcontrol/ParentalDialogs.h"
#include "KvUi/settings/sheet/CKelvarionWizard.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "platform/RegistryKey.h"
#include "tests/settings/SheetFakes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

fs::path ArtifactDir() {
  const fs::path dir = fs::path(KV_BINARY_DIR) / "artifacts" / "settings";
  fs::create_directories(dir);
  return dir;
}

// Saves a window's picture; true when it shows more than one colour.
bool Save(QWidget& w, const std::string& name) {
  QApplication::processEvents();
  const QImage image = w.grab().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  const fs::path file = ArtifactDir() / (name + ".png");
  return image.save(QString::fromStdString(file.string())) && colours.size() > 8;
}

// Handles the program's events until `pred` holds or `limit` has passed.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The X window that has the keyboard's focus, as xdotool reports it.
std::string FocusedWindow() {
  FILE* f = ::popen("xdotool getwindowfocus 2>/dev/null", "r");
  if (!f) return {};
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  ::pclose(f);
  std::string id = got ? line : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

class SheetScreenshots : public kvtest::BoundModelTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (ctest runs this under xvfb-run)";
    static int argc = 1;
    static char name[] = "SheetScreenshots";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
};

TEST_F(SheetScreenshots, EveryTabOfTheSheet) {
  kvtest::FakeSheetHost host(log);
  kv::CKvrlnProperties sheet(host, model);
  sheet.Show(kv::SheetShow::kAllPages);  // at its natural size
  for (int id : kv::SheetPresenter::AllPages()) {
    sheet.SetActivePage(id);
    EXPECT_TRUE(Save(sheet, "sheet-" + std::to_string(id))) << id;
  }
  sheet.hide();
}

// Closed and opened again at once, before the program has handled the display's news
// that the sheet lost the keyboard (the moment is long on a busy computer): the sheet
// opened has the keyboard again, without a window manager to give it.
TEST_F(SheetScreenshots, ASheetOpenedAgainAtOnceHasTheKeyboard) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no xdotool (scripts/deps/ui.txt)";
  kvtest::FakeSheetHost host(log);
  kv::CKvrlnProperties sheet(host, model);
  const auto focused = [&] { return FocusedWindow() == std::to_string(sheet.winId()); };
  sheet.Show(kv::SheetShow::kNormal);
  ASSERT_TRUE(PumpUntil(focused, kvtest::kPeerWait)) << "focus on " << FocusedWindow();
  for (int again = 0; again < 3; ++again) {
    sheet.OnCancel();
    sheet.Show(kv::SheetShow::kNormal);
    EXPECT_TRUE(PumpUntil(focused, kvtest::kPeerWait)) << again << ": focus on " << FocusedWindow();
  }
  sheet.hide();
}

TEST_F(SheetScreenshots, WizardSettingsAndFinish) {
  kvtest::FakeWizardSteps steps(log);
  steps.restart = true;
  kv::CKelvarionWizard wizard(&steps, model, "tolvenmarkgate Accelerator", false);
  wizard.state().finishDone = false;
  wizard.resize(520, 400);
  wizard.show();
  EXPECT_TRUE(Save(wizard, "wizard-106-welcome"));
  wizard.next();
  wizard.PageById(kv::kCountryPageId)->Control<QComboBox>(1082)->setCurrentIndex(1);
  wizard.PageById(kv::kCountryPageId)->Control<QComboBox>(1083)->setCurrentIndex(5);
  EXPECT_TRUE(Save(wizard, "wizard-172-country"));
  wizard.next();
  ASSERT_EQ(wizard.CurrentPageId(), kv::kWizSettingsPageId);
  EXPECT_TRUE(Save(wizard, "wizard-108-settings"));
  wizard.next();
  ASSERT_EQ(wizard.CurrentPageId(), kv::kWizFinishPageId);
  EXPECT_TRUE(Save(wizard, "wizard-143-finish"));
  wizard.accept();
}

TEST_F(SheetScreenshots, ParentalControlGeneralPage) {
  kv::PControlData d;
  d.Type = 1;
  d.Enabled = 1;
  kv::PControlUser zoe = kv::NewPControlUser("zoe");
  zoe.Enforce = 1;
  zoe.PolicyType = 1;
  for (const char* host : {"games.example", "chat.example"}) {
    kv::PControlSite site;
    site.Host = host;
    site.Domain = 1;
    site.PolicyType = 1;
    zoe.Sites.push_back(site);
  }
  d.Users = {kv::NewPControlUser("mia"), zoe};
  kv::CParentalControlSettingsDlg dialog(d, false);
  dialog.resize(620, 380);
  dialog.show();
  dialog.findChild<QListWidget*>(kv::CCustomPage::ControlName(1175))->setCurrentRow(1);  // zoe, with her sites
  EXPECT_TRUE(Save(dialog, "parental-182-general"));
  dialog.reject();
}

}  // namespace

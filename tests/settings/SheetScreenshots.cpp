// Screenshots of the settings sheet (every tab) and of the setup wizard's Settings and
// Finish pages on a real X display (ctest runs this under xvfb-run). They are saved in
// artifacts/settings of the build folder to be looked at, not compared.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QTabWidget>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "KvUi/settings/sheet/CKelvarionWizard.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "platform/RegistryKey.h"
#include "tests/settings/SheetFakes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
const std::string kKey = "SOFTWARE\\tolvenmarkgate_accel";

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

class SheetScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (ctest runs this under xvfb-run)";
    static int argc = 1;
    static char name[] = "SheetScreenshots";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey)->SetString("Status", "Ok");
    kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, kKey)->SetString("State", "Enabled");
    model_.LoadFromRegistry();
  }

  kvtest::KvRootScope root_;
  kvtest::CallLog log_;
  kv::CModel model_;
};

TEST_F(SheetScreenshots, EveryTabOfTheSheet) {
  kvtest::FakeSheetHost host(log_);
  kv::CKvrlnProperties sheet(host, model_);
  sheet.Show(kv::SheetShow::kAllPages);
  sheet.resize(820, 460);
  for (int id : kv::SheetPresenter::AllPages()) {
    sheet.SetActivePage(id);
    EXPECT_TRUE(Save(sheet, "sheet-" + std::to_string(id))) << id;
  }
  sheet.hide();
}

TEST_F(SheetScreenshots, WizardSettingsAndFinish) {
  kvtest::FakeWizardSteps steps(log_);
  steps.restart = true;
  kv::CKelvarionWizard wizard(&steps, model_, "tolvenmarkgate Accelerator", false);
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

}  // namespace

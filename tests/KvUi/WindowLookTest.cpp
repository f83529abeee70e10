// Every window of the program at its natural size, offscreen: wide enough for its whole
// title (and for all its tabs, none cut, no scroll arrows), centred on the window it
// belongs to or, when that one is hidden or there is none, on the screen. Pictures of
// them stay in build/artifacts/ui.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KvUi/settings/pcontrol/CPControlSettings.h"
#include "KvUi/settings/pcontrol/ParentalAdminWindow.h"
#include "KvUi/settings/pcontrol/ParentalDialogs.h"
#include "KvUi/settings/sheet/CKelvarionWizard.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/shell/AboutBox.h"
#include "KvUi/shell/WindowLook.h"
#include "KvUi/spyware/CScanDialogs.h"
#include "platform/Paths.h"
#include "tests/settings/SheetFakes.h"

namespace {

namespace fs = std::filesystem;

void Qt() {
  static int argc = 1;
  static char name[] = "WindowLookTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  kv::WindowLook::Install();
}

QString Plain(QString text) { return text.remove('&'); }

// The window's look as it opened; its picture is kept as `name`.png.
void ExpectFinishedLook(QDialog& window, const QWidget* parent, const std::string& name) {
  SCOPED_TRACE(name);
  window.show();
  QCoreApplication::processEvents();
  // A window system lays a shown window out again (a message box then sizes itself anew).
  QCoreApplication::postEvent(&window, new QEvent(QEvent::LayoutRequest));
  QCoreApplication::processEvents();
  const fs::path dir = fs::path(KV_BINARY_DIR) / "artifacts" / "ui";
  fs::create_directories(dir);
  (void)window.grab().save(QString::fromStdString((dir / ("look-" + name + ".png")).string()));

  EXPECT_GE(window.width(), kv::WindowLook::TitleBarWidth(window.windowTitle()))
      << "title \"" << window.windowTitle().toStdString() << "\" is cut";
  for (QTabBar* bar : window.findChildren<QTabBar*>()) {
    if (!bar->isVisible()) continue;
    const QFontMetrics metrics(bar->font());
    for (int i = 0; i < bar->count(); ++i) {
      SCOPED_TRACE(bar->tabText(i).toStdString());
      const QRect tab = bar->tabRect(i);
      EXPECT_LE(tab.right(), bar->width() - 1) << "out of sight";
      EXPECT_GE(tab.width(), metrics.horizontalAdvance(Plain(bar->tabText(i)))) << "its text is cut";
    }
    EXPECT_LE(bar->mapTo(&window, QPoint(bar->width(), 0)).x(), window.width());
    for (QToolButton* arrow : bar->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible()) << "scroll arrows";
  }
  // Centred, and whole on the screen where it fits.
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint middle = parent && parent->isVisible() ? parent->frameGeometry().center() : free.center();
  QPoint want = middle - QPoint(window.width() / 2, window.height() / 2);
  want.setX(std::max(free.left(), std::min(want.x(), free.right() + 1 - window.width())));
  want.setY(std::max(free.top(), std::min(want.y(), free.bottom() + 1 - window.height())));
  const QPoint got = window.frameGeometry().topLeft();
  EXPECT_LE((got - want).manhattanLength(), 2) << "at " << got.x() << "," << got.y() << ", not " << want.x() << ","
                                               << want.y();
}

class WindowLook : public kvtest::BoundModelTest {
 protected:
  WindowLook() : host(log) { Qt(); }
  kvtest::FakeSheetHost host;
};

TEST_F(WindowLook, EveryWindowShowsItsTitleAndTabsAndOpensCentred) {
  // The main dialog is the parent of the program's boxes, and it is never shown.
  QDialog hidden;
  kv::PControlData parental;
  parental.Users = {kv::NewPControlUser("mia")};
  kv::ScanCounts counts{};
  kv::ScanReportPresenter report(counts);
  kv::CSpywareRemover remover(kv::DataFolder());
  kv::ScanRemovePresenter remove(remover, {}, true, true, false, [] { return false; });
  kvtest::FakeWizardSteps steps(log);
  struct Window {
    const char* name;
    std::function<std::unique_ptr<QDialog>()> make;
  };
  const Window windows[] = {
      {"about", [&] { return std::make_unique<kv::AboutBox>(&hidden, [] {}); }},
      {"settings", [&] {
         auto sheet = std::make_unique<kv::CKvrlnProperties>(host, model);
         sheet->Show(kv::SheetShow::kNormal);  // with Parental Control and Anti Spyware
         EXPECT_EQ(sheet->ShownPages().size(), 6u);
         return sheet;
       }},
      {"status", [&] {
         auto sheet = std::make_unique<kv::CKvrlnProperties>(host, model);
         sheet->Show(kv::SheetShow::kStatus);
         return sheet;
       }},
      {"parental-admin", [&] { return std::make_unique<kv::ParentalAdminWindow>(kv::CPControlSettings::GetInstance(), model, true); }},
      {"parental-settings", [&] { return std::make_unique<kv::CParentalControlSettingsDlg>(parental, false, &hidden); }},
      {"parental-new-password", [&] { return std::make_unique<kv::CParentalControlSettingsDlg>(parental, true, &hidden); }},
      {"parental-password", [&] { return std::make_unique<kv::CParentalControlPwd>(&hidden); }},
      {"parental-add-entry", [&] { return std::make_unique<kv::CParentalControlAddSite>(&hidden); }},
      {"parental-copy", [&] { return std::make_unique<kv::CParentalControlSelUserDlg>(std::vector<std::string>{"mia"}, "zoe", &hidden); }},
      {"scan-report", [&] { return std::make_unique<kv::CScanReportDlg>(report); }},
      {"scan-remove", [&] { return std::make_unique<kv::CScanRemoveDlg>(remove); }},
      {"wizard", [&] { return std::make_unique<kv::CKelvarionWizard>(&steps, model, "tolvenmarkgate Accelerator", false); }},
      {"message-box", [&] {
         return std::make_unique<QMessageBox>(QMessageBox::Warning, "tolvenmarkgate Accelerator", "No.", QMessageBox::Ok,
                                              &hidden);
       }},
  };
  for (const auto& w : windows) {
    auto window = w.make();
    ExpectFinishedLook(*window, window->parentWidget(), w.name);
    window->hide();
  }
}

// A box of a window on screen opens on that window; an explicit place stays.
TEST_F(WindowLook, ADialogOfAShownWindowOpensOnIt) {
  QDialog owner;
  owner.setWindowTitle("owner");
  owner.setGeometry(60, 50, 500, 380);
  owner.show();
  kv::CParentalControlAddSite add(&owner);
  ExpectFinishedLook(add, &owner, "add-entry-on-its-window");
  add.hide();
  add.move(5, 7);
  add.show();
  EXPECT_EQ(add.pos(), QPoint(5, 7));
}

// The add-entry dialog's examples are the documentation domains.
TEST_F(WindowLook, AddEntryExamplesUseExampleCom) {
  kv::CParentalControlAddSite add;
  for (QRadioButton* choice : add.findChildren<QRadioButton*>()) {
    EXPECT_NE(choice->text().indexOf("example.com"), -1) << choice->text().toStdString();
    EXPECT_EQ(choice->text().indexOf("yahoo"), -1) << choice->text().toStdString();
  }
}

}  // namespace

/*
 * Drives the Qt download dialog on the offscreen platform. It checks the labels, buttons and
 * focus, and which id each way of leaving the dialog returns. It also checks that nothing shows
 * without a QApplication or off its thread. The last test reaches the same dialog through a
 * registered add-in object, whose Run, Result and Stop keep and clear the answer. WithDialog
 * queues its action on a zero timer before the modal call, so the action runs inside the dialog's
 * own event loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <thread>

#include "KvrlnBrsrCtrl/dialog/DownloadManagerDialog.h"
#include "common/AddinClasses.h"
#include "platform/ModuleLoader.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using kv::addin::DownloadOffer;
using kv::addin::RunDownloadManagerDialogQt;

// Runs the dialog and, once it shows, `act` on it; the dialog's result.
std::string WithDialog(const DownloadOffer& offer, std::function<void(QWidget*)> act) {
  // The timer can only fire once the modal loop below runs, which is why the dialog is found as
  // the active modal widget. A failed ASSERT here leaves only the lambda.
  QTimer::singleShot(0, [act] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_TRUE(dialog);
    act(dialog);
  });
  return RunDownloadManagerDialogQt(offer);
}

std::string Text(QWidget* dialog, const char* id) {
  auto* label = dialog->findChild<QLabel*>(id);
  return label ? label->text().toStdString() : "<none>";
}

// Needs to run before any test in this process creates a QApplication; with no instance the call
// returns "cancel".
TEST(DownloadManagerDialogTest, WithoutAnApplicationNothingShows) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(RunDownloadManagerDialogQt({"IDR_HTML3", "T", "F", "", "", "", ""}), "cancel");
}

TEST(DownloadManagerDialogTest, ShowsPlainValuesAndReturnsTheClickedId) {
  kvtest::KvRootScope root;
  // Set before the QApplication is built, so the offscreen platform is chosen and no display is
  // needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  const DownloadOffer offer{"IDR_HTML3", "Kelvarion Download Manager", "<b>x</b>", "An <i>author</i>", "",
                            "Description: &amp;", "http://m.example/a.wmv"};
  std::string result = WithDialog(offer, [&](QWidget* d) {
    EXPECT_EQ(d->windowTitle().toStdString(), "Kelvarion Download Manager");
    EXPECT_EQ(Text(d, "title"), "Kelvarion Download Manager");
    EXPECT_EQ(Text(d, "ftitle"), "<b>x</b>");
    EXPECT_EQ(Text(d, "author"), "An <i>author</i>");
    EXPECT_EQ(Text(d, "copyright"), "<none>");  // empty: left out
    EXPECT_EQ(Text(d, "value"), "Description: &amp;");
    EXPECT_EQ(Text(d, "file"), "http://m.example/a.wmv");
    EXPECT_EQ(Text(d, "intro"), "You are downloading the file:");
    EXPECT_EQ(Text(d, "question"), "Would you like to open file or save it to your computer?");
    for (const char* id : {"ftitle", "author", "value"}) {
      EXPECT_EQ(d->findChild<QLabel*>(id)->textFormat(), Qt::PlainText) << id;
    }
    const char* texts[][2] = {{"continue", "Continue"}, {"now", "Download now"}, {"later", "Download later"},
                              {"cancel", "Cancel"}};
    for (const auto& t : texts) {
      auto* b = d->findChild<QPushButton*>(t[0]);
      ASSERT_TRUE(b) << t[0];
      EXPECT_EQ(b->text().toStdString(), t[1]);
    }
    // Waits until the dialog is active before checking focus on the first button, which the
    // space-key row below relies on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    EXPECT_EQ(d->focusWidget(), d->findChild<QPushButton*>("continue"));
    // One screenshot goes into the test's root; KV_KEEP_SHOT, if set, names a second place to save
    // it.
    const QString shot = QString::fromStdString((root.path() / "dialog.png").string());
    EXPECT_TRUE(d->grab().save(shot));
    if (const char* keep = std::getenv("KV_KEEP_SHOT")) d->grab().save(QString::fromUtf8(keep));
    QTest::mouseClick(d->findChild<QPushButton*>("now"), Qt::LeftButton);
  });
  EXPECT_EQ(result, "now");

  // Every way out other than the continue, now and later buttons must return "cancel".
  struct Row {
    const char* what;
    std::function<void(QWidget*)> act;
    const char* result;
  } const rows[] = {
      {"continue", [](QWidget* d) { d->findChild<QPushButton*>("continue")->click(); }, "continue"},
      {"later", [](QWidget* d) { d->findChild<QPushButton*>("later")->click(); }, "later"},
      {"cancel button", [](QWidget* d) { d->findChild<QPushButton*>("cancel")->click(); }, "cancel"},
      {"closed", [](QWidget* d) { d->close(); }, "cancel"},
      {"escape", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, "cancel"},
      {"space on the focused first button", [](QWidget* d) { 
         ASSERT_TRUE(d->focusWidget());
         QTest::keyClick(d->focusWidget(), Qt::Key_Space);
       }, "continue"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(WithDialog(offer, r.act), r.result);
  }

  // Off the application's thread nothing shows.
  std::string other;
  // A call from a thread other than the QApplication's returns "cancel" without showing anything.
  std::thread([&] { other = RunDownloadManagerDialogQt(offer); }).join();
  EXPECT_EQ(other, "cancel");
}

}  // namespace

namespace {

using namespace kv;

// The add-in's dialog helper, loaded from its registration, shows the dialog of the
// library beside it in a process that runs Qt.
TEST(DownloadManagerDialogTest, DialogHelperRunsTheDialogOfTheAddin) {
  kvtest::KvRootScope root;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Registers the add-in so CreateInstance can find and load its library for CLSID_KvDhtml.
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  ComPtr<IKvDhtml> dhtml;
  ASSERT_EQ(CreateInstance(CLSID_KvDhtml, IKvDhtml::kIid, dhtml.PutVoid()), S_OK);
  std::string result;
  // Before any Run, Result reports S_FALSE.
  EXPECT_EQ(dhtml->Result(&result), S_FALSE);
  // IDR_HTML9 is refused with E_INVALIDARG, and no dialog shows, since no timer action has been
  // queued yet.
  EXPECT_EQ(dhtml->Run("IDR_HTML9"), E_INVALIDARG);
  QTimer::singleShot(0, [] {
    QWidget* d = QApplication::activeModalWidget();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->windowTitle().toStdString(), "Kelvarion Download Manager");
    d->findChild<QPushButton*>("later")->click();
  });
  // Run blocks until the queued click closes the dialog, then keeps the clicked id for Result.
  EXPECT_EQ(dhtml->Run("IDR_HTML1"), S_OK);
  EXPECT_EQ(dhtml->Result(&result), S_OK);
  EXPECT_EQ(result, "later");
  QTimer::singleShot(0, [] { QApplication::activeModalWidget()->close(); });
  EXPECT_EQ(dhtml->Run("IDR_HTML3"), S_OK);
  EXPECT_EQ(dhtml->Result(&result), S_OK);
  EXPECT_EQ(result, "cancel");
  // After Stop, Result reports S_FALSE again and empties the string.
  EXPECT_EQ(dhtml->Stop(), S_OK);
  EXPECT_EQ(dhtml->Result(&result), S_FALSE);
  EXPECT_EQ(result, "");
}

}  // namespace

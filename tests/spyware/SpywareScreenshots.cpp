// Screenshots of the scan report (red and green) and of the removal dialog on a real X
// display (ctest runs this under xvfb-run); saved in artifacts/spyware of the build
// folder to be looked at, not compared.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "KvUi/spyware/CScanDialogs.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The widget is shown and events are processed so it is painted before the grab. Every second
// pixel in each direction is sampled, so a 100×100 grab gives 2500 samples. The result is true
// only when the PNG is saved and more than 8 distinct colours were seen, so a blank or
// single-colour grab fails.
bool Save(QWidget& w, const std::string& name) {
  w.show();
  QApplication::processEvents();
  const QImage image = w.grab().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
  const fs::path dir = fs::path(KV_BINARY_DIR) / "artifacts" / "spyware";
  fs::create_directories(dir);
  return image.save(QString::fromStdString((dir / (name + ".png")).string())) && colours.size() > 8;
}

TEST(SpywareScreenshots, ReportsAndRemovalDialog) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (ctest runs this under xvfb-run)";
  // argc and argv are static because QApplication must keep them valid for its lifetime. The
  // application is created once and never deleted, and the xcb platform forces the X display.
  static int argc = 1;
  static char name[] = "SpywareScreenshots";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  kvtest::KvRootScope root;
  kv::ScanCounts counts{3, 5, 1, 0, 0, 87, 9, 0};
  kv::ScanReportPresenter green(counts);
  kv::CScanReportDlg greenDialog(green);
  EXPECT_TRUE(Save(greenDialog, "report-green"));
  // The report below is built from the same counts with the spyware count set to 2, giving the red
  // variant.
  counts[kv::kCountSpyware] = 2;
  kv::ScanReportPresenter red(counts);
  kv::CScanReportDlg redDialog(red);
  EXPECT_TRUE(Save(redDialog, "report-red"));

  kv::CSpywareRemover remover(kv::DataFolder());
  kv::CScanEntryList list;
  kv::CScanEntry run;
  run.name = "Spy Agent";
  run.registryName = "SpyAgent";
  run.command = "\"/home/user/Evil Co/SpyAgent\" 30";
  list.Add(run);
  // The second entry has the same name as the Run value but is a machine-wide unit, so the dialog
  // shows two kinds of removal for one program.
  kv::CScanEntry unit;
  unit.name = "Spy Agent";
  unit.machineWide = true;
  unit.shortcutPath = "/etc/systemd/user/default.target.wants/spy.service";
  unit.command = "/opt/spy/agent --unit";
  list.Add(unit);
  kv::ScanRemovePresenter presenter(remover, list, true, false, false, [] { return false; });
  kv::CScanRemoveDlg removeDialog(presenter);
  EXPECT_TRUE(Save(removeDialog, "remove-dialog"));
}

}  // namespace

// Every help number the program asks for (menu items, the main window, every page of the
// settings sheet and of the setup wizard) opens the help page that the build provides,
// at an anchor of its own; without the page, nothing is opened.
#include <gtest/gtest.h>

#include <QUrl>

#include <fstream>
#include <set>

#include "KvUi/settings/sheet/PagePresenters.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "KvUi/settings/sheet/WizardPresenter.h"
#include "KvUi/shell/CMainDlg.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/UrlOpener.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::set<uint32_t> EveryHelpNumber() {
  std::set<uint32_t> numbers{0, kv::CMainDlg::kWindowHelpContext};
  for (int command = kv::CUiApp::kMenuInstall; command <= kv::CUiApp::kMenuHelp; ++command)
    numbers.insert(kv::CMainDlg::MenuHelpContext(command));
  numbers.insert(kv::CMainDlg::MenuHelpContext(kv::CUiApp::kMenuAbout));
  for (int page : kv::SheetPresenter::AllPages()) numbers.insert(kv::SheetPresenter::HelpContext(page));
  for (int page : {kv::kWelcomePageId, kv::kCountryPageId, kv::kWizSettingsPageId, kv::kWizConnectionPageId,
                   kv::kWizFinishPageId, kv::kConTypePageId})
    numbers.insert(kv::WizardPresenter::HelpContext(page));
  return numbers;
}

TEST(HelpPages, EveryHelpNumberOpensAPageThatExistsAtItsOwnAnchor) {
  const fs::path folder = fs::path(KV_BINARY_DIR) / "bin" / "help";
  const auto numbers = EveryHelpNumber();
  ASSERT_GE(numbers.size(), 20u);
  for (uint32_t n : numbers) {
    SCOPED_TRACE(n);
    const auto address = kv::HelpAddress(n, folder);
    ASSERT_TRUE(address.has_value());
    const QUrl url(QString::fromStdString(*address));
    ASSERT_TRUE(url.isLocalFile());
    EXPECT_TRUE(fs::is_regular_file(url.toLocalFile().toStdString()));
    EXPECT_EQ(url.fragment().toStdString(), n == 0 ? "" : "ctx" + std::to_string(n));
  }
  // A number the page has no anchor for opens its contents; a missing page opens nothing.
  EXPECT_EQ(QUrl(QString::fromStdString(*kv::HelpAddress(0x10000 + 1, folder))).fragment().toStdString(), "");
  kvtest::TempDir empty;
  EXPECT_EQ(kv::HelpAddress(0, empty.path()), std::nullopt);
}

}  // namespace

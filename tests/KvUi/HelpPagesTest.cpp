// Every help number the program asks for (menu items, the main window, every page of the
// settings sheet and of the setup wizard) opens the help page of its own window, which the
// build and the setup bundle provide: a page of its own, since the desktop's opener drops
// an address's "#" part. Each page names its window and says how to do the thing in steps.
#include <gtest/gtest.h>

#include <QUrl>

#include <fstream>
#include <map>
#include <set>

#include "KvUi/settings/pcontrol/ParentalAdminWindow.h"
#include "KvUi/settings/sheet/PagePresenters.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "KvUi/settings/sheet/WizardPresenter.h"
#include "KvUi/shell/CMainDlg.h"
#include "KvUi/shell/CUiApp.h"
#include "KvUi/shell/UrlOpener.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Each help number and the words its page's heading holds.
std::map<uint32_t, std::string> EveryHelpNumber() {
  std::map<uint32_t, std::string> numbers{{0, "help"}, {kv::CMainDlg::kWindowHelpContext, "menu"}};
  for (int command = kv::CUiApp::kMenuInstall; command <= kv::CUiApp::kMenuHelp; ++command)
    numbers[kv::CMainDlg::MenuHelpContext(command)] = "menu";
  numbers[kv::CMainDlg::MenuHelpContext(kv::CUiApp::kMenuAbout)] = "menu";
  for (int page : kv::SheetPresenter::AllPages())
    numbers[kv::SheetPresenter::HelpContext(page)] = kv::SheetPresenter::Caption(page);
  for (int page : {kv::kWelcomePageId, kv::kCountryPageId, kv::kWizSettingsPageId, kv::kWizFinishPageId})
    numbers[kv::WizardPresenter::HelpContext(page)] = "setup wizard";
  numbers[kv::WizardPresenter::HelpContext(kv::kWizConnectionPageId)] = "Connection type";
  numbers[kv::ParentalAdminWindow::HelpContext()] = "Parental Control";
  return numbers;
}

std::string Heading(const std::string& page) {
  const size_t from = page.find("<h1>"), to = page.find("</h1>");
  return from == std::string::npos || to == std::string::npos ? std::string() : page.substr(from + 4, to - from - 4);
}

TEST(HelpPages, EveryHelpNumberOpensThePageOfItsWindow) {
  const fs::path folder = fs::path(KV_BINARY_DIR) / "bin" / "help";
  const auto numbers = EveryHelpNumber();
  ASSERT_GE(numbers.size(), 20u);
  std::set<std::string> pages;
  for (const auto& [n, window] : numbers) {
    SCOPED_TRACE(n);
    const auto address = kv::HelpAddress(n, folder);
    ASSERT_TRUE(address.has_value());
    const QUrl url(QString::fromStdString(*address));
    ASSERT_TRUE(url.isLocalFile());
    EXPECT_FALSE(url.hasFragment()) << "the opener would drop it";
    const fs::path file = url.toLocalFile().toStdString();
    EXPECT_EQ(file.filename().string(), kv::HelpPageName(n)) << "its own page, not the contents";
    EXPECT_EQ(kv::HelpPageName(n) == "index.html", n == 0);
    const std::string text = kvtest::ReadFileText(file);
    EXPECT_NE(Heading(text).find(window), std::string::npos) << Heading(text);
    if (n != 0) {
      EXPECT_NE(text.find("<ol>"), std::string::npos) << "how to do it, step by step";
    }
    pages.insert(file.filename().string());
  }
  // Every page is reached from the contents.
  const std::string contents = kvtest::ReadFileText(folder / "index.html");
  for (const auto& page : pages) {
    if (page != "index.html") {
      EXPECT_NE(contents.find("href=\"" + page + "\""), std::string::npos) << page;
    }
  }
  // A number without a page opens the contents; a missing page opens nothing.
  EXPECT_EQ(kv::HelpPageName(0x20000 + 999), "index.html");
  kvtest::TempDir empty;
  EXPECT_EQ(kv::HelpAddress(0, empty.path()), std::nullopt);
  std::ofstream(empty.path() / "index.html") << "<h1>help</h1>";
  EXPECT_EQ(QUrl(QString::fromStdString(*kv::HelpAddress(0x20000 + kv::kToolsPageId, empty.path())))
                .toLocalFile()
                .toStdString(),
            (empty.path() / "index.html").string());
}

// Setup installs every help page.
TEST(HelpPages, TheSetupBundleListsEveryPage) {
  const std::string list = kvtest::ReadFileText(fs::path(KV_BINARY_DIR) / "setup-bundle-files" / "kelvarion.ini");
  ASSERT_FALSE(list.empty());
  int pages = 0;
  for (const auto& e : fs::directory_iterator(fs::path(KV_BINARY_DIR) / "bin" / "help")) {
    ++pages;
    EXPECT_NE(list.find("help\\" + e.path().filename().string() + "=help\n"), std::string::npos) << e.path();
  }
  EXPECT_GE(pages, 11);
}

}  // namespace

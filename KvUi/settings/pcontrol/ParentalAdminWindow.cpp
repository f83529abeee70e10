/*
 * Builds and runs the administrator's stand-alone parental-control window.
 * RunParentalAdministration first turns away a user who cannot write the machine keys, then hands
 * the process's CPControlSettings object and the model to a ParentalAdminWindow. That window wraps
 * one CParentalControlPage with a short explanation and OK, Cancel and Help buttons, and only OK
 * passes the page's state to the store. IsParentalAdminSwitch recognises the command-line switch,
 * and IsProductInstalledHere is the function given to the page's presenter through ServeMachine.
 */
#include "KvUi/settings/pcontrol/ParentalAdminWindow.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cctype>
#include <cstdio>

#include "KvUi/settings/pcontrol/CPControlSettings.h"
#include "KvUi/settings/sheet/SheetPresenter.h"
#include "KvUi/shell/ResourceStrings.h"
#include "KvUi/shell/UrlOpener.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "platform/Paths.h"

namespace kv {

ParentalAdminWindow::ParentalAdminWindow(CPControlSettings& store, CModel& model, bool canEdit, QWidget* parent)
    : QDialog(parent), dialogs_(this), help_([](uint32_t context) { (void)ShowHelp(context); }) {
  setObjectName(QStringLiteral("ParentalAdministration"));
  setWindowTitle(QString::fromStdString(std::string(GetBrand().GetProductName()) + " - Parental Control"));
  auto* layout = new QVBoxLayout(this);
  auto* about = new QLabel(
      QString::fromStdString(FormatText("These settings apply to every user of this computer who has %s.",
                                        {GetBrand().GetProductName()})),
      this);
  about->setWordWrap(true);
  layout->addWidget(about);
  // The page holds dialogs_ by reference and opens its dialogs through it, which is why dialogs_
  // is built first in the initializer list.
  page_ = new CParentalControlPage(store, model, dialogs_, canEdit, this);
  page_->presenter().ServeMachine(IsProductInstalledHere);
  layout->addWidget(page_);
  auto* buttons = OkCancel(this);
  auto* help = buttons->addButton(QStringLiteral("&Help"), QDialogButtonBox::HelpRole);
  help->setObjectName(QStringLiteral("help"));
  // help_ is read at click time, so a replacement set through SetHelp after construction is the
  // one called.
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] { help_(HelpContext()); });
  layout->addWidget(buttons);
  page_->Activate();
}

uint32_t ParentalAdminWindow::HelpContext() { return SheetPresenter::HelpContext(kParentalControlPageId); }

void ParentalAdminWindow::accept() {
  // Confirm runs before QDialog::accept, while the page is still alive. Cancel goes to reject and
  // never reaches Confirm, so the store keeps what it had.
  page_->Confirm();
  QDialog::accept();
}

bool IsParentalAdminSwitch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Only the first character is stripped, so "/PARENTAL" gives "parental" and matches, while
    // "--parental" gives "-parental" and does not.
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) continue;
    std::string word = a.substr(1);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "parental") return true;
  }
  return false;
}

bool IsProductInstalledHere() {
  CUiRegistry key(0);
  // A missing key, an empty InstallDirectory and a CUiRegException from the read all count as not
  // installed.
  if (!key.Open(std::string("SOFTWARE\\") + ProductId(), false)) return false;
  try {
    return !key.GetString("InstallDirectory").empty();
  } catch (const CUiRegException&) {
    return false;
  }
}

int RunParentalAdministration() {
  // Checked before GetInstance, so the store object, whose construction loads and may convert the
  // older layout, is never built for a user who cannot write it.
  if (!CanOpenMachineKeys()) {
    std::fprintf(stderr,
                 "KvUi: parental control is set for every user of this computer, by its administrator: run \"sudo "
                 "%s /PARENTAL\" (or pkexec).\n",
                 ProgramPath().c_str());
    return 1;
  }
  CPControlSettings& store = CPControlSettings::GetInstance();
  ParentalAdminWindow window(store, GetModel(), true);
  window.show();
  window.raise();
  window.activateWindow();
  (void)window.exec();
  return 0;
}

}  // namespace kv

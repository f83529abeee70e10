#include "KvUi/shell/AboutBox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"

namespace kv {

// Builds a dialog laid out from top to bottom: the brand's name and version, the partner text, a
// help link and an OK button. OK accepts the dialog, and the link's click goes to the caller's
// callback.
AboutBox::AboutBox(QWidget* parent, std::function<void()> open_link) : QDialog(parent) {
  const Brand& b = GetBrand();
  setWindowTitle(QString("About %1").arg(b.GetProductName()));
  setObjectName("AboutBox");
  auto* layout = new QVBoxLayout(this);
  auto* version = new QLabel(QString::fromStdString(FormatText("%s  v.%s", {b.GetProductName(), b.GetVersionText()})), this);
  version->setObjectName("version");
  layout->addWidget(version);
  auto* partner = new QLabel(b.GetPartnerName(), this);
  partner->setObjectName("partner");
  layout->addWidget(partner);
  // openExternalLinks is left off, so Qt does not follow href "help" itself. The lambda below
  // handles the click, and an empty callback makes it do nothing.
  auto* link = new QLabel(QString("<a href=\"help\" style=\"color: rgb(1,2,215)\">%1</a>").arg(kLinkText), this);
  link->setObjectName("link");
  link->setCursor(Qt::PointingHandCursor);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(link, &QLabel::linkActivated, this, [open_link](const QString&) {
    if (open_link) open_link();
  });
  layout->addWidget(link);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

}  // namespace kv

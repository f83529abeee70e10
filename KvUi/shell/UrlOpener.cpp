#include "KvUi/shell/UrlOpener.h"

#include <strings.h>

#include <QDesktopServices>
#include <QUrl>
#include <QtGlobal>

namespace kv {

bool IsWebAddress(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() > scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

bool DesktopUrlOpener::Open(const std::string& url) {
  if (!IsWebAddress(url)) {
    qWarning("refused to open \"%s\": not a web address", url.c_str());
    return false;
  }
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

}  // namespace kv

#include "common/ProductLayout.h"

namespace kv {

bool ShowHelp(uint32_t context) {
  QUrl url = QUrl::fromLocalFile(QString::fromStdString((RunningProductLayout().HelpFolder() / "index.html").string()));
  if (context != 0) url.setFragment(QString("ctx%1").arg(context));
  return QDesktopServices::openUrl(url);
}

}  // namespace kv

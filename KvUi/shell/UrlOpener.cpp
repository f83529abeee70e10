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

#include <fstream>
#include <iterator>

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"
#include "platform/Paths.h"
#include "common/ProductLayout.h"

namespace kv {

std::filesystem::path HelpFolder() { return RunningProductLayout().HelpFolder(); }

std::optional<std::string> HelpAddress(uint32_t context, const std::filesystem::path& folder) {
  const std::filesystem::path page = folder / "index.html";
  std::ifstream in(page, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(page.string()));
  const std::string anchor = "ctx" + std::to_string(context);
  if (context != 0 && text.find("id=\"" + anchor + "\"") != std::string::npos) url.setFragment(QString::fromStdString(anchor));
  return url.toString().toStdString();
}

bool ShowHelp(uint32_t context) {
  const auto address = HelpAddress(context);
  if (!address) {
    const std::string text = "The help pages are not installed: " + (HelpFolder() / "index.html").string() + " is missing.";
    UiLog(text);
    Prompt p{"help-missing", text, GetBrand().GetProductName(), kMbOk | kMbIconWarning, 0};
    CurrentPromptService().Ask(p);
    return false;
  }
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(*address)));
}

}  // namespace kv

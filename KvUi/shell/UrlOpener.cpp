/*
 * Opens web addresses in the desktop's browser only after a scheme check, and finds and opens the
 * product's help pages. DesktopUrlOpener::Open refuses anything IsWebAddress rejects; ShowHelp
 * gets a file address from HelpAddress, which maps the help number to a page with HelpPageName and
 * falls back to index.html, and when neither file exists it logs that and shows a warning box
 * through the current prompt service.
 */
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

#include <utility>

#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"
#include "platform/Paths.h"
#include "common/ProductLayout.h"

namespace kv {

std::filesystem::path HelpFolder() { return RunningProductLayout().HelpFolder(); }

std::string HelpPageName(uint32_t context) {
  constexpr uint32_t kMenuItems = 0x10000, kWindows = 0x20000, kMainWindow = 0x20066;
  // The main window's 0x20066 lies inside the windows range, so it is tested first; a menu command
  // such as 0x10005 also gives "menu.html".
  if (context == kMainWindow || (context >= kMenuItems && context < kWindows)) return "menu.html";
  // Pages and windows by their dialog's number.
  static const std::pair<uint32_t, const char*> kPages[] = {
      {104, "status.html"},      {103, "acceleration.html"}, {145, "acceleration.html"}, {140, "connection.html"},
      {142, "connection.html"},  {141, "adblocker.html"},    {174, "advanced.html"},     {179, "parental.html"},
      {191, "antispyware.html"}, {193, "tools.html"},        {106, "setup.html"},        {108, "setup.html"},
      {172, "setup.html"},       {143, "setup.html"},
  };
  for (const auto& [dialog, page] : kPages)
    if (context == kWindows + dialog) return page;
  return "index.html";
}

std::optional<std::string> HelpAddress(uint32_t context, const std::filesystem::path& folder) {
  // The error code keeps the checks from throwing; a failed check counts as a missing file.
  std::error_code ec;
  std::filesystem::path page = folder / HelpPageName(context);
  if (!std::filesystem::is_regular_file(page, ec)) page = folder / "index.html";
  if (!std::filesystem::is_regular_file(page, ec)) return std::nullopt;
  return QUrl::fromLocalFile(QString::fromStdString(page.string())).toString().toStdString();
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
  // A file: address, opened here directly because DesktopUrlOpener would refuse it.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(*address)));
}

}  // namespace kv

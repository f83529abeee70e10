#pragma once
// Opening a web address in the user's browser. Addresses come from the downloaded
// configuration: only http and https are opened; anything else (file:, javascript:, a
// path, a program) is refused and logged.
#include <string>
#include <string_view>
#include <cstdint>

namespace kv {

class IUrlOpener {
 public:
  virtual ~IUrlOpener() = default;
  // True when the address was handed to the browser.
  virtual bool Open(const std::string& url) = 0;
};

// True for an address that starts with "http://" or "https://" (case ignored) and has
// more after it.
bool IsWebAddress(std::string_view url);

// QDesktopServices (xdg-open), for web addresses only.
class DesktopUrlOpener : public IUrlOpener {
 public:
  bool Open(const std::string& url) override;
};

}  // namespace kv

#include <filesystem>
#include <optional>

namespace kv {

// The product's help: pages in "help" beside the product's programs (bin/help of a
// build, help/ of the folder setup installs to), one per window, so that help opens
// where the user asked for it (the desktop's opener drops an address's "#" part).
std::filesystem::path HelpFolder();
// The page of a help number (menu items 0x10000 + their command, the main window
// 0x20066, pages 0x20000 + their dialog): the menu's items and the main window share
// "menu.html", each page of the settings sheet has its own, the setup wizard's pages
// share "setup.html"; number 0 and unknown numbers give the contents, "index.html".
std::string HelpPageName(uint32_t context);
// The address a help number opens in `folder`: its page, or the contents when that page
// is missing. Nothing when the contents are missing too.
std::optional<std::string> HelpAddress(uint32_t context, const std::filesystem::path& folder = HelpFolder());
// Opens it in the user's browser; a missing page is said in a box instead.
bool ShowHelp(uint32_t context);

}  // namespace kv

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

namespace kv {

// The product's local help page (help/index.html beside the programs) at the anchor
// "ctx<context>"; context 0 opens the contents. Menu items use 0x10000 + their
// command, windows 0x20066.
bool ShowHelp(uint32_t context);

}  // namespace kv

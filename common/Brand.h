#pragma once
// The product's identity: every user-visible name and fixed setting comes from here.
#include <string>

namespace kv {

class Brand {
 public:
  // "tolvenmarkgate Accelerator"
  const char* GetProductName() const { return "tolvenmarkgate Accelerator"; }
  // "tolvenmarkgate Accelerator Setup"
  const char* GetSetupName() const { return "tolvenmarkgate Accelerator Setup"; }
  // "accelerator": the caption of message boxes.
  const char* GetShortName() const { return "accelerator"; }
  // "tolvenmarkgate": the partner word of the About box.
  const char* GetPartnerName() const { return "tolvenmarkgate"; }
  // The product id, formatted into the product key "SOFTWARE\%s".
  const char* GetProductId() const { return "tolvenmarkgate_accel"; }
  // The product's folder name.
  const char* GetDefaultProductId() const { return "tolvenmarkgate_accel"; }
  // The page a web dialog shows when it is given none: empty.
  const char* GetDefaultPage() const { return ""; }
  // The name of the registered notification message.
  const char* GetUiMessageName() const { return "KelvarionUiMagic"; }
  // The class and title of the user interface's hidden helper window.
  const char* GetHelperWindowName() const { return "Kelvarion helper class"; }
  int GetVersionMajor() const { return 3; }
  int GetVersionMinor() const { return 21; }
  // "3.21"
  std::string GetVersionText() const;
  // Whether setup starts the user interface with its installation disabled.
  bool ShowsDisabledInstall() const { return false; }
  // Whether the settings offer the ad blocker page.
  bool AllowsAdBlocking() const { return true; }
};

// The process-wide identity record.
const Brand& GetBrand();

}  // namespace kv

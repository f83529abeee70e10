#pragma once
// The settings sheet, built when it is first shown: its pages (widgets, fonts, text
// layout) cost memory that the tray alone does not need. Until then there is no window
// to update, hide or be modal.
#include <functional>
#include <memory>

#include "KvUi/shell/UiPorts.h"

namespace kv {

class LazySettingsSheet : public ISettingsSheet {
 public:
  using Make = std::function<std::unique_ptr<ISettingsSheet>()>;
  explicit LazySettingsSheet(Make make) : make_(std::move(make)) {}

  void Show(SheetShow how) override;
  void ShowFeaturePages() override;
  void DestroyWindow() override;
  bool IsModal() const override;

  // The sheet, once built; null before.
  ISettingsSheet* built() const { return sheet_.get(); }

 private:
  Make make_;
  std::unique_ptr<ISettingsSheet> sheet_;
};

}  // namespace kv

/*
 * Forwards each call to the real sheet, which only Show builds; before that, every other call does
 * nothing, and IsModal gives false.
 */
#include "KvUi/shell/LazySettingsSheet.h"

namespace kv {

void LazySettingsSheet::Show(SheetShow how) {
  // make_ runs once, at the first Show; later calls reuse the same sheet.
  if (!sheet_) sheet_ = make_();
  sheet_->Show(how);
}

void LazySettingsSheet::ShowFeaturePages() {
  if (sheet_) sheet_->ShowFeaturePages();
}

void LazySettingsSheet::DestroyWindow() {
  if (sheet_) sheet_->DestroyWindow();
}

bool LazySettingsSheet::IsModal() const { return sheet_ && sheet_->IsModal(); }

}  // namespace kv

#pragma once
// A dialog that its user may resize: anchored controls move right (1) or down (2), or
// grow wider (4, wins over 1) or taller (8, wins over 2) with it; a size grip sits in
// the bottom-right corner; the size is kept under the user's product key in a subkey
// named by the dialog's template id in hexadecimal ("CX", "CY"), written only when the
// user resized it, and restored when it opens; it never gets smaller than its first size.
#include <QDialog>

#include <utility>
#include <vector>

class QSizeGrip;

namespace kv {

class CResizingDialog : public QDialog {
 public:
  enum Anchor : unsigned { kMoveRight = 1, kMoveDown = 2, kGrowWidth = 4, kGrowHeight = 8 };

  CResizingDialog(int template_id, QWidget* parent = nullptr);
  void AddAnchor(QWidget* control, unsigned flags);
  // The key below HKEY_CURRENT_USER that keeps the size.
  std::string SizeKey() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void done(int result) override;

 private:
  int template_id_;
  std::vector<std::pair<QWidget*, unsigned>> anchors_;
  QSizeGrip* grip_ = nullptr;
  bool first_shown_ = false;
  bool restoring_ = false;
  bool resized_ = false;
};

}  // namespace kv

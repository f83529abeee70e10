#pragma once
// The About box: the product's name and version, the partner word and a link to the
// product's help.
#include <QDialog>

#include <functional>

namespace kv {

class AboutBox : public QDialog {
 public:
  static constexpr const char* kLinkText = "Help and how-to";

  // `open_link` runs when the link is clicked (the main dialog posts -400).
  AboutBox(QWidget* parent, std::function<void()> open_link);
};

}  // namespace kv

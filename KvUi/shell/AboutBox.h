#pragma once
// The About box: the product's name and version, the partner word and a link to the
// service's members page.
#include <QDialog>

#include <functional>

namespace kv {

class AboutBox : public QDialog {
 public:
  // `open_members` runs when the link is clicked (the main dialog posts -400).
  AboutBox(QWidget* parent, std::function<void()> open_members);
};

}  // namespace kv

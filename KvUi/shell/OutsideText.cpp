/*
 * Turns outside text into text for windows. Every path neutralises it first; message boxes are
 * also forced to plain format, and balloons also lose their angle brackets.
 */
#include "KvUi/shell/OutsideText.h"

#include <QMessageBox>

#include "common/DisplayText.h"

namespace kv {

QString PlainWindowText(const std::string& text) { return QString::fromStdString(NeutralDisplayText(text)); }

void SetPlainText(QMessageBox& box, const std::string& text) {
  box.setTextFormat(Qt::PlainText);
  // Selectable to copy, never a link to follow.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setText(PlainWindowText(text));
}

QString BalloonText(const std::string& text) {
  QString s = PlainWindowText(text);
  // For example, "a<b>" becomes "a‹b›".
  s.replace(QChar(u'<'), QChar(u'\u2039'));
  s.replace(QChar(u'>'), QChar(u'\u203A'));
  return s;
}

}  // namespace kv

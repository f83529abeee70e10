/*
 * A line edit that filters each typed character against a bit mask of character classes. The up
 * and down keys add or subtract one from the number in the edit instead. A refused key or step
 * goes through Refuse, which asks the parent's report callback and beeps unless the answer is -1.
 */
#include "KvUi/shell/CFilterEdit.h"

#include <QApplication>
#include <QKeyEvent>

namespace kv {

CFilterEdit::CFilterEdit(unsigned mode, std::function<int(int)> report, QWidget* parent)
    : QLineEdit(parent), mode_(mode), report_(std::move(report)) {}

// Only ASCII letters count as letters. Accented or other non-ASCII characters fall under kOther.
unsigned CFilterEdit::ClassOf(char32_t c) {
  if (c >= U'0' && c <= U'9') return kDigits;
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return kLetters;
  for (char p : std::string_view("!.,_-$@*~^/\\<>"))
    if (c == static_cast<char32_t>(p)) return kPunctuation;
  return kOther;
}

// Example: mode 9 (digits and punctuation) passes '5', '$' and a backspace (code 8), and refuses
// 'a'.
bool CFilterEdit::Accepts(char32_t c) const { return c < 32 || (ClassOf(c) & mode_) != 0; }

void CFilterEdit::Refuse() {
  // With no callback the answer is 0, so the edit beeps.
  const int answer = report_ ? report_(kRefusedCode) : 0;
  if (answer != -1) {
    ++beeps_;
    QApplication::beep();
  }
}

void CFilterEdit::Step(int delta) {
  bool ok = false;
  // Text that is not a number reads as 0, so Up gives "1". "32767" with Up becomes 32768, which is
  // refused, and the text stays as it was but selected.
  const long value = text().toLong(&ok) + delta;
  if (value < 0 || value > kMaxNumber) {
    Refuse();
  } else {
    setText(QString::number(value));
  }
  selectAll();
}

void CFilterEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
    Step(event->key() == Qt::Key_Up ? 1 : -1);
    return;
  }
  const QString text = event->text();
  if (!text.isEmpty()) {
    // One refused character refuses the whole key event, so none of its text is inserted.
    for (char32_t c : text.toUcs4()) {
      if (!Accepts(c)) {
        Refuse();
        return;
      }
    }
  }
  QLineEdit::keyPressEvent(event);
}

}  // namespace kv

/*
 * Shows a Prompt as a QMessageBox by reading its style as a bitmask. The low four bits pick the
 * buttons, the next four the icon, and the system-modal flag makes the box application-modal and
 * keeps it on top. The button clicked is mapped back to a PromptAnswer.
 */
#include <QMessageBox>
#include <QString>

#include "KvUi/shell/OutsideText.h"
#include "KvUi/shell/PromptService.h"

namespace kv {
namespace {

// Any low-nibble value not listed, including zero, gives a lone Ok button.
QMessageBox::StandardButtons ButtonsOf(uint32_t style) {
  switch (style & 0xF) {
    case kMbOkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case kMbAbortRetryIgnore: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case kMbYesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case kMbYesNo: return QMessageBox::Yes | QMessageBox::No;
    case kMbRetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
    default: return QMessageBox::Ok;
  }
}

QMessageBox::Icon IconOf(uint32_t style) {
  switch (style & 0xF0) {
    case kMbIconError: return QMessageBox::Critical;
    case kMbIconQuestion: return QMessageBox::Question;
    case kMbIconWarning: return QMessageBox::Warning;
    case kMbIconInformation: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

PromptAnswer AnswerOf(int button) {
  switch (button) {
    case QMessageBox::Ok: return PromptAnswer::kOk;
    case QMessageBox::Yes: return PromptAnswer::kYes;
    case QMessageBox::No: return PromptAnswer::kNo;
    case QMessageBox::Abort: return PromptAnswer::kAbort;
    case QMessageBox::Retry: return PromptAnswer::kRetry;
    case QMessageBox::Ignore: return PromptAnswer::kIgnore;
    // Cancel and any value without a case here both come back as kCancel.
    default: return PromptAnswer::kCancel;
  }
}

}  // namespace

PromptAnswer QtPromptService::Ask(const Prompt& prompt) {
  // A box's text may carry outside text (a host name, a file name): plain text always.
  QMessageBox box(IconOf(prompt.style), PlainWindowText(prompt.caption), QString(), ButtonsOf(prompt.style));
  // The body text goes in after construction, through SetPlainText, so it is not read as rich
  // text.
  SetPlainText(box, prompt.text);
  if (prompt.style & kMbSystemModal) {
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  return AnswerOf(box.exec());
}

}  // namespace kv

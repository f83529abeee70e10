#pragma once
// Windows that show text from outside (a mail's file names, a server's name, what a
// peer wrote into a message) show it as plain text: never as rich text, whatever tags it
// holds, and with control and direction characters neutralised (common/DisplayText.h).
// Every window of the program that may carry such text goes through these.
#include <QString>

#include <string>

class QMessageBox;

namespace kv {

// The text for a window: neutralised, its own line breaks kept.
QString PlainWindowText(const std::string& text);
// The box shows `text` as plain text, which can be selected but holds no link.
void SetPlainText(QMessageBox& box, const std::string& text);
// The text for a balloon at the tray icon, which the desktop's notification service may
// read as markup: besides the above, '<' and '>' become '‹' and '›', so that no tag
// can form in any reading.
QString BalloonText(const std::string& text);

}  // namespace kv

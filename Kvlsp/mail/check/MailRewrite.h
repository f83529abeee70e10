#pragma once
// The rewriting of a retrieved mail: every part is scanned, infected parts are removed,
// and a banner ("scanned") or a notice (what was removed) is added before the mail is
// written back.
#include <string>
#include <string_view>

class CAvMimeChecker;

// The fixed texts, before their line breaks become the mail's own.
struct MailTexts {
  static std::string ScannerName();      // "tolvenmarkgate Antivirus"
  static std::string DashLine();         // " \n", 57 '-', "\n "
  static std::string Banner();           // " \n", 57 '-', "\n This message was scanned by <scanner>.\n "
  static std::string WarningHead();      // " \nWARNING! This message had infected attachment(s):\n\n "
  static std::string RemovalTail();      // " Deleted by <scanner>"
  static std::string PartRemovalTail();  // " Deleted by  <scanner>"
  static std::string HeaderName();       // "X-tolvenmarkgate-Antivirus"
  static constexpr const char* kHeaderValue = "1.0";
};

// POP3 dot-stuffing: a line starting with "." gets one more; and its undoing.
std::string DotStuff(std::string_view text);
std::string DotUnstuff(std::string_view text);
// The same in place. Unstuffing tells whether stuffing again gives the text back (every
// line that starts with '.' started with "..").
bool DotUnstuffInPlace(std::string& text);
void DotStuffInPlace(std::string& text);

// Scans the body of a complete "+OK" RETR answer (as received: dot-stuffed, without the
// final line ".") and, when the mail is to change, replaces `body` with the rewritten
// mail (dot-stuffed again), the scanner's header field added. False when the mail goes
// on as it was received (nothing to add, or it could not be scanned), `body` unchanged;
// the trace says why.
bool ScanAndRewrite(CAvMimeChecker& checker, std::string& body);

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

// Scans the body of a complete "+OK" RETR answer (as received: dot-stuffed, without the
// final line ".") and, when the mail is to change, replaces `body` with the rewritten
// mail (dot-stuffed again) and `out` with the whole answer (status line, body, ".").
// The scanner's header field is added when `wantHeader`. False when the mail goes on as
// it was received (nothing to add, or it could not be scanned); the trace says why.
bool ScanAndRewrite(CAvMimeChecker& checker, std::string_view status, std::string_view statusText,
                    std::string& body, std::string& out, bool wantHeader);

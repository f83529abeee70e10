#pragma once
// The rewriting of a retrieved mail: every part is scanned, infected parts are removed,
// and a banner ("scanned") or a notice (what was removed) is added before the mail is
// written back.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CMimeBody.h"
#include "CMimeWriter.h"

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

// A rewritten mail as pieces to send in order: views of the received mail (read where it
// stands), of the rewriting's own texts and of its tree, all kept here.
struct CRewrittenMail {
  std::string received;  // the body of the answer, moved in
  CMimeMessage tree;
  CMimeWriter writer;
  std::vector<std::string_view> pieces;  // dot-stuffed, without the final line break
  // What the user is told of the mail: the names of what was removed (a virus), or why
  // the mail goes on without its check (empty when it was checked).
  std::vector<std::string> removed;
  std::string unchecked;
};

// Scans the body of a complete "+OK" RETR answer (as received: dot-stuffed, without the
// final line ".", in `mail.received`) and, when the mail is to change, gives the
// rewritten mail (dot-stuffed again, the scanner's header field added) as `mail.pieces`.
// False when the mail goes on as it was received (nothing to add, or it could not be
// scanned): `mail.received` is then as it came; the trace says why.
bool ScanAndRewrite(CAvMimeChecker& checker, CRewrittenMail& mail);
// The same with the rewritten mail in `body`.
bool ScanAndRewrite(CAvMimeChecker& checker, std::string& body);

#pragma once
// The mail check's notices on screen. The mail check (inside the user's mail programs)
// queues what the user should know (common/MailNoticeQueue.h) and posts one of its codes
// (-840, -842, -845, -850); at each code the tray takes the queue and shows it beside the
// icon: every virus removed and every mail left unchecked, and that a server's session
// went over TLS once per server while the program runs (a mail program polls every few
// minutes). Notices that come while earlier ones are still on screen join them: the
// notice shown then lists them all, the same text once with its count, so that none
// replaces another unread. Each notice shown is also a line of KvUi.log. What a notice
// says comes from outside (file names, server names): it is shown neutralised, one line
// each.
#include <set>
#include <string>
#include <vector>

#include "KvUi/shell/UiPorts.h"
#include "common/MailNoticeQueue.h"

namespace kv {

class MailNoticeDisplay {
 public:
  // Different notices kept at most for the one on screen (the oldest go).
  static constexpr size_t kMaxGathered = 500;

  explicit MailNoticeDisplay(ITray* tray) : tray_(tray) {}

  // Takes the queued notices and shows those the user has not been told of.
  void TakeAndShow();
  // The notices of one batch that are shown, in order (the TLS notice of a server
  // already told of is left out).
  std::vector<MailNotice> Select(std::vector<MailNotice> notices);

  // A notice's line: its text, neutralised and on one line.
  static std::string Line(const MailNotice& notice);
  static std::string Title(const std::vector<MailNotice>& shown);

 private:
  struct Gathered {
    MailNotice notice;
    int count = 1;
  };
  std::string Text() const;

  ITray* tray_;
  std::set<std::string> tls_servers_told_;
  // What the notice on screen holds, oldest first.
  std::vector<Gathered> gathered_;
};

}  // namespace kv

#pragma once
// The mail check's notices on screen. The mail check (inside the user's mail programs)
// queues what the user should know (common/MailNoticeQueue.h) and posts one of its codes
// (-840, -842, -845, -850); at each code the tray takes the queue and shows it beside the
// icon: every virus removed and every mail left unchecked, and that a server's session
// went over TLS once per server while the program runs (a mail program polls every few
// minutes). Each notice shown is also a line of KvUi.log.
#include <set>
#include <string>
#include <vector>

#include "KvUi/shell/UiPorts.h"
#include "common/MailNoticeQueue.h"

namespace kv {

class MailNoticeDisplay {
 public:
  explicit MailNoticeDisplay(ITray* tray) : tray_(tray) {}

  // Takes the queued notices and shows those the user has not been told of.
  void TakeAndShow();
  // The notices of one batch that are shown, in order (the TLS notice of a server
  // already told of is left out).
  std::vector<MailNotice> Select(std::vector<MailNotice> notices);

  static std::string Title(const std::vector<MailNotice>& shown);

 private:
  ITray* tray_;
  std::set<std::string> tls_servers_told_;
};

}  // namespace kv

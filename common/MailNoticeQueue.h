#pragma once
// What the mail check tells the user, on its way from the mail programs to the user's
// tray: a queue of notices in the user's own HKEY_CURRENT_USER, key
// "SOFTWARE\<product id>\MailNotices", one value per notice, oldest first. The mail
// check adds a notice before it posts its code, so the tray finds it when the code
// comes, however soon the mail program's session ends; the tray takes what it finds.
// Nothing else of the machine reads or writes the key.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class MailNoticeKind {
  kVirusRemoved,  // a virus was removed from a mail
  kNotChecked,    // a mail passed without its check (too big, nested too deep, ...)
  kOverTls,       // the session went over TLS: nothing of it can be checked
};

struct MailNotice {
  MailNoticeKind kind = MailNoticeKind::kNotChecked;
  std::string server;  // the mail server's name, as the check knows it
  std::string text;    // what the user reads
};

class MailNoticeQueue {
 public:
  // Notices kept at most while nobody takes them; an older one makes room for a newer.
  static constexpr size_t kMaxNotices = 50;
  // Longest text kept.
  static constexpr size_t kMaxTextBytes = 2047;

  static std::string KeyPath();
  // Adds a notice; false when the user's hive cannot be written (the notice is lost).
  static bool Push(const MailNotice& notice);
  // Takes every notice queued, oldest first, and removes them from the queue.
  static std::vector<MailNotice> TakeAll();

  // The stored form of a notice ("<kind>\t<server>\t<text>") and its reading; a value
  // that is not one gives nothing.
  static std::string Encode(const MailNotice& notice);
  static bool Decode(std::string_view stored, MailNotice& notice);
};

}  // namespace kv

/*
 * Keeps notices as per-user registry string values of the form "<kind>\t<server>\t<text>". Push
 * trims the queue to make room and then writes one newly named value. TakeAll reads each value,
 * deletes it and decodes it, in the order ValueNames lists the names.
 */
#include "common/MailNoticeQueue.h"

#include <unistd.h>

#include <atomic>

#include "platform/Clock.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"

namespace kv {
namespace {

struct KindName {
  MailNoticeKind kind;
  const char* name;
};
// The kind names of the stored form. Encode falls back to the first entry for a kind missing here.
constexpr KindName kKinds[] = {
    {MailNoticeKind::kVirusRemoved, "virus"},
    {MailNoticeKind::kNotChecked, "unchecked"},
    {MailNoticeKind::kOverTls, "tls"},
};

// Counts this process's notices, so two pushes in the same millisecond still get different value
// names. The pid keeps names of different processes apart.
std::atomic<uint32_t> g_serial{0};

// Tab is the field separator, so the server name must not contain one; NUL becomes a space as
// well.
std::string WithoutTabs(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\0') c = ' ';
  return out;
}

}  // namespace

std::string MailNoticeQueue::KeyPath() { return ProductKeyPath() + "\\MailNotices"; }

std::string MailNoticeQueue::Encode(const MailNotice& notice) {
  const char* kind = kKinds[0].name;
  for (const auto& k : kKinds)
    if (k.kind == notice.kind) kind = k.name;
  // The text may keep its tabs, because Decode takes everything after the second tab as text. Only
  // NUL is replaced.
  std::string text = notice.text.substr(0, kMaxTextBytes);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return std::string(kind) + "\t" + WithoutTabs(notice.server) + "\t" + text;
}

bool MailNoticeQueue::Decode(std::string_view stored, MailNotice& notice) {
  const size_t first = stored.find('\t');
  if (first == std::string_view::npos) return false;
  const size_t second = stored.find('\t', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view kind = stored.substr(0, first);
  for (const auto& k : kKinds) {
    if (kind != k.name) continue;
    notice.kind = k.kind;
    notice.server = std::string(stored.substr(first + 1, second - first - 1));
    // The text is cut to kMaxTextBytes again on reading.
    notice.text = std::string(stored.substr(second + 1, kMaxTextBytes));
    return true;
  }
  return false;
}

bool MailNoticeQueue::Push(const MailNotice& notice) {
  auto key = RegistryKey::Create(RegistryHive::CurrentUser, KeyPath());
  if (!key) return false;
  // The oldest make room; a name of its own for every notice of every process.
  if (auto names = key->ValueNames(); names && names->size() >= kMaxNotices) {
    // Deletes the first size−kMaxNotices+1 names listed, leaving room for the new one. With 50
    // names, only index 0 goes.
    for (size_t i = 0; i + kMaxNotices <= names->size(); ++i) (void)key->DeleteValue((*names)[i]);
  }
  const std::string name = std::to_string(CalendarNowMs()) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(++g_serial);
  return !key->SetString(name, Encode(notice));
}

std::vector<MailNotice> MailNoticeQueue::TakeAll() {
  std::vector<MailNotice> out;
  auto key = RegistryKey::Open(RegistryHive::CurrentUser, KeyPath());
  if (!key) return out;
  auto names = key->ValueNames();
  if (!names) return out;
  for (const auto& name : *names) {
    auto stored = key->GetString(name);
    (void)key->DeleteValue(name);
    MailNotice notice;
    if (stored && Decode(*stored, notice)) out.push_back(std::move(notice));
  }
  return out;
}

}  // namespace kv

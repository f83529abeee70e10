#include "KvUi/shell/MailNoticeDisplay.h"

#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"

namespace kv {

std::vector<MailNotice> MailNoticeDisplay::Select(std::vector<MailNotice> notices) {
  std::vector<MailNotice> shown;
  for (auto& n : notices) {
    if (n.kind == MailNoticeKind::kOverTls && !tls_servers_told_.insert(n.server).second) continue;
    shown.push_back(std::move(n));
  }
  return shown;
}

std::string MailNoticeDisplay::Title(const std::vector<MailNotice>& shown) {
  bool virus = false, unchecked = false;
  for (const auto& n : shown) (n.kind == MailNoticeKind::kVirusRemoved ? virus : unchecked) = true;
  if (virus && !unchecked) return "Virus removed from mail";
  if (unchecked && !virus) return "Mail not checked for viruses";
  return std::string(GetBrand().GetProductName()) + ": mail";
}

void MailNoticeDisplay::TakeAndShow() {
  const std::vector<MailNotice> shown = Select(MailNoticeQueue::TakeAll());
  if (shown.empty()) return;
  std::string text;
  for (const auto& n : shown) {
    text += (text.empty() ? "" : "\n") + n.text;
    UiLog("notice shown: " + n.text);
  }
  if (tray_) tray_->ShowNotice(Title(shown), text, true);
}

}  // namespace kv

/*
 * Takes queued mail notices, filters them through Select, merges them into gathered_ and shows
 * them all in one tray notice. gathered_ lasts only while the tray reports a notice showing, so
 * later batches join the one on screen. tls_servers_told_ lasts as long as the object.
 */
#include "KvUi/shell/MailNoticeDisplay.h"

#include "KvUi/shell/UiLog.h"
#include "common/Brand.h"
#include "common/DisplayText.h"

namespace kv {

std::vector<MailNotice> MailNoticeDisplay::Select(std::vector<MailNotice> notices) {
  std::vector<MailNotice> shown;
  for (auto& n : notices) {
    // insert gives false for a server already seen, so each server's TLS notice passes only the
    // first time.
    if (n.kind == MailNoticeKind::kOverTls && !tls_servers_told_.insert(n.server).second) continue;
    shown.push_back(std::move(n));
  }
  return shown;
}

std::string MailNoticeDisplay::Line(const MailNotice& notice) { return NeutralOutsideText(notice.text); }

std::string MailNoticeDisplay::Title(const std::vector<MailNotice>& shown) {
  bool virus = false, unchecked = false;
  // Every kind other than kVirusRemoved, TLS notices included, counts as unchecked mail.
  for (const auto& n : shown) (n.kind == MailNoticeKind::kVirusRemoved ? virus : unchecked) = true;
  // A mix of kinds, or no notices, falls through to the product name title.
  if (virus && !unchecked) return "Virus removed from mail";
  if (unchecked && !virus) return "Mail not checked for viruses";
  return std::string(GetBrand().GetProductName()) + ": mail";
}

std::string MailNoticeDisplay::Text() const {
  std::string text;
  for (const auto& g : gathered_) {
    text += (text.empty() ? "" : "\n") + Line(g.notice);
    // A text seen three times reads "<line> (3 times)".
    if (g.count > 1) text += " (" + std::to_string(g.count) + " times)";
  }
  return text;
}

void MailNoticeDisplay::TakeAndShow() {
  const std::vector<MailNotice> shown = Select(MailNoticeQueue::TakeAll());
  if (shown.empty()) return;
  // With no notice on screen, or no tray, the batch starts a fresh list instead of joining old
  // ones.
  if (!tray_ || !tray_->IsNoticeShowing()) gathered_.clear();
  for (const auto& n : shown) {
    UiLog("notice shown: " + Line(n));
    bool joined = false;
    for (auto& g : gathered_) {
      // Notices merge only when both kind and text match exactly.
      if (g.notice.kind == n.kind && g.notice.text == n.text) {
        ++g.count;
        joined = true;
        break;
      }
    }
    if (!joined) gathered_.push_back({n, 1});
  }
  // Only the newest 500 stay: with 503 gathered, the first 3 are dropped.
  if (gathered_.size() > kMaxGathered) gathered_.erase(gathered_.begin(), gathered_.end() - kMaxGathered);
  std::vector<MailNotice> all;
  for (const auto& g : gathered_) all.push_back(g.notice);
  // The title comes from everything gathered, not just this batch, because the shown text covers
  // them all.
  if (tray_) tray_->ShowNotice(Title(all), Text(), true);
}

}  // namespace kv

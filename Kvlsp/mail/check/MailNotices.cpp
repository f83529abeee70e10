/*
 * Posts notices to the user interface and keeps one channel's progress. Each CMailProgress takes
 * an id, writes its latest text under its own registry key, and posts that id. Its destruction
 * posts the channel's end and deletes the key. Update throttles reports so that not every chunk of
 * a message is posted.
 */
#include "MailNotices.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "common/Brand.h"
#include "platform/MessageChannel.h"
#include "platform/RegistryKey.h"
#include "ProductPaths.h"

void NotifyUi(int code, int64_t value) {
  const kv::Brand& brand = kv::GetBrand();
  // Registered once per process, at the first call.
  static const uint32_t message = kv::MessageChannel::RegisterMessage(brand.GetUiMessageName());
  auto window = kv::MessageChannel::FindWindow(brand.GetHelperWindowName(), brand.GetHelperWindowName());
  // A found window that accepts the post ends here. With no window, or a failed post, the notice
  // is broadcast instead.
  if (window && !kv::MessageChannel::Post(*window, message, code, value)) return;
  (void)kv::MessageChannel::Broadcast(message, code, value);
}

namespace {
std::atomic<uint32_t> g_next_channel{0};
}  // namespace

CMailProgress::CMailProgress() {
  uint32_t n = ++g_next_channel;
  // Zero is skipped when the 32-bit count wraps, so the low half is never 0.
  if (n == 0) n = ++g_next_channel;
  id_ = static_cast<uint64_t>(::getpid()) << 32 | n;
}

CMailProgress::~CMailProgress() {
  // Failures are swallowed because a destructor must not throw.
  try {
    NotifyUi(kNoticeChannelEnd, static_cast<int64_t>(id_));
    (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::CurrentUser, KeyPath());
  } catch (...) {
  }
}

std::string CMailProgress::KeyPath() const { return GetProductKeyPath() + "\\" + std::to_string(id_); }

void CMailProgress::ResetBytes() {
  last_bytes_ = 0;
  last_percent_ = 0;
}

bool CMailProgress::Update(uint32_t message, size_t listCount, uint64_t received, uint64_t total, bool byteMode,
                           std::string_view user, std::string_view server) {
  if (user.empty() || message == 0 || total == 0) return false;
  const std::string u(user), s(server);
  char text[kMaxTextBytes + 1];
  if (byteMode) {
    if (received == 0 || received < last_bytes_ ||
        (received - last_bytes_) * 100 < kByteGrowthPercent * received) {
      return false;
    }
    last_bytes_ = received;
    std::snprintf(text, sizeof(text), "Scanning message %u (scanned %llu bytes) for %s from %s", message,
                  static_cast<unsigned long long>(received), u.c_str(), s.c_str());
  } else {
    // 64 bits: bytes times 100 overflow 32.
    const uint64_t percent = received * 100 / total;
    // With a last report at 10%, the next needs 16%; receiving 170 of 1000 bytes gives 17 and
    // reports.
    if (percent < last_percent_ + kPercentStep) return false;
    last_percent_ = percent;
    std::snprintf(text, sizeof(text), "Scanning message %u/%zu (%llu %c) for %s from %s", message, listCount,
                  static_cast<unsigned long long>(percent), '%', u.c_str(), s.c_str());
  }
  Report(text);
  return true;
}

void CMailProgress::Report(const std::string& text) {
  // Registry failures only mean the text is not kept.
  if (auto key = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, KeyPath())) (void)key->SetString("msg", text);
  NotifyUi(started_ ? kNoticeProgress : kNoticeProgressFirst, static_cast<int64_t>(id_));
  started_ = true;
}

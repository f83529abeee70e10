/*
 * Keeps the failure score and back-off of an upstream. NoteFailure adds weight to failures and
 * sets or grows timeout, NoteSuccess clears the record, and IsUsable compares failures with
 * threshold and the time since changed.
 */
#include "pool/UpstreamHealth.h"

#include <algorithm>

#include "http/RequestKind.h"
#include "system/Log.h"

void UpstreamHealth::Reset(int reliable, uint64_t now) {
  failures = 0;
  timeout = 0;
  other_server_reached = false;
  // Example: reliable 1 gives threshold 2, reached by two heavy failures or four light ones.
  threshold = reliable + 1;
  changed = now;
}

void UpstreamHealth::NoteSuccess(int reliable, uint64_t now) { Reset(reliable, now); }

void UpstreamHealth::NoteFailure(int reliable, int kind, int subkind, uint64_t now) {
  const bool heavy = kind == kPage || (kind == kRedir && subkind == 1);
  double add = 0;
  // A reliable upstream counts only failures of the page, redirect and unknown kinds; an
  // unreliable one counts every kind.
  if (reliable > 0) {
    if (kind == kPage || kind == kRedir || kind == kUnknown || kind == kUnknownNonPageMaybe) add = heavy ? 1.0 : 0.5;
  } else {
    add = heavy ? 1.0 : 0.5;
  }
  if (add == 0) return;
  failures += add;
  const double t = threshold;
  // The first crossing of the threshold sets a short time-out. Beyond threshold + 1 it grows: it
  // doubles, capped at kMaxTimeoutMs, when an origin was reached, and otherwise rises by half
  // without a cap.
  if (failures >= t && failures < t + 1) {
    if (reliable >= 1) {
      timeout = kind == kPage ? 30000 : 2000;
    } else {
      timeout = kind == kPage ? 60000 : 5000;
    }
  } else if (failures >= t + 1) {
    const uint64_t minimum = reliable >= 1 ? 2 * 60000 : 3 * 60000;
    if (other_server_reached) {
      timeout = std::min(std::max(2 * timeout, minimum), kMaxTimeoutMs);
    } else {
      timeout = std::max(static_cast<uint64_t>(static_cast<double>(timeout) * 1.5), minimum);
    }
  }
  changed = now;
  // Each failure clears the origin flag, so only an origin reached since the last failure speeds
  // the growth.
  other_server_reached = false;
}

bool UpstreamHealth::IsUsable(uint64_t now) const {
  if (failures < threshold) return true;
  const uint64_t delta = now - changed;
  if (delta > timeout) {
    Log::Get().Print(Log::kAlways, "Proxy attempt after %d minutes; failures=%4.2f delta=%d ms\n",
                     static_cast<int>(timeout / 60000), failures, static_cast<int>(delta));
    return true;
  }
  Log::Get().Print(Log::kAlways, "Proxy is bad; timeout=%d minutes; failures=%4.2f delta=%d ms\n",
                   static_cast<int>(timeout / 60000), failures, static_cast<int>(delta));
  return false;
}

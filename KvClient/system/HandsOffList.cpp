/*
 * Keeps a newest-first deque of timed URL entries. Find prunes expired entries on each call before
 * it matches, so Size may still count entries that have already expired.
 */
#include "system/HandsOffList.h"

#include "system/SystemClock.h"

// An empty function falls back to TickMs, so ticks_ always has a target when it is called.
HandsOffList::HandsOffList(TickSource ticks) : ticks_(ticks ? std::move(ticks) : TickSource(&TickMs)) {}

bool HandsOffList::Add(std::string_view url, uint32_t value) {
  if (url.empty() || entries_.size() >= kMaxEntries) return false;
  if (url.size() > kMaxUrlChars) url = url.substr(0, kMaxUrlChars);
  entries_.push_front(Entry{std::string(url), value, ticks_()});
  return true;
}

uint32_t HandsOffList::Find(std::string_view url) {
  uint64_t now = ticks_();
  std::erase_if(entries_, [now](const Entry& e) { return now - e.added > kLifetimeMs; });
  for (const Entry& e : entries_) {
    if (SameUrlBarTrailingSlash(e.url, url)) return e.value;
  }
  return 0;
}

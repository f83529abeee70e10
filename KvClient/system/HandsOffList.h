#pragma once
// URLs that the proxy must leave to the server for a while (a refresh the user asked
// for): each entry holds the URL, a value and the tick it was added; entries live 15
// minutes.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include "adclass/MatchUrl.h"

class HandsOffList {
 public:
  static constexpr size_t kMaxUrlChars = 8190;
  static constexpr size_t kMaxEntries = 523265;
  static constexpr uint64_t kLifetimeMs = 15 * 60 * 1000;

  using TickSource = std::function<uint64_t()>;
  // The tick source defaults to TickMs().
  explicit HandsOffList(TickSource ticks = {});

  // Inserts at the front (newest first); an empty URL is ignored. Returns false when
  // the URL was ignored or the list is full.
  bool Add(std::string_view url, uint32_t value);
  // Drops entries older than 15 minutes, then returns the value of the first entry
  // whose URL equals url or differs from it only by one trailing '/'; 0 when none.
  uint32_t Find(std::string_view url);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string url;
    uint32_t value;
    uint64_t added;
  };
  TickSource ticks_;
  std::deque<Entry> entries_;
};


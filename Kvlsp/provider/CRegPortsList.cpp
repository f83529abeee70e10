/*
 * Reads the registry key's port-named values into a list of ports with force bits, kept behind a
 * lock. Reload builds the new list without the lock and then swaps it in, so lookups see either
 * the old list or the new one whole. When the key fails to open, the list is empty and black-list
 * mode is off. Find reloads first, while Contains, IsBlackListOn and Entries read what the last
 * Reload stored.
 */
#include "CRegPortsList.h"

#include <charconv>

#include "Kvlsp/support/ProductPaths.h"
#include "platform/RegistryKey.h"

namespace kvlsp {

namespace {

// A decimal port 1..65535, or 0.
uint16_t PortOfName(std::string_view t) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // For example, "25" gives 25, while "25a", "0", "70000" and "" give 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v == 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

// The first four bytes of the data as a little-endian number, whatever the type.
uint32_t LowBits(const std::string& data) {
  uint32_t v = 0;
  // Bytes past the fourth are ignored and shorter data fills only the low bytes, so a single byte
  // 3 gives 3.
  for (size_t i = 0; i < data.size() && i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * i);
  return v;
}

}  // namespace

CRegPortsList::CRegPortsList() : CRegPortsList(GetAdvKeyPath()) {}

CRegPortsList::CRegPortsList(std::string keyPath) : keyPath_(std::move(keyPath)) {}

bool CRegPortsList::Reload() {
  std::vector<Entry> entries;
  bool blackList = false;
  bool opened = false;
  if (auto key = kv::RegistryKey::Open(GetRegRoot(), keyPath_)) {
    opened = true;
    // Black-list mode depends only on whether the subkey opens.
    blackList = key->OpenSubKey("BL").ok();
    if (auto names = key->ValueNames()) {
      for (const auto& name : *names) {
        const uint16_t port = PortOfName(name);
        if (port == 0) continue;
        auto value = key->GetValue(name);
        if (!value) continue;
        const uint32_t bits = LowBits(value->data);
        // In black-list mode every port-named value is listed with force false, whatever its bits.
        // Otherwise bit 0 admits the port and bit 1 sets force, so data 3 gives a forced entry and
        // data 2 gives none.
        if (blackList) {
          entries.push_back({port, false});
        } else if (bits & 1) {
          entries.push_back({port, (bits & 2) != 0});
        }
      }
    }
  }
  // Only the swap is locked, so the registry read does not hold up lookups.
  std::lock_guard<std::mutex> l(lock_);
  entries_ = std::move(entries);
  blackListOn_ = blackList;
  return opened;
}

bool CRegPortsList::Find(uint16_t port, bool* force) {
  Reload();
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& e : entries_) {
    if (e.port == port) {
      // When two value names parse to the same port, such as "25" and "025", the first entry's
      // force bit is reported.
      if (force) *force = e.force;
      return true;
    }
  }
  return false;
}

bool CRegPortsList::Contains(uint16_t port, bool force) const {
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& e : entries_) {
    if (e.port == port && e.force == force) return true;
  }
  return false;
}

bool CRegPortsList::IsBlackListOn() const {
  std::lock_guard<std::mutex> l(lock_);
  return blackListOn_;
}

std::vector<CRegPortsList::Entry> CRegPortsList::Entries() const {
  std::lock_guard<std::mutex> l(lock_);
  return entries_;
}

}  // namespace kvlsp

#pragma once
// The list of the running copies of the user interface of every logon, as it is kept in
// the shared file of the instance channel. Our own binary format, little-endian:
//   "KVXP", u32 version (1), u8 busy, u32 speed, u32 stamp, u32 state, u32 count,
//   then per entry: u16 user length, the user's bytes, u32 process id, u32 flags,
//   u32 state.
// Bounded: at most kMaxBytes in all, kMaxEntries entries, kMaxUserBytes per user name.
// Contents that break any rule, or that have bytes after the last entry, read as an
// empty list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

// One copy of the user interface.
struct UiXpData {
  static constexpr uint32_t kActive = 1;  // flags bit 0: the product is enabled in this copy

  std::string user;
  uint32_t processId = 0;
  uint32_t flags = 0;
  uint32_t state = 0;  // the copy's last published proxy state

  bool IsActive() const { return (flags & kActive) != 0; }
  // Two entries are the same copy.
  bool IsSameCopy(const UiXpData& other) const { return user == other.user && processId == other.processId; }
  bool operator==(const UiXpData&) const = default;
};

struct InstanceList {
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kMaxBytes = 65535;
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxUserBytes = 260;

  // The fields every copy shares.
  bool busy = false;
  uint32_t speed = 0;
  uint32_t stamp = 0;
  uint32_t state = 0;
  std::vector<UiXpData> entries;

  // Nothing when the list breaks a bound (too many entries, a user name too long).
  std::optional<std::string> Encode() const;
  // An empty list for anything malformed.
  static InstanceList Decode(std::span<const uint8_t> bytes);
  bool operator==(const InstanceList&) const = default;
};

}  // namespace kv

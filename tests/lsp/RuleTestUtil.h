#pragma once
// Shared pieces of the rule tests: destinations, and the parental-control store as the
// user interface saves it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/PControlStore.h"
#include "common/SwapNibbles.h"
#include "platform/Paths.h"

namespace kvtest::lsp {

inline sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The spyware database of a KV_ROOT, stored as the product stores it.
inline void WriteDbDef(const std::filesystem::path& root, std::string text) {
  std::filesystem::create_directories(root / "data");
  kv::SwapNibbles(text.data(), text.size());
  std::ofstream(root / "data" / "db.def", std::ios::binary) << text;
}

// Saves the store of the KV_ROOT in force with the common writer: `enabled`, one record
// for all users with the blocked-sites list holding `blockedSite` (none when empty).
inline bool SavePcStore(int enabled, const std::string& blockedSite) {
  kv::PControlData data;
  data.Enabled = enabled;
  data.SFEnabled = 1;
  data.Password = "00000000000000000000000000000000";
  data.AllUsers.PolicyType = 1;
  if (!blockedSite.empty()) data.AllUsers.Sites.push_back({blockedSite, 0, 1, 0});
  data.AllUsers.Dirty = 1;
  data.Dirty = 1;
  return kv::PControlStore(kv::ProductId(), kv::PcsScheme::kCurrent).Save(data, std::chrono::seconds(2));
}

}  // namespace kvtest::lsp

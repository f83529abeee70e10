#pragma once
// Dumps of the registry stand-in for golden comparisons: every key and typed value,
// bytes exact, and the lines in which two dumps differ.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/RegistryKey.h"

namespace kvtest {

using RegistryDump = std::map<std::string, std::string>;

inline std::string HexBytes(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The key at `path` and everything below it, as "<tag><path>" = "key" and
// "<tag><path> : <value>" = "<type> <hex>"; a key for which `skip` holds is left out
// with everything below it.
inline void DumpRegistryKey(kv::RegistryHive hive, const std::string& path, const std::string& tag, RegistryDump& out,
                            const std::function<bool(const std::string&)>& skip = {}) {
  auto key = kv::RegistryKey::Open(hive, path);
  if (!key.ok()) return;
  if (skip && skip(path)) return;
  out[tag + path] = "key";
  auto names = key->ValueNames();
  auto subs = key->SubKeyNames();
  for (const auto& name : *names) {
    auto v = key->GetValue(name);
    out[tag + path + " : " + name] = std::to_string(v->type) + " " + HexBytes(v->data);
  }
  for (const auto& sub : *subs) DumpRegistryKey(hive, path.empty() ? sub : path + "\\" + sub, tag, out, skip);
}

// The entries in which two dumps differ, one line each.
inline std::vector<std::string> DiffDumps(const RegistryDump& a, const RegistryDump& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) {
    if (auto it = b.find(k); it == b.end() || it->second != v) out.push_back("- " + k + " = " + v);
  }
  for (const auto& [k, v] : b) {
    if (auto it = a.find(k); it == a.end() || it->second != v) out.push_back("+ " + k + " = " + v);
  }
  return out;
}

}  // namespace kvtest

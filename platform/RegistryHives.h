#pragma once
// Which file of HKEY_LOCAL_MACHINE holds a key or value. Internal to the registry.
//
// HKEY_LOCAL_MACHINE is two hives once the machine-wide places are installed:
//   machine hive  root-owned, world-readable, written by root only: everything outside
//                 the product key, and inside it what says where traffic goes or what
//                 code loads (the table in RegistryHives.cpp)
//   product hive  root and the product's group, group-writable: the rest of the
//                 product key, which the product's programs write at run time
// The hive root, "SOFTWARE" and the product key itself exist in both; their subkeys
// and values are routed by name. Without an install both are one private file.
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class MachineRoute {
  kMachine,  // the key and everything below it live in the machine hive
  kProduct,  // ... in the product hive
  kBoth,     // an ancestor of product-hive keys: the root, "SOFTWARE", the product key
};

// The route of an HKEY_LOCAL_MACHINE key, by its names from the hive root.
MachineRoute RouteMachineKey(const std::vector<std::string>& names);
// For a key of route kBoth: true when the value belongs to the machine hive.
bool IsMachineValue(const std::vector<std::string>& key_names, std::string_view value_name);

}  // namespace kv

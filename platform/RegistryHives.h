#pragma once
// Which file of HKEY_LOCAL_MACHINE holds a key or value. Internal to the registry.
//
// HKEY_LOCAL_MACHINE is three files once the machine-wide places are installed:
//   machine hive  root-owned, world-readable, written by root only: everything outside
//                 the product key, and inside it what says where traffic goes, what
//                 code loads, and what protects or configures the programs of every
//                 user (the table in RegistryHives.cpp)
//   user's hive   the calling user's own HKEY_CURRENT_USER file: that user's own
//                 choices (the settings pages' values) and what that user's programs
//                 tell each other (host look-ups, questions, refresh requests), so that
//                 every user's programs read only that user's values
//   product hive  root and the product's group, group-writable: the rest of the
//                 product key, records the product's programs keep at run time that
//                 no program takes as an instruction or an answer
// The hive root, "SOFTWARE", the product key itself and its subkeys that hold values
// of several files (or have subkeys routed elsewhere) exist in each; their subkeys and
// values are routed by name. Without an install all of it is one private file.
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class HiveFile {
  kMachine,
  kProduct,
  kUser,
};

enum class MachineRoute {
  kMachine,  // the key and everything below it live in the machine hive
  kProduct,  // ... in the product hive
  kUser,     // ... in the calling user's hive
  kSplit,    // a key of several files: its values and subkeys are routed by name
};

// The route of an HKEY_LOCAL_MACHINE key, by its names from the hive root.
MachineRoute RouteMachineKey(const std::vector<std::string>& names);
// For a key of route kSplit: the file of one of its values.
HiveFile RouteMachineValue(const std::vector<std::string>& key_names, std::string_view value_name);
// The keys of route kSplit that hold machine values (the product key first), as paths
// from the hive root: made in the machine hive at install, so that reading a machine
// value needs no other file.
std::vector<std::string> SplitMachineKeys();

}  // namespace kv

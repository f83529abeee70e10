#pragma once
// Registry key classes of the parental-control store. Neither value names nor values
// are kept readable: both classes replace the typed value operations of CUiRegistry;
// opening, closing, paths, subkey enumeration and deletion stay as they are.
//
//   CCryptUiRegistry     layout "PCS2": every plain value name is stored under the
//                        neutral name that PcsValueNameTable() pairs with it (names
//                        compared without regard to case; a name not in the table is
//                        the key's default value), every value as REG_BINARY of the
//                        nibble-swapped text and its terminating zero. Integers are
//                        stored as their "%d" text.
//   CCryptUiRegistryOld  layout "PCS": value names and texts nibble-swapped byte by
//                        byte and stored as REG_SZ.
//
// The store's writer (the user interface) and its readers (the client library, the
// layered provider) use these classes and this one table.
#include <array>
#include <string>
#include <string_view>

#include "common/CUiRegistry.h"

namespace kv {

struct PcsValueName {
  const char* plain;
  const char* stored;
};

inline constexpr size_t kPcsValueNameCount = 12;

// The fixed table of the store's value names.
const std::array<PcsValueName, kPcsValueNameCount>& PcsValueNameTable();

// The stored name of a plain name ("" when it is not in the table), and back.
std::string PcsStoredName(std::string_view plain);
std::string PcsPlainName(std::string_view stored);

class CCryptUiRegistry : public CUiRegistry {
 public:
  explicit CCryptUiRegistry(int selector = 0) : CUiRegistry(selector) {}

  int EnumValues(std::list<std::string>& list) override;
  bool SetString(const std::string& name, const std::string& text) override;
  bool SetDword(const std::string& name, uint32_t value) override;
  std::string GetString(const std::string& name) override;
  uint32_t GetDword(const std::string& name) override;
};

class CCryptUiRegistryOld : public CUiRegistry {
 public:
  explicit CCryptUiRegistryOld(int selector = 0) : CUiRegistry(selector) {}

  int EnumValues(std::list<std::string>& list) override;
  bool SetString(const std::string& name, const std::string& text) override;
  bool SetDword(const std::string& name, uint32_t value) override;
  std::string GetString(const std::string& name) override;
  uint32_t GetDword(const std::string& name) override;
};

// The number a stored integer text stands for, as atoi reads it (leading blanks and a
// sign allowed, digits up to the first other character; no number reads as 0), kept
// within the 32-bit range.
int32_t ParseStoredInteger(std::string_view text);

}  // namespace kv

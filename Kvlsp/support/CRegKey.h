#pragma once
// A registry key reference: a root, a subkey path and, while open, the key itself.
// The typed queries open the key for their own call and close it again; the
// enumerations work on the key opened with OpenRead or OpenWrite. Enumerations answer
// like the Win32 calls they stand for: 0, ERROR_MORE_DATA when a name (or the data)
// does not fit the 256-byte buffer, ERROR_NO_MORE_ITEMS past the end, another Win32
// error number otherwise. Nothing throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/RegistryKey.h"

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;

class CRegKey {
 public:
  // Size of the name and data buffers of the enumerations, terminating zero included.
  static constexpr size_t kEnumBufferBytes = 256;

  CRegKey(kv::RegistryHive root, std::string_view subKey);
  ~CRegKey();
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;

  // Open the existing key into the held handle; true on success.
  bool OpenWrite();
  bool OpenRead();
  // Opens the key for reading into the caller's handle; the held one is not touched.
  bool OpenReadInto(kv::RegistryKey& out) const;
  void Close();
  bool IsOpen() const { return key_.has_value(); }

  bool QueryDword(std::string_view name, uint32_t& value) const;
  // The text up to its first zero byte; false when the value is missing.
  bool QueryString(std::string_view name, std::string& value) const;
  // The value's raw bytes; false when the key or the value cannot be read.
  bool QueryRaw(std::string_view name, std::string& data) const;
  // Writes a REG_SZ value into the existing key.
  bool SetString(std::string_view name, std::string_view text) const;

  uint32_t EnumDwordValue(uint32_t index, std::string& name, uint32_t& value) const;
  uint32_t EnumSubKey(uint32_t index, std::string& name) const;
  uint32_t EnumStringValue(uint32_t index, std::string& name, std::string& data, uint32_t& type) const;

  kv::RegistryHive Root() const { return root_; }
  const std::string& SubKey() const { return subKey_; }

 private:
  std::optional<kv::RegistryKey> OpenKey() const;
  uint32_t EnumValue(uint32_t index, std::string& name, kv::RegistryValue& value) const;

  kv::RegistryHive root_;
  std::string subKey_;
  std::optional<kv::RegistryKey> key_;
};

/*
 * Wraps kv::RegistryKey. The typed queries and SetString open a fresh key per call through OpenKey
 * and drop it on return; the enumerations read key_, held between OpenRead or OpenWrite and Close,
 * and turn registry errors into Win32 numbers.
 */
#include "CRegKey.h"

#include <cstring>

CRegKey::CRegKey(kv::RegistryHive root, std::string_view subKey) : root_(root), subKey_(subKey) {}

CRegKey::~CRegKey() { Close(); }

std::optional<kv::RegistryKey> CRegKey::OpenKey() const {
  auto key = kv::RegistryKey::Open(root_, subKey_);
  if (!key.ok()) return std::nullopt;
  return std::move(key).value();
}

bool CRegKey::OpenWrite() {
  // Closing first means a failed open leaves no key held.
  Close();
  key_ = OpenKey();
  return key_.has_value();
}

// Reading and writing open the key the same way.
bool CRegKey::OpenRead() { return OpenWrite(); }

bool CRegKey::OpenReadInto(kv::RegistryKey& out) const {
  auto key = OpenKey();
  if (!key) return false;
  out = std::move(*key);
  return true;
}

void CRegKey::Close() { key_.reset(); }

bool CRegKey::QueryDword(std::string_view name, uint32_t& value) const {
  auto key = OpenKey();
  if (!key) return false;
  auto v = key->GetValue(name);
  // Only a value of exactly 4 bytes counts as a DWORD; its bytes are copied as they are.
  if (!v.ok() || v.value().data.size() != 4) return false;
  uint32_t n = 0;
  std::memcpy(&n, v.value().data.data(), 4);
  value = n;
  return true;
}

bool CRegKey::QueryString(std::string_view name, std::string& value) const {
  std::string data;
  if (!QueryRaw(name, data)) return false;
  // Without a zero byte find gives npos and the whole data is kept.
  value = data.substr(0, data.find('\0'));
  return true;
}

bool CRegKey::QueryRaw(std::string_view name, std::string& data) const {
  auto key = OpenKey();
  if (!key) return false;
  auto v = key->GetValue(name);
  if (!v.ok()) return false;
  data = std::move(v.value().data);
  return true;
}

bool CRegKey::SetString(std::string_view name, std::string_view text) const {
  auto key = OpenKey();
  if (!key) return false;
  // The key's SetString gives a falsy result on success, so true means written.
  return !key->SetString(name, text, kv::REG_SZ);
}

uint32_t CRegKey::EnumValue(uint32_t index, std::string& name, kv::RegistryValue& value) const {
  if (!key_) return ERROR_INVALID_HANDLE;
  auto n = key_->ValueNameAt(index);
  if (!n.ok()) {
    // An index past the last entry shows as no_such_file_or_directory, reported as
    // ERROR_NO_MORE_ITEMS.
    return n.error() == std::errc::no_such_file_or_directory ? ERROR_NO_MORE_ITEMS
                                                             : kv::RegistryErrorToWin32(n.error());
  }
  auto v = key_->GetValue(n.value());
  if (!v.ok()) return kv::RegistryErrorToWin32(v.error());
  name = std::move(n).value();
  value = std::move(v).value();
  return ERROR_SUCCESS;
}

uint32_t CRegKey::EnumDwordValue(uint32_t index, std::string& name, uint32_t& value) const {
  std::string n;
  kv::RegistryValue v;
  if (uint32_t err = EnumValue(index, n, v)) return err;
  // A name needs room for its terminating zero in the 256 bytes; data shorter than 4 bytes fills
  // only the low bytes of a zeroed value, and empty data gives 0.
  if (n.size() >= kEnumBufferBytes || v.data.size() > 4) return ERROR_MORE_DATA;
  uint32_t d = 0;
  std::memcpy(&d, v.data.data(), v.data.size());
  name = std::move(n);
  value = d;
  return ERROR_SUCCESS;
}

uint32_t CRegKey::EnumSubKey(uint32_t index, std::string& name) const {
  if (!key_) return ERROR_INVALID_HANDLE;
  auto n = key_->SubKeyNameAt(index);
  if (!n.ok()) {
    return n.error() == std::errc::no_such_file_or_directory ? ERROR_NO_MORE_ITEMS
                                                             : kv::RegistryErrorToWin32(n.error());
  }
  if (n.value().size() >= kEnumBufferBytes) return ERROR_MORE_DATA;
  name = std::move(n).value();
  return ERROR_SUCCESS;
}

uint32_t CRegKey::EnumStringValue(uint32_t index, std::string& name, std::string& data,
                                  uint32_t& type) const {
  std::string n;
  kv::RegistryValue v;
  if (uint32_t err = EnumValue(index, n, v)) return err;
  // The data may fill all 256 bytes while the name must leave one for its zero; the data is then
  // cut at its first zero byte.
  if (n.size() >= kEnumBufferBytes || v.data.size() > kEnumBufferBytes) return ERROR_MORE_DATA;
  name = std::move(n);
  data = v.data.substr(0, v.data.find('\0'));
  type = v.type;
  return ERROR_SUCCESS;
}

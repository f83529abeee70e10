/*
 * Wraps one open registry key of one root in typed reads and writes. Every getter and setter fails
 * by throwing CUiRegException, whose kind says whether a write failed, a read failed or the type
 * or size was wrong. Each getter first checks that a key is open, then reads the whole value with
 * RegistryKey::GetValue, then checks its type and size. Open, Attach and Close replace the single
 * key and path the object holds. DeleteKeyRecursive opens its own keys below the root and never
 * touches the open one.
 */
#include "common/CUiRegistry.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kv {
namespace {

// These are the Win32 error numbers ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER and
// ERROR_MORE_DATA, carried in CUiRegException::error.
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorMoreData = 234;

// Selectors 1 to 3 pick their own hive; 0, and any number outside 1 to 3 such as -1 or 7, lands on
// LocalMachine.
RegistryHive HiveOf(int selector) {
  switch (selector) {
    case 1:
      return RegistryHive::ClassesRoot;
    case 2:
      return RegistryHive::CurrentUser;
    case 3:
      return RegistryHive::Users;
    default:
      return RegistryHive::LocalMachine;
  }
}

// For example, kind 2, name "Port" and error 2 give: registry: reading value "Port" failed (error
// 2). Any kind other than 1 or 2 reads as "wrong type or size of".
std::string Describe(uint32_t kind, const std::string& name, uint32_t error) {
  const char* what = kind == CUiRegException::kWriteFailed  ? "writing"
                     : kind == CUiRegException::kReadFailed ? "reading"
                                                            : "wrong type or size of";
  return std::string("registry: ") + what + " value \"" + name + "\" failed (error " + std::to_string(error) + ")";
}

}  // namespace

// text_ is built from this->valueName because the parameter was moved from. This works because
// valueName is declared before text_ and so is set first.
CUiRegException::CUiRegException(uint32_t kind, std::string valueName, uint32_t error)
    : valueName(std::move(valueName)), error(error), kind(kind), text_(Describe(kind, this->valueName, error)) {}

CUiRegistry::CUiRegistry(int selector) : root(HiveOf(selector)) {}

CUiRegistry::~CUiRegistry() { Close(false); }

bool CUiRegistry::Open(const std::string& keyPath, bool create) {
  Close(true);
  // An empty path with create set still goes to Open, so the root itself is opened and nothing is
  // created.
  auto opened = create && !keyPath.empty() ? RegistryKey::Create(root, keyPath) : RegistryKey::Open(root, keyPath);
  if (!opened) return false;
  key = std::move(*opened);
  path = keyPath;
  return true;
}

bool CUiRegistry::OpenWithAccess(const std::string& keyPath, bool create, uint32_t callAccess) {
  // KEY_SET_VALUE or KEY_CREATE_SUB_KEY asked: refused when this process cannot write the store.
  if ((callAccess & 0x6) != 0 && !RegistryKey::CanWriteHive(root)) {
    Close(true);
    return false;
  }
  // The member holds the call's mask only while Open runs and is put back afterwards, whether Open
  // succeeded or not.
  uint32_t saved = std::exchange(access, callAccess);
  bool ok = Open(keyPath, create);
  access = saved;
  return ok;
}

void CUiRegistry::Close(bool flushOnly) {
  // Only Close(true), as called by Open and Attach, flushes; the destructor's Close(false) drops
  // the key without flushing.
  if (flushOnly && key.IsOpen()) (void)key.Flush();
  key = RegistryKey();
  path.clear();
}

void CUiRegistry::Attach(RegistryKey other, const std::string& otherPath) {
  Close(true);
  key = std::move(other);
  path = otherPath;
}

bool CUiRegistry::QueryInfo(RegistryKeyInfo& info) {
  info = RegistryKeyInfo{};
  auto r = key.QueryInfo();
  if (!r) return false;
  info = *r;
  return true;
}

bool CUiRegistry::QueryValueInfo(const std::string& name, uint32_t& type, uint32_t& size) {
  auto r = key.QueryValue(name);
  if (!r) return false;
  type = r->type;
  size = r->size;
  return true;
}

int CUiRegistry::GetValueSize(const std::string& name) {
  auto r = key.QueryValue(name);
  return r ? static_cast<int>(r->size) : -1;
}

bool CUiRegistry::SetValue(const std::string& name, const void* data, uint32_t size, uint32_t type) {
  if (!key.IsOpen()) throw CUiRegException(CUiRegException::kWriteFailed, name, kErrorInvalidHandle);
  // A null pointer is accepted only with size 0, which writes an empty value.
  if ((type != REG_SZ && type != REG_EXPAND_SZ && type != REG_BINARY && type != REG_DWORD) ||
      (data == nullptr && size != 0))
    throw CUiRegException(CUiRegException::kWriteFailed, name, kErrorInvalidParameter);
  std::string_view bytes(static_cast<const char*>(data), data ? size : 0);
  // A non-zero error code from RegistryKey::SetValue is turned into its Win32 number.
  if (auto ec = key.SetValue(name, type, bytes))
    throw CUiRegException(CUiRegException::kWriteFailed, name, RegistryErrorToWin32(ec));
  return true;
}

bool CUiRegistry::SetString(const std::string& name, const std::string& text) {
  // The size counts the terminating NUL, so "abc" is written as 4 bytes.
  return SetValue(name, text.c_str(), static_cast<uint32_t>(text.size() + 1), REG_SZ);
}

bool CUiRegistry::SetExpandString(const std::string& name, const std::string& text) {
  return SetValue(name, text.c_str(), static_cast<uint32_t>(text.size() + 1), REG_EXPAND_SZ);
}

bool CUiRegistry::SetDword(const std::string& name, uint32_t value) {
  unsigned char bytes[4];
  // The bytes are stored least significant first whatever the host's order: 0x12345678 becomes 78
  // 56 34 12. GetDword puts them back together in the same order.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return SetValue(name, bytes, sizeof bytes, REG_DWORD);
}

bool CUiRegistry::SetBinary(const std::string& name, const void* data, uint32_t size) {
  return SetValue(name, data, size, REG_BINARY);
}

void CUiRegistry::QueryValue(const std::string& name, void* data, uint32_t& type, uint32_t& size) {
  if (!key.IsOpen()) throw CUiRegException(CUiRegException::kReadFailed, name, kErrorInvalidHandle);
  auto v = key.GetValue(name);
  if (!v) throw CUiRegException(CUiRegException::kReadFailed, name, RegistryErrorToWin32(v.error()));
  type = v->type;
  // The caller's buffer size is kept before size is overwritten with the value's size. For
  // example, with an 8-byte buffer and a 12-byte value, size becomes 12 and error 234 is thrown.
  const uint32_t have = size;
  size = static_cast<uint32_t>(v->data.size());
  // With no buffer this returns after reporting type and size, so it never throws for size.
  if (!data) return;
  if (v->data.size() > have) throw CUiRegException(CUiRegException::kReadFailed, name, kErrorMoreData);
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
}

uint32_t CUiRegistry::GetDword(const std::string& name) {
  if (!key.IsOpen()) throw CUiRegException(CUiRegException::kReadFailed, name, kErrorInvalidHandle);
  auto v = key.GetValue(name);
  if (!v) throw CUiRegException(CUiRegException::kReadFailed, name, RegistryErrorToWin32(v.error()));
  // A value of another type or size never reaches the 4-byte buffer.
  if (v->type != REG_DWORD || v->data.size() != 4) throw CUiRegException(CUiRegException::kWrongType, name, 0);
  const auto* b = reinterpret_cast<const unsigned char*>(v->data.data());
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

std::string CUiRegistry::GetString(const std::string& name) {
  if (!key.IsOpen()) throw CUiRegException(CUiRegException::kReadFailed, name, kErrorInvalidHandle);
  auto v = key.GetValue(name);
  if (!v) throw CUiRegException(CUiRegException::kReadFailed, name, RegistryErrorToWin32(v.error()));
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) throw CUiRegException(CUiRegException::kWrongType, name, 0);
  std::string& text = v->data;
  // find gives npos when there is no NUL, and min then keeps the whole text. Stored bytes "ab\0"
  // become "ab".
  text.resize(std::min(text.size(), text.find('\0')));
  return std::move(text);
}

uint32_t CUiRegistry::GetBinary(const std::string& name, void* buffer, uint32_t& size) {
  if (!key.IsOpen()) throw CUiRegException(CUiRegException::kReadFailed, name, kErrorInvalidHandle);
  auto v = key.GetValue(name);
  if (!v) throw CUiRegException(CUiRegException::kReadFailed, name, RegistryErrorToWin32(v.error()));
  const auto needed = static_cast<uint32_t>(v->data.size());
  // The size check comes before the type check, so a value too big for the buffer reports its size
  // whatever its type. With size 4 and a 10-byte value, size becomes 10 and 10 is returned.
  if (needed > size || (buffer == nullptr && needed != 0)) {
    size = needed;
    return needed;
  }
  if (v->type != REG_BINARY) throw CUiRegException(CUiRegException::kWrongType, name, 0);
  if (needed != 0) std::memcpy(buffer, v->data.data(), needed);
  size = needed;
  return 0;
}

uint32_t CUiRegistry::ReadString(const std::string& name, char* buffer, uint32_t size) {
  std::string text = GetString(name);
  // One byte must stay free for the NUL, so "abc" needs a size of at least 4.
  if (buffer == nullptr || text.size() >= size) throw CUiRegException(CUiRegException::kWrongType, name, kErrorMoreData);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

// RegistryKey::DeleteValue gives an error code, and a non-zero code means false.
bool CUiRegistry::DeleteValue(const std::string& name) { return !key.DeleteValue(name); }

int CUiRegistry::EnumValues(std::list<std::string>& list) {
  auto names = key.ValueNames();
  if (!names) return 0;
  for (auto& n : *names) list.push_back(std::move(n));
  return static_cast<int>(names->size());
}

int CUiRegistry::EnumSubKeys(std::list<std::string>& list) {
  auto names = key.SubKeyNames();
  if (!names) return 0;
  for (auto& n : *names) list.push_back(std::move(n));
  return static_cast<int>(names->size());
}

bool CUiRegistry::DeleteKeyRecursive(const std::string& keyPath) {
  auto parts = SplitRegistryPath(keyPath);
  if (!parts || parts->empty()) return false;
  {
    auto opened = RegistryKey::Open(root, keyPath);
    if (!opened) return false;
    auto names = opened->SubKeyNames();
    if (!names) return false;
    // Subkeys are removed last name first. Their failures are ignored, so only the final deletion
    // decides the result.
    for (size_t i = names->size(); i-- > 0;) (void)DeleteKeyRecursive(keyPath + "\\" + (*names)[i]);
  }
  return !RegistryKey::DeleteKey(root, keyPath);
}

}  // namespace kv

#pragma once
// The registry key class of the user-interface program, the setup program and the
// client library: one open key of one root, typed reads and writes that fail by
// throwing CUiRegException, enumeration of subkeys and values, recursive deletion.
//
// Roots by selector: 0 HKEY_LOCAL_MACHINE, 1 HKEY_CLASSES_ROOT, 2 HKEY_CURRENT_USER,
// 3 HKEY_USERS, any other HKEY_LOCAL_MACHINE (see platform/RegistryKey.h for where each
// hive lives). Keys are created usable by every user of the product: the machine-wide
// hives' files are readable and writable by all of them.
//
// Failures: the getters and setters throw CUiRegException by value (catch it by
// reference); Open, DeleteValue, QueryInfo, QueryValueInfo, the enumerations and
// DeleteKeyRecursive report failure by their result only.
#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include "platform/RegistryKey.h"

namespace kv {

class CUiRegException : public std::exception {
 public:
  enum Kind : uint32_t {
    kWriteFailed = 1,
    kReadFailed = 2,
    kWrongType = 3,  // the value has another type or does not fit
  };
  CUiRegException(uint32_t kind, std::string valueName, uint32_t error);
  const char* what() const noexcept override { return text_.c_str(); }

  std::string valueName;
  uint32_t error;  // the Win32 error number, or 0
  uint32_t kind;

 private:
  std::string text_;
};

class CUiRegistry {
 public:
  static constexpr uint32_t kDefaultAccess = 0x2001F;  // KEY_READ | KEY_WRITE

  explicit CUiRegistry(int selector = 0);
  CUiRegistry(const CUiRegistry&) = delete;
  CUiRegistry& operator=(const CUiRegistry&) = delete;

  // Virtual operations, in this order.
  virtual ~CUiRegistry();
  // Appends the subkey names of the open key (sorted without regard to case); returns
  // how many were added, 0 when no key is open.
  virtual int EnumSubKeys(std::list<std::string>& list);
  // REG_EXPAND_SZ of the text and its terminating NUL.
  virtual bool SetExpandString(const std::string& name, const std::string& text);
  // Appends the value names of the open key (in order of creation); returns how many.
  virtual int EnumValues(std::list<std::string>& list);
  // REG_SZ of the text and its terminating NUL.
  virtual bool SetString(const std::string& name, const std::string& text);
  // REG_DWORD, 4 bytes.
  virtual bool SetDword(const std::string& name, uint32_t value);
  // A REG_SZ or REG_EXPAND_SZ value up to its first NUL. Missing: kind 2; another
  // type: kind 3.
  virtual std::string GetString(const std::string& name);
  // A REG_DWORD value of 4 bytes. Missing: kind 2; another type or size: kind 3.
  virtual uint32_t GetDword(const std::string& name);

  // Opens the key at path below the root (never below the open key), creating it when
  // create is set and path is not empty: Open("", true) opens the root and creates
  // nothing. A key open before is flushed and forgotten first, also when this fails.
  bool Open(const std::string& path, bool create);
  // Open with another access mask for this one call. A mask with write rights
  // (KEY_SET_VALUE, KEY_CREATE_SUB_KEY) fails when this process cannot write the store.
  bool OpenWithAccess(const std::string& path, bool create, uint32_t access);
  // Forgets the open key and empties the path (flushOnly only flushes it first; every
  // write is committed already).
  void Close(bool flushOnly = false);
  // Forgets the open key and takes the given one.
  void Attach(RegistryKey key, const std::string& path);

  bool QueryInfo(RegistryKeyInfo& info);
  bool QueryValueInfo(const std::string& name, uint32_t& type, uint32_t& size);
  // The value's size in bytes, -1 when it cannot be read.
  int GetValueSize(const std::string& name);

  // Writes raw bytes as REG_SZ, REG_EXPAND_SZ, REG_BINARY or REG_DWORD (another type
  // throws kind 1 with error 87); a failure throws kind 1. Returns true.
  bool SetValue(const std::string& name, const void* data, uint32_t size, uint32_t type);
  // Raw write: the bytes as REG_BINARY.
  bool SetBinary(const std::string& name, const void* data, uint32_t size);
  // Raw read of any type. In: size is the buffer's size (data may be null to ask only
  // type and size); out: the type and the value's size. A missing value, or a buffer
  // too small (error 234, size set to the size needed, buffer untouched), throws kind 2.
  void QueryValue(const std::string& name, void* data, uint32_t& type, uint32_t& size);
  // A REG_BINARY value into the buffer. When it fits: read, size set to its length, 0
  // returned. Otherwise size is set to the size needed, which is returned, and the
  // buffer is left untouched. Another type: kind 3; missing: kind 2.
  uint32_t GetBinary(const std::string& name, void* buffer, uint32_t& size);
  // Reads a REG_SZ or REG_EXPAND_SZ value, up to its first NUL, into a caller buffer of
  // size bytes and ends it with NUL; returns the text's length. Missing: kind 2;
  // another type, or text and NUL not fitting (buffer untouched): kind 3.
  uint32_t ReadString(const std::string& name, char* buffer, uint32_t size);
  bool DeleteValue(const std::string& name);

  // Deletes the key at path below the root with all its subkeys, deepest first. True
  // when the last deletion, of the key itself, succeeded. A root is never deleted.
  bool DeleteKeyRecursive(const std::string& path);

  bool IsOpen() const { return key.IsOpen(); }
  RegistryHive Root() const { return root; }
  uint32_t Access() const { return access; }
  const std::string& Path() const { return path; }
  const RegistryKey& Key() const { return key; }

 protected:
  RegistryHive root;
  uint32_t access = kDefaultAccess;
  RegistryKey key;   // not open when none
  std::string path;  // the path below root of the open key, empty when none
};

}  // namespace kv

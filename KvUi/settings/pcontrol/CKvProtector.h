#pragma once
// The optional key protection of the parental-control store: libkvrutils.so from the
// library folder with its three entry points, each bound by name. A missing library or
// entry point skips that step; the store works without them.
#include <string>

namespace kv {

class CKvProtector {
 public:
  // Loads the library from `folder` (default: the product's library folder).
  explicit CKvProtector(const std::string& folder = {});
  ~CKvProtector();
  CKvProtector(const CKvProtector&) = delete;
  CKvProtector& operator=(const CKvProtector&) = delete;

  bool IsLoaded() const { return library_ != nullptr; }
  // Each returns whether the entry point was there and was called.
  bool Protect(const std::string& keyPath);
  bool Unprotect(const std::string& keyPath);
  bool AllowAccessToKernelObject(const std::string& objectName);

 private:
  using KeyFn = void (*)(const char*);
  void* library_ = nullptr;
  KeyFn protect_ = nullptr;
  KeyFn unprotect_ = nullptr;
  KeyFn allowAccess_ = nullptr;
};

}  // namespace kv

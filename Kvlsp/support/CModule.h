#pragma once
// The provider's own module: any address inside it stands for it (as a module handle
// is its base address). The attach stores one; until then the support library's own
// code stands for the object it is linked into. Built into another library, the
// provider is given the file it stands for instead.
#include <filesystem>
#include <string>

using ModuleHandle = const void*;

class CModule {
 public:
  static CModule& Instance();

  void SetHandle(ModuleHandle handle) { handle_ = handle; }
  ModuleHandle GetHandle() const { return handle_; }
  // The module's file whatever the handle (empty: the handle's).
  void SetPath(std::filesystem::path path) { path_ = std::move(path); }
  // The module's file (absolute), or empty when the loader cannot tell.
  std::filesystem::path GetPath() const;
  // Its folder, with or without a trailing '/'.
  std::string GetFolder(bool withSeparator) const;

 private:
  CModule();
  ModuleHandle handle_;
  std::filesystem::path path_;
};

// The file of the module holding `address`; nullptr means the host program. Empty on
// failure (errno or dlerror then tell why).
std::filesystem::path ModuleFilePath(ModuleHandle address);

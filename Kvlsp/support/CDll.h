#pragma once
// A loaded library, freed at destruction. Load takes a bare file name and looks for it
// only in the provider's own folder (never the host program's folder, its search path
// or the current folder); LoadEx takes an absolute path. A library that others could
// replace (kv::CheckModuleFile) is refused. The library finds its own dependencies
// through its RUNPATH. Both throw CLastWinErrExptn on failure.
#include <string_view>

class CDll {
 public:
  CDll() = default;
  virtual ~CDll();
  CDll(const CDll&) = delete;
  CDll& operator=(const CDll&) = delete;

  virtual void Load(std::string_view name);
  virtual void LoadEx(std::string_view path, std::string_view otherName = {});

  void* Handle() const { return handle_; }
  bool IsLoaded() const { return handle_ != nullptr; }
  // The address of an exported symbol, or nullptr.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

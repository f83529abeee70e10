// A parental-control store of any content (the machine-wide registry can be written by
// every user of the product): its loading and its integrity check must hold.
//
// Input: lines "path|name|data" build the store below its root; path and name may be
// empty; data is stored as the scheme stores values (swapped text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/CCryptUiRegistry.h"
#include "common/PControlStore.h"
#include "platform/Paths.h"

namespace {

constexpr size_t kMaxLines = 64;

// Empties the store of the last input; the registry's files stay open.
void Reset() { (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine, "SOFTWARE"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / ("pcs_store_fuzzer." + std::to_string(::getpid()));
    ::setenv("KV_ROOT", p.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(::getenv("KV_ROOT")), ec);
    });
    return p;
  }();
  (void)root;
  Reset();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  size_t lines = 0;
  while (!input.empty() && lines++ < kMaxLines) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    size_t a = line.find('|');
    size_t b = a == std::string_view::npos ? a : line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    std::string path = store.RootPath();
    if (a > 0) path += "\\" + std::string(line.substr(0, a));
    kv::CCryptUiRegistry key(0);
    if (!key.Open(path, true)) continue;
    try {
      key.SetString(std::string(line.substr(a + 1, b - a - 1)), std::string(line.substr(b + 1)));
    } catch (const kv::CUiRegException&) {
    }
  }
  kv::PControlData d;
  store.LoadCurrentUser(d, "user");
  if (d.CurrentRecord() == nullptr && d.Type == 0) std::abort();
  (void)store.IsIntact();
  return 0;
}

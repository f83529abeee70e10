// Opens arbitrary bytes as the machine hive's store file: every call must end in a
// value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "tests/fuzz/registry/WalkRegistryKey.h"

namespace {

std::string& FuzzRoot() {
  static std::string root;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  FuzzRoot() = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfuzz-registry-" + std::to_string(::getpid());
  std::filesystem::create_directories(FuzzRoot());
  setenv("KV_ROOT", FuzzRoot().c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(FuzzRoot(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = kv::MachineStateFolder() / "registry.db";
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
  // A new file (new inode), so the process opens it afresh.
  if (kv::WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  if (auto root = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, "")) {
    kvfuzz::WalkRegistryKey(*root, 4);
    if (auto k = root->CreateSubKey("Software\\Fuzz")) (void)k->SetDword("v", 1);
  }
  return 0;
}

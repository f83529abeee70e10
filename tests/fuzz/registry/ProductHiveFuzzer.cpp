// Opens arbitrary bytes as the installed product hive, which any member of the
// product's group may write: the first two bytes give the length of the file, the rest
// is the write-ahead log an older version kept beside it. Reading the product key and
// writing a record there must end in a value or an error, never a crash or a hang.
// The machine-wide places need root; run by another user the fuzzer has nothing to do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/fuzz/registry/WalkRegistryKey.h"

namespace {

std::string& FuzzRoot() {
  static std::string root;
  return root;
}


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ProductHiveFuzzer: the machine-wide places need root; nothing to do\n");
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  FuzzRoot() = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvfuzz-product-" + std::to_string(::getpid());
  const std::filesystem::path machine = std::filesystem::path(FuzzRoot()) / "machine";
  std::filesystem::create_directories(machine / "product");
  // As scripts/install-machine makes them: root's, the product folder group-writable.
  ::chmod(FuzzRoot().c_str(), 0755);
  ::chmod(machine.c_str(), 0755);
  ::chmod((machine / "product").c_str(), 02775);
  setenv("KV_ROOT", FuzzRoot().c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(FuzzRoot(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FuzzRoot().empty() || !kv::MachineWideInstalled() || size < 2) return 0;
  const size_t length = std::min<size_t>(size - 2, size_t{data[0]} << 8 | data[1]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto file = kv::ProductStateFolder() / "registry.db";
  const std::string log = file.string() + "-wal";
  std::error_code ec;
  std::filesystem::remove(log, ec);
  // A new file (new inode) each time, as a member's replacement would be.
  if (kv::WriteFileAtomically(file, bytes.substr(0, length))) return 0;
  if (length < bytes.size() && kv::WriteFileAtomically(log, bytes.substr(length))) return 0;
  if (auto product = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kv::ProductKeyPath())) {
    kvfuzz::WalkRegistryKey(*product, 3);
    (void)product->SetString("FuzzRecord", "root's");
  }
  return 0;
}

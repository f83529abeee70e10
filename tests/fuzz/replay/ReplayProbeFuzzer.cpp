// Records the size of every input it is given, one line each, in the file that
// KV_FUZZ_PROBE_LOG names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* log = [] {
    const char* path = std::getenv("KV_FUZZ_PROBE_LOG");
    return path ? std::fopen(path, "a") : nullptr;
  }();
  if (log) {
    std::fprintf(log, "%zu\n", size);
    std::fflush(log);
  }
  return 0;
}

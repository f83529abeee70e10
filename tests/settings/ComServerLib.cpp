// A library with the registration entry points of a COM server, for the model's
// registration tests: each call leaves a mark file in $KV_ROOT.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int Mark(const char* what) {
  const char* root = std::getenv("KV_ROOT");
  if (!root) return -1;
  std::string path = std::string(root) + "/" + what;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(KV_TEST_LIB_NAME "\n", f);
    std::fclose(f);
  }
  return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int DllRegisterServer() { return Mark("registered"); }
#ifndef KV_TEST_NO_UNREGISTER
extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() { return Mark("unregistered"); }
#endif

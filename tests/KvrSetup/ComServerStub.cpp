// A library whose registration entry fails and whose unregistration succeeds.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() { return static_cast<int32_t>(0x80004005u); }
extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer() { return 0; }

// What "the Winsock library" exports to providers, for tests: each call goes to the
// function the test harness bound. Built twice, once without
// WPUCompleteOverlappedRequest.
#include <stddef.h>
#include <stdint.h>

typedef int (*EnumFn)(int*, void*, uint32_t*, int*);
typedef int (*CompleteFn)(uintptr_t, void*, uint32_t, uint32_t, int*);

static EnumFn gEnum;
static CompleteFn gComplete;

void kvlsp_ws2_bind(EnumFn e, CompleteFn c) {
  gEnum = e;
  gComplete = c;
}

int WSCEnumProtocols(int* protocols, void* buffer, uint32_t* length, int* err) {
  return gEnum ? gEnum(protocols, buffer, length, err) : -1;
}

#ifndef KVLSP_NO_COMPLETE
int WPUCompleteOverlappedRequest(uintptr_t s, void* overlapped, uint32_t error, uint32_t bytes, int* err) {
  return gComplete ? gComplete(s, overlapped, error, bytes, err) : -1;
}
#endif

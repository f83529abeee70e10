/* A stand-in of the outside library libkvputils.so: records its calls in
 * $KV_ROOT/kvputils.log. */
#include <stdio.h>
#include <stdlib.h>

static void Record(const char* what) {
  const char* root = getenv("KV_ROOT");
  if (!root) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/kvputils.log", root);
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", what);
  fclose(f);
}

__attribute__((visibility("default"))) void* MonitorOn(void) {
  Record("MonitorOn");
  return (void*)1;
}

__attribute__((visibility("default"))) void* MonitorOff(void) {
  Record("MonitorOff");
  return NULL;
}

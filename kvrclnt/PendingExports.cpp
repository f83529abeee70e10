// Exports whose work is not built into this library yet: web fetches, network checks,
// the script host and the antivirus file check. Each answers as its failed call does.
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/include/kvrclnt.h"

extern "C" {

KVRCLNT_API bool getFromWeb1(unsigned char** out, int* length, const char* url) { return false; }

KVRCLNT_API bool getFromWeb2(unsigned char** out, int* length, const KvFileTime* since, const char* url) {
  return false;
}

KVRCLNT_API void* downloadFileAsynch(const char* destination, const char* url) { return nullptr; }

KVRCLNT_API bool CheckNetworkConnection(int* kind) {
  if (kind) *kind = 0;
  return false;
}

// Neither autodial setting is on.
KVRCLNT_API int EstablishNetworkConnection(void) { return 1; }

KVRCLNT_API bool getRASConnection(char* entry, int entrySize, char* user, int userSize) { return false; }

KVRCLNT_API bool StartMsHtmlConfig(void) { return false; }

KVRCLNT_API bool StopMsHtmlConfig(void) { return false; }

KVRCLNT_API bool getFromWeb(const char* url) { return false; }

KVRCLNT_API uint64_t readLocal(bool swap, const char* name) { return 0; }

KVRCLNT_API bool writeLocal(bool swap, const char* name) { return false; }

KVRCLNT_API int Execute(const char* format, ...) { return -1; }

KVRCLNT_API const char* getArgStr(const char* name, int index) { return nullptr; }

KVRCLNT_API bool getArgInt(int* out, const char* name, int index) { return false; }

// Records whose file cannot be checked keep the byte their caller set.
KVRCLNT_API FileCheck* CheckAvFiles(FileCheck* list) { return nullptr; }

}  // extern "C"

// Exports whose work is not built into this library yet: the antivirus file check.
// It answers as its failed call does.
#include "kvrclnt/CKvrclntApp.h"
#include "kvrclnt/include/kvrclnt.h"

extern "C" {

// Records whose file cannot be checked keep the byte their caller set.
KVRCLNT_API FileCheck* CheckAvFiles(FileCheck* list) { return nullptr; }

}  // extern "C"

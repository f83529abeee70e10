/* The stand-in of the outside library kvrutils: the parental-control store's key
 * protection and the access grant of its save mutex. On Linux the machine hive's file
 * modes already protect the store and the run folder's group grants the access, so
 * each entry point only has to be there. */
#define KVRUTILS_API __attribute__((visibility("default")))

KVRUTILS_API void PControlSettingsProtect(const char* key) { (void)key; }
KVRUTILS_API void PControlSettingsUnprotect(const char* key) { (void)key; }
KVRUTILS_API void AllowAccessToKernelObject(const char* name) { (void)name; }

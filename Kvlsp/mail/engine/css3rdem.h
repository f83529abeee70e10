/* The antivirus engine interface: a library "libcss3rdem.so" in the provider's folder
 * with these undecorated C entry points. Records carry pointers and 64-bit lengths, so
 * they are the same on 32- and 64-bit builds of one side. */
#ifndef KV_CSS3RDEM_H
#define KV_CSS3RDEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CS_API __attribute__((visibility("default")))

/* Results of the entry points. */
#define CS_OK 0x00000000u                /* "The operation was successfull" */
#define CS_E_INVALID_PARAMETER 0x80000001u /* "Invalid parameter passed" */
#define CS_E_NOT_INITIALIZED 0x80000002u /* "Not initialized. Initialize" */
#define CS_E_NOT_SUPPORTED 0x80000003u   /* "Not yet supported." */
#define CS_E_WRONG_ENGINE 0x80000004u    /* "Wrong engine DLL" */
#define CS_E_WRONG_DEFS 0x80000005u      /* "Wrong DEF file(s) (or path not found)" */
#define CS_E_FAILURE 0x8000000Fu         /* "Failure.." */

/* Scan results and callback events. */
#define CS_NOT_SCANNED 0x40000000u       /* "File was not scanned" */
#define CS_ARCHIVE 0x40000001u           /* "The file scanned was archive" */
#define CS_CLEAN 0x40000002u             /* "Nothing found" */
#define CS_SCAN_ERROR 0x40000003u        /* "Unspecified error during the scan" */
#define CS_SUSPICIOUS 0x40000004u        /* "Suspicious file" */
#define CS_INFECTED 0x40000005u          /* "The file is infected" */
#define CS_TROJAN 0x40000006u            /* "Contains trojan" */
#define CS_DISINFECTED 0x40000007u       /* "The object was successfully disinfected" */
#define CS_DELETED 0x40000008u           /* "The file was deleted (trojans)" */
#define CS_RENAMED 0x40000009u           /* "The file was renamed" */
#define CS_MOVED 0x4000000Au             /* "the file was moved" */
#define CS_OVERWRITTEN 0x4000000Bu       /* "The file was overwritten" */
#define CS_OFFICE_ENCRYPTED 0x4000000Cu  /* "The office 97 document was enctypted" */
#define CS_INTERRUPTED 0x4000000Du       /* "the engine was interrupted" */
#define CS_DISINFECT_ERROR 0x4000000Eu   /* "Error while disinfecting" */
#define CS_NEEDS_DELETE 0x4000000Fu      /* "The disinfection required the file to be deleted" */
#define CS_NEEDS_RENAME 0x40000010u      /* "The disinfection required the file to be renamed" */
#define CS_NEEDS_MOVE 0x40000011u        /* "The disinfection required the file to be moved" */
#define CS_ENCRYPTED_ARCHIVE 0x40000012u /* "An encrypted archive was found that could not be scanned" */
#define CS_NOTE 0x40000013u              /* a note the checker keeps (no text) */
#define CS_BLOCKED_EXTENSION 0x40000014u /* "A blocked extension was found" */
#define CS_INFO 0x42000000u              /* "info message passed back from the engine" */

/* Mode bits the checker adds at start. */
#define CS_MODE_MAIL 0x5021u

typedef void* CS_HANDLE;

/* One object in memory. */
typedef struct CS_OBJECT {
  uint32_t size; /* sizeof(CS_OBJECT) */
  uint32_t reserved0;
  const void* data;
  uint64_t length;
  uint64_t reserved[2];
} CS_OBJECT;

/* What the engine tells the callback, once per event of a scan. */
typedef struct CS_EVENT {
  const char* objectName; /* "outer->inner" for a file inside an archive */
  uint32_t event;
  uint32_t reserved0;
  const char* threatName; /* the engine's name of what it found, or null */
  void* context;          /* as given to csInit */
} CS_EVENT;

typedef uint32_t (*CS_CALLBACK)(const CS_EVENT* event);

CS_API uint32_t csInit(const char* dataFolder, uint32_t flags, CS_CALLBACK callback, CS_HANDLE* handle,
                       void* context);
CS_API uint32_t csRelease(CS_HANDLE handle);
CS_API uint32_t csGetVer(uint32_t* engineVersion, uint32_t* dataVersion);
CS_API uint32_t csGetMode(CS_HANDLE handle, uint32_t* mode);
CS_API uint32_t csSetMode(CS_HANDLE handle, uint32_t mode);
CS_API uint32_t csScanObject(CS_HANDLE handle, const CS_OBJECT* object, const char* objectName, uint32_t* result);

typedef uint32_t (*CS_INIT_FN)(const char*, uint32_t, CS_CALLBACK, CS_HANDLE*, void*);
typedef uint32_t (*CS_RELEASE_FN)(CS_HANDLE);
typedef uint32_t (*CS_GETVER_FN)(uint32_t*, uint32_t*);
typedef uint32_t (*CS_GETMODE_FN)(CS_HANDLE, uint32_t*);
typedef uint32_t (*CS_SETMODE_FN)(CS_HANDLE, uint32_t);
typedef uint32_t (*CS_SCAN_FN)(CS_HANDLE, const CS_OBJECT*, const char*, uint32_t*);

#ifdef __cplusplus
}
#endif

#endif

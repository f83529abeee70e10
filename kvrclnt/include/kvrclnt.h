/* libkvrclnt.so: the client support library of the proxy and the browser add-in.
 *
 * Every buffer the library returns is allocated by it and freed by the caller with
 * freeMemory. No function lets an exception out; failures come back as false, 0, -1,
 * an empty text or a null pointer as each function says.
 *
 * Files "beside the program" are kept in the product's data folder ($KV_ROOT/data, or
 * $XDG_DATA_HOME/tolvenmarkgate_accel): a name starting with '/' is used as it is, any
 * other is joined below the data folder with '\' read as '/'.
 *
 * Registry values are those of the product key "SOFTWARE\tolvenmarkgate_accel" of
 * HKEY_LOCAL_MACHINE unless CheckChangedParameters, GetRefreshUrl or
 * SaveChangedParameters named another. The parental-control records per user are
 * those of the login name of the account that runs the process.
 */
#ifndef KVRCLNT_KVRCLNT_H
#define KVRCLNT_KVRCLNT_H

#include <stdbool.h>
#include <stdint.h>

#if defined(KVRCLNT_BUILDING)
#define KVRCLNT_API __attribute__((visibility("default")))
#else
#define KVRCLNT_API
#endif

#ifdef __cplusplus
#define KVRCLNT_DEFAULT(v) = v
extern "C" {
#else
#define KVRCLNT_DEFAULT(v)
#endif

/* A file time: 100-nanosecond units since 1601-01-01 UTC, low half first. */
typedef struct KvFileTime {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} KvFileTime;

/* The user's settings as the proxy holds them (C++ gives every field its default). */
typedef struct SettingsRecord {
  bool AdsRemoval KVRCLNT_DEFAULT(false);
  bool KillPopups KVRCLNT_DEFAULT(true);
  bool DetailedStatus KVRCLNT_DEFAULT(true);
  bool CheckUpdates KVRCLNT_DEFAULT(false);
  int32_t Aggressiveness KVRCLNT_DEFAULT(75);
  int32_t CT KVRCLNT_DEFAULT(0);
  int32_t ImageLoss KVRCLNT_DEFAULT(1);
  bool StopAnimation KVRCLNT_DEFAULT(false);
  bool MaximumPrivacy KVRCLNT_DEFAULT(false);
  bool StopFlashAnimation KVRCLNT_DEFAULT(false);
  int32_t ParentalControlActive KVRCLNT_DEFAULT(0); /* not stored: computed from the store */
  bool EnableAcceleration KVRCLNT_DEFAULT(true);
  bool AccelerateFtp KVRCLNT_DEFAULT(false);
  int32_t AvLastDownload KVRCLNT_DEFAULT(0);
  int32_t AvDownloadInterval KVRCLNT_DEFAULT(0);
  bool AvForceDownload KVRCLNT_DEFAULT(false);
} SettingsRecord;

/* One file of the antivirus data check list, built by the caller (the proxy's list of
 * the files "checksum.txt" names) and checked by CheckAvFiles. Texts end with a zero
 * inside their field. */
typedef struct FileCheck {
  struct FileCheck* next; /* null at the end */
  char name[260];         /* file name below the "Av" folder */
  char expected[260];     /* MD5 as 32 hexadecimal digits, either case */
  /* 1: the file differs from the expected digest (the proxy downloads it), 0: it
   * matches. CheckAvFiles leaves it as the caller set it when the file cannot be read,
   * so a caller that starts it at 1 downloads a missing file. */
  unsigned char mismatch;
} FileCheck;

/* Start and stop. InitKVRCLNT returns 0; ShutdownKVRCLNT returns false. */
KVRCLNT_API int InitKVRCLNT(void);
KVRCLNT_API bool ShutdownKVRCLNT(void);

/* "SOFTWARE\" and the name of the program's folder; its length, or minus the length
 * (buffer untouched) when text and zero do not fit. */
KVRCLNT_API int GetAppRegSubKeyStr(char* buffer, int size);

/* Starts the user-interface program KvUi from the program's folder with "/Automation". */
KVRCLNT_API void LaunchUI(void);

/* Called in the process that owns the user interface's hidden window (class and title
 * "Kelvarion helper class"), on that window's thread, with lParam the address of that
 * window's kv::MessageWindow: the window's next text request is answered with this
 * process's program path, later ones with its title again. It does so once per
 * process. Returns 1 for a code >= 0 once the window is known, else 0 (passed on). */
KVRCLNT_API intptr_t startProc(int code, uintptr_t wParam, intptr_t lParam);

/* Refresh request values "Refresh" (DWORD) and "RefreshUrl" of the product key. The
 * text lives in a static buffer that the next call overwrites. */
KVRCLNT_API const char* GetRefreshUrl(uint32_t* refresh, const char* productId);
KVRCLNT_API void ClearRefreshUrl(void);

/* Settings record. */
KVRCLNT_API bool CheckChangedParameters(SettingsRecord* record, const char* productId);
KVRCLNT_API bool SaveChangedParameters(SettingsRecord* record, const char* keyPath);

/* Notifications to the user interface (the registered message "KelvarionUiMagic"). */
KVRCLNT_API void ShowStatus(int error);
KVRCLNT_API bool ShowSpeed(int speed);
KVRCLNT_API bool ShowState(bool active);
KVRCLNT_API bool StopUI(void);
KVRCLNT_API bool SetPlus(int value);
KVRCLNT_API bool RestartProxy(void);
KVRCLNT_API void AskDisable1(const char* text);
KVRCLNT_API void AskDisable2(const char* text);
KVRCLNT_API bool avDownloadStart(void);
KVRCLNT_API bool avDownloadComplete(bool ok);
KVRCLNT_API bool avForceDownloadComplete(int value);

/* Files in the data folder. readLocal1 returns the file time (0: nothing read) and a
 * buffer of the whole file plus a zero byte in *out; writeLocal1 replaces the file
 * whole (the previous one stays when the write fails) and, with swap set, leaves the
 * caller's bytes swapped. getCurrentPath gives the data folder and a '/', always
 * ended by a zero inside the buffer (the empty text when it does not fit). */
KVRCLNT_API uint64_t readLocal1(unsigned char** out, bool swap, const char* name);
KVRCLNT_API bool writeLocal1(unsigned char** buffer, int length, bool swap, const char* name);
KVRCLNT_API bool localExists1(KvFileTime* out, const char* name);
KVRCLNT_API void getCurrentPath(char* buffer, int size);
KVRCLNT_API void freeMemory(void* buffer);

/* Parental-control policy. */
KVRCLNT_API bool IsParentalControlEnabled(void);
KVRCLNT_API bool CanBrowse(void);
KVRCLNT_API bool CanLoadPicsFromOtherDomains(void);
KVRCLNT_API int GetPolicyType(void);
KVRCLNT_API int CheckSite(const char* address, int listKind);
KVRCLNT_API bool BelongsToDomain(const char* domain, const char* address);
KVRCLNT_API bool PControlSettingsOK(bool recompute);

/* Host names resolved by the user interface: a table of pointers to 32-bit addresses
 * (network byte order), ended by a null entry or an entry whose address is 0; static
 * storage that the next call overwrites. Never null. */
KVRCLNT_API uint32_t** GetTrueHostByName(const char* host);

/* Web fetches. */
KVRCLNT_API bool getFromWeb1(unsigned char** out, int* length, const char* url);
KVRCLNT_API bool getFromWeb2(unsigned char** out, int* length, const KvFileTime* since, const char* url);
/* Downloads on a worker thread; the destination is replaced only by a complete answer.
 * The handle is a kv::NamedEvent* (platform/NamedEvent.h), set when the download
 * ended, whatever its outcome; the caller waits on it and deletes it (the worker holds
 * a handle of its own). Null when the download could not start. */
KVRCLNT_API void* downloadFileAsynch(const char* destination, const char* url);

/* Network connection. */
KVRCLNT_API bool CheckNetworkConnection(int* kind);
KVRCLNT_API int EstablishNetworkConnection(void);
KVRCLNT_API bool getRASConnection(char* entry, int entrySize, char* user, int userSize);

/* Script host. */
KVRCLNT_API bool StartMsHtmlConfig(void);
KVRCLNT_API bool StopMsHtmlConfig(void);
KVRCLNT_API bool getFromWeb(const char* url);
KVRCLNT_API uint64_t readLocal(bool swap, const char* name);
KVRCLNT_API bool writeLocal(bool swap, const char* name);
KVRCLNT_API int Execute(const char* format, ...);
KVRCLNT_API const char* getArgStr(const char* name, int index);
KVRCLNT_API bool getArgInt(int* out, const char* name, int index);

/* Antivirus data check: sets each record's mismatch byte by the MD5 of its file's bytes
 * in the "Av" folder of the data folder. Names that would leave the folder are not
 * checked. Returns null. */
KVRCLNT_API FileCheck* CheckAvFiles(FileCheck* list);

#ifdef __cplusplus
}
#endif

#undef KVRCLNT_DEFAULT

#endif /* KVRCLNT_KVRCLNT_H */

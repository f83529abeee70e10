#pragma once
// The Winsock catalog: the protocol entries that say which provider serves which
// protocol, and the namespace providers. Kept in HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\WinSock2\Parameters":
//   "Protocol_Catalog9": "PackedCatalogItems" (REG_BINARY, the entries in catalog
//       order, each a 260-byte zero-padded UTF-8 library path and the 628-byte record)
//       and "Next_Catalog_Entry_ID" (REG_DWORD);
//   "NameSpace_Catalog5\Catalog_Entries\<12 digits>": "ProviderID" (16 bytes),
//       "LibraryPath", "DisplayString", "SupportedNameSpace", "Version", "Enabled".
// The entries are one value, so a reader never sees half of one call's change; writers
// hold the machine-wide lock "Global\KvWinsockCatalog" for a whole change, and a change
// of several calls (an installer's) is one CatalogChange, which readers see whole or
// not at all. Until the first
// change the catalog holds its base entries: TCP and UDP over IPv4, then over IPv6
// (address families as the system numbers them: AF_INET, AF_INET6), served by the libc
// base provider of libkvws2.so.
//
// The functions answer like Winsock's: WSCEnumProtocols and the provider calls return
// SOCKET_ERROR with the code in *lpErrno; WSCWriteProviderOrder returns the code; the
// namespace calls return SOCKET_ERROR with the code in errno.
#include <memory>
#include <string>

#include "Kvlsp/include/WinsockSpi.h"

extern "C" {

struct WSANAMESPACE_INFOA {
  GUID NSProviderId;
  DWORD dwNameSpace;
  BOOL fActive;
  DWORD dwVersion;
  char* lpszIdentifier;
};

inline constexpr DWORD NS_DNS = 12;

int WSCEnumProtocols(int* lpiProtocols, WSAPROTOCOL_INFOW* lpProtocolBuffer, DWORD* lpdwBufferLength, int* lpErrno);
int WSCInstallProvider(const GUID* lpProviderId, const WCHAR* lpszProviderDllPath,
                       const WSAPROTOCOL_INFOW* lpProtocolInfoList, DWORD dwNumberOfEntries, int* lpErrno);
int WSCDeinstallProvider(const GUID* lpProviderId, int* lpErrno);
int WSCWriteProviderOrder(DWORD* lpwdCatalogEntryId, DWORD dwNumberOfEntries);
int WSCGetProviderPath(const GUID* lpProviderId, WCHAR* lpszProviderDllPath, int* lpProviderDllPathLen,
                       int* lpErrno);
int WSAEnumNameSpaceProvidersA(DWORD* lpdwBufferLength, WSANAMESPACE_INFOA* lpnspBuffer);
int WSCInstallNameSpace(const WCHAR* lpszIdentifier, const WCHAR* lpszPathName, DWORD dwNameSpace,
                        DWORD dwVersion, const GUID* lpProviderId);
int WSCUnInstallNameSpace(const GUID* lpProviderId);

}  // extern "C"

namespace kvcatalog {

inline constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters";
inline constexpr DWORD kFirstCatalogId = 1001;
inline constexpr GUID kBaseProviderGuid = {0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

// The library of the base entries of a fresh catalog (default: libkvws2.so of this
// installation, ProductLayout). libkvws2.so sets its own path.
void SetBaseProviderPath(const std::string& path);
std::string BaseProviderPath();
// Makes every base entry name `path` (the installation's libkvws2.so): 0, or a Winsock
// error (10022 a path that does not fit, 10107 the catalog cannot be read or written).
int RepointBaseEntries(const std::string& path);
// True when a catalog is stored; false on a fresh machine (or after the last provider
// was removed), where every reader sees the base entries of its own libkvws2.so.
bool IsCatalogStored();
// Forgets a catalog that holds nothing but the base entries (the one a fresh machine
// has, made again when next read): 0, or 10107.
int RemoveIfOnlyBaseEntries();

// One change of the catalog made of several calls on one thread (an install or a
// removal of a provider with its chains and their order): the calls of that thread
// write into one transaction of the machine hive, published at Commit, so that a
// program that starts meanwhile reads the catalog before the change or after it, never
// a part of it. Destroyed without Commit, the change is undone. It holds the catalog's
// change lock throughout; changes nest (an inner one joins the outer).
class CatalogChange {
 public:
  CatalogChange();
  ~CatalogChange();
  CatalogChange(const CatalogChange&) = delete;
  CatalogChange& operator=(const CatalogChange&) = delete;

  // Whether the change lock and the transaction were taken; without them the calls
  // still work, each a change of its own.
  bool ok() const;
  // 0, or 10107 when the change could not be kept.
  int Commit();

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// While one lives on a thread, the catalog's readers on that thread (WSCEnumProtocols,
// WSCGetProviderPath) answer from one reading of the stored catalog: a program's start
// asks the catalog many times over. Writers always read afresh.
class CatalogReading {
 public:
  CatalogReading();
  ~CatalogReading();
  CatalogReading(const CatalogReading&) = delete;
  CatalogReading& operator=(const CatalogReading&) = delete;

 private:
  bool owner_;  // the outermost one holds the reading; inner ones share it
};

// UTF-8 text as UTF-16 and back.
std::u16string Widen(const std::string& text);
std::string Narrow(const WCHAR* text, size_t max);

}  // namespace kvcatalog

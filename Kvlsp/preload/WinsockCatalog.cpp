/*
 * Stands in for the Winsock catalog functions over a registry store. The protocol entries are
 * packed into one binary value that is rewritten whole, while each namespace provider is a subkey
 * of its own. Read decodes the packed value, or builds the four base entries when nothing is
 * stored; the exported functions edit the decoded Catalog in memory, and Write stores it back with
 * the next entry id. Every changing call holds the machine-wide named mutex through ChangeLock for
 * its whole read-modify-write. CatalogChange holds that lock plus a write transaction on the
 * machine hive until Commit or destruction, and CatalogReading lets one thread's readers share a
 * single Read through a thread_local pointer.
 */
#include "WinsockCatalog.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Kvlsp/support/WideText.h"
#include "common/ProductLayout.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"

#define KV_CATALOG_API __attribute__((visibility("default")))

namespace kvcatalog {
namespace {

// Each stored entry is a fixed path field followed by the raw record, so n entries take exactly n
// * kItemBytes bytes.
constexpr size_t kPathBytes = 260;
constexpr size_t kItemBytes = kPathBytes + sizeof(WSAPROTOCOL_INFOW);
constexpr const char* kProtocolKey = "Protocol_Catalog9";
constexpr const char* kItemsValue = "PackedCatalogItems";
constexpr const char* kNextIdValue = "Next_Catalog_Entry_ID";
constexpr const char* kNameSpaceKey = "NameSpace_Catalog5\\Catalog_Entries";
constexpr const char* kLockName = "Global\\KvWinsockCatalog";
// A writer that cannot get the lock within this time gives up and reports 10107.
constexpr std::chrono::seconds kLockWait{20};
// Most entries a catalog holds (a bound on what a reader allocates).
constexpr size_t kMaxEntries = 4096;

// Guards gBasePath, which SetBaseProviderPath writes and BaseProviderPath reads from any thread.
std::mutex gPathLock;
std::string gBasePath;

struct Item {
  std::string path;
  WSAPROTOCOL_INFOW info{};
};

struct Catalog {
  std::vector<Item> items;
  // The id the next installed entry receives.
  DWORD nextId = kFirstCatalogId;
};

// Each byte becomes one UTF-16 unit, so only ASCII names come through unchanged; copying stops
// after WSAPROTOCOL_LEN characters.
void SetName(WSAPROTOCOL_INFOW& info, const char* name) {
  size_t i = 0;
  for (; name[i] != 0 && i < WSAPROTOCOL_LEN; ++i) info.szProtocol[i] = static_cast<char16_t>(name[i]);
  info.szProtocol[i] = 0;
}

// A ChainLen of BASE_PROTOCOL together with kBaseProviderGuid is what RemoveIfOnlyBaseEntries and
// RepointBaseEntries recognise as a base entry; protocol 6 is TCP and 17 is UDP.
Item BaseItem(DWORD id, int family, int type) {
  Item item;
  item.path = BaseProviderPath();
  WSAPROTOCOL_INFOW& i = item.info;
  i.dwServiceFlags1 = XP1_IFS_HANDLES | (type == SOCK_STREAM ? 0x00000066u : 0x00000609u);
  i.ProviderId = kBaseProviderGuid;
  i.dwCatalogEntryId = id;
  i.ProtocolChain.ChainLen = BASE_PROTOCOL;
  i.iVersion = 2;
  const bool v6 = family == AF_INET6;
  i.iAddressFamily = family;
  i.iMaxSockAddr = v6 ? static_cast<int>(sizeof(sockaddr_in6)) : 16;
  i.iMinSockAddr = i.iMaxSockAddr;
  i.iSocketType = type;
  i.iProtocol = type == SOCK_STREAM ? 6 : 17;
  i.dwMessageSize = type == SOCK_STREAM ? 0 : (v6 ? 65527 : 65467);
  const char* name = type == SOCK_STREAM ? (v6 ? "Tcpip [TCP/IPv6]" : "Tcpip [TCP/IP]")
                                         : (v6 ? "Tcpip [UDP/IPv6]" : "Tcpip [UDP/IP]");
  SetName(i, name);
  return item;
}

// Ids run from 1001: TCP/IPv4, UDP/IPv4, TCP/IPv6, UDP/IPv6 get 1001 to 1004, and nextId is 1005.
Catalog Fresh() {
  Catalog c;
  DWORD id = kFirstCatalogId;
  for (int family : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) c.items.push_back(BaseItem(id++, family, type));
  }
  c.nextId = id;
  return c;
}

std::string ProtocolPath() { return std::string(kParametersKey) + "\\" + kProtocolKey; }

// The stored catalog, or the fresh one when none was written; nullopt when the store
// holds something that is not a catalog.
std::optional<Catalog> Read() {
  auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, ProtocolPath());
  // A missing key or value means nothing was ever written, or it was removed; that is not an
  // error.
  if (!key.ok()) return Fresh();
  auto items = key->GetValue(kItemsValue);
  if (!items.ok()) return Fresh();
  const std::string& data = items->data;
  // A size that is not whole records, or more than kMaxEntries records, yields nullopt, so callers
  // report 10107 instead of decoding it.
  if (data.size() % kItemBytes != 0 || data.size() / kItemBytes > kMaxEntries) return std::nullopt;
  Catalog c;
  for (size_t at = 0; at < data.size(); at += kItemBytes) {
    Item item;
    const char* path = data.data() + at;
    // Bounded by the field, so a path filling all 260 bytes without a NUL still ends at the
    // field's edge.
    item.path.assign(path, strnlen(path, kPathBytes));
    std::memcpy(&item.info, data.data() + at + kPathBytes, sizeof item.info);
    c.items.push_back(std::move(item));
  }
  auto next = key->GetDword(kNextIdValue);
  c.nextId = next.ok() ? *next : kFirstCatalogId;
  // With a stored next id of 1003 and entries up to 1007, nextId becomes 1008, so no id in use is
  // handed out again.
  for (const auto& i : c.items) c.nextId = std::max(c.nextId, i.info.dwCatalogEntryId + 1);
  return c;
}

// The reading a CatalogReading of this thread holds: unread, read, or unreadable.
struct HeldReading {
  // Separates "not yet read" from a read that failed; a failed reading is cached too.
  bool read = false;
  std::optional<Catalog> catalog;
};
// Set only by the outermost CatalogReading on this thread; null otherwise.
thread_local HeldReading* tHeld = nullptr;

// What a reader answers from: the reading this thread holds, else the store.
std::optional<Catalog> ReadForReader() {
  if (tHeld == nullptr) return Read();
  if (!tHeld->read) {
    tHeld->catalog = Read();
    tHeld->read = true;
  }
  // Returned by value, so a caller's edits never reach the cached reading.
  return tHeld->catalog;
}

// Lays out entries as Read expects: a zero-filled path field cut to kPathBytes - 1 bytes, so a NUL
// always remains, then the record bytes. The items are stored before the next id; Read raises
// nextId past every stored id anyway.
int Write(const Catalog& c) {
  std::string data;
  data.reserve(c.items.size() * kItemBytes);
  for (const auto& i : c.items) {
    char path[kPathBytes]{};
    std::memcpy(path, i.path.data(), std::min(i.path.size(), kPathBytes - 1));
    data.append(path, kPathBytes);
    data.append(reinterpret_cast<const char*>(&i.info), sizeof i.info);
  }
  auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, ProtocolPath());
  if (!key.ok()) return 10107;
  if (key->SetValue(kItemsValue, kv::REG_BINARY, data)) return 10107;
  if (key->SetDword(kNextIdValue, c.nextId)) return 10107;
  return 0;
}

// Takes the machine-wide catalog lock for a change: true when this thread holds it.
bool TakeChangeLock(std::optional<kv::NamedMutex>& mutex) {
  // Only the writers of the catalog take it: nobody else may hold a change up.
  auto m = kv::NamedMutex::Create(kLockName, false, kv::ObjectAccess::kCreator);
  // A mutex that cannot be created or opened counts as not held.
  if (!m.ok()) return false;
  mutex.emplace(std::move(m).value());
  auto r = mutex->Wait(kLockWait);
  // An abandoned mutex still passes ownership to this thread, so a writer that died holding it
  // does not block later changes.
  return r == kv::ObjectWaitResult::kSignaled || r == kv::ObjectWaitResult::kAbandoned;
}

// Holds the machine-wide catalog lock for a change.
class ChangeLock {
 public:
  // mutex_ is declared before held_, so it is already constructed when TakeChangeLock emplaces
  // into it.
  ChangeLock() : held_(TakeChangeLock(mutex_)) {}
  ~ChangeLock() {
    if (held_) (void)mutex_->Release();
  }
  bool held() const { return held_; }

 private:
  std::optional<kv::NamedMutex> mutex_;
  bool held_ = false;
};

// Zero-pads to 12 digits, e.g. 7 gives "000000000007"; 16 bytes hold that and its NUL.
std::string NameSpaceEntryName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%012d", n);
  return name;
}

struct NameSpace {
  GUID id{};
  std::string identifier;
  std::string path;
  DWORD nameSpace = 0;
  DWORD version = 0;
  bool active = true;
  std::string key;
};

std::vector<NameSpace> ReadNameSpaces() {
  std::vector<NameSpace> out;
  auto root = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, std::string(kParametersKey) + "\\" + kNameSpaceKey);
  if (!root.ok()) return out;
  auto names = root->SubKeyNames();
  if (!names.ok()) return out;
  for (const auto& n : *names) {
    auto k = root->OpenSubKey(n);
    if (!k.ok()) continue;
    auto id = k->GetValue("ProviderID");
    // A subkey without a 16-byte ProviderID is skipped, so it is never listed, matched or removed
    // by these calls.
    if (!id.ok() || id->data.size() != sizeof(GUID)) continue;
    NameSpace ns;
    std::memcpy(&ns.id, id->data.data(), sizeof ns.id);
    auto path = k->GetString("LibraryPath");
    ns.path = path.ok() ? *path : "";
    auto display = k->GetString("DisplayString");
    ns.identifier = display.ok() ? *display : "";
    auto space = k->GetDword("SupportedNameSpace");
    ns.nameSpace = space.ok() ? *space : 0;
    auto version = k->GetDword("Version");
    ns.version = version.ok() ? *version : 0;
    auto enabled = k->GetDword("Enabled");
    // A missing Enabled value counts as active; only an explicit 0 disables.
    ns.active = !enabled.ok() || *enabled != 0;
    ns.key = n;
    out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace

// Setting the empty string brings back the default, since BaseProviderPath treats empty as unset.
void SetBaseProviderPath(const std::string& path) {
  std::lock_guard<std::mutex> l(gPathLock);
  gBasePath = path;
}

std::string BaseProviderPath() {
  std::lock_guard<std::mutex> l(gPathLock);
  if (!gBasePath.empty()) return gBasePath;
  return kv::RunningProductLayout().File("kvws2.dll").string();
}

// Only the items value counts; an existing key without it still reads as fresh.
bool IsCatalogStored() {
  auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, ProtocolPath());
  return key.ok() && key->GetValue(kItemsValue).ok();
}

// Any entry that is not a base entry leaves the store untouched and returns 0. Otherwise both
// values are deleted, and a value already missing counts as success.
int RemoveIfOnlyBaseEntries() {
  ChangeLock lock;
  auto c = lock.held() ? Read() : std::nullopt;
  if (!c) return 10107;
  for (const auto& i : c->items) {
    if (!(i.info.ProviderId == kBaseProviderGuid) || i.info.ProtocolChain.ChainLen != BASE_PROTOCOL) return 0;
  }
  auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, ProtocolPath());
  if (!key.ok()) return 0;
  std::error_code ec = key->DeleteValue(kItemsValue);
  if (!ec) ec = key->DeleteValue(kNextIdValue);
  return ec && ec != std::errc::no_such_file_or_directory ? 10107 : 0;
}

int RepointBaseEntries(const std::string& path) {
  // The path must fit the 260-byte field with its NUL, so at most 259 bytes.
  if (path.empty() || path.size() >= kPathBytes) return 10022;
  ChangeLock lock;
  auto c = lock.held() ? Read() : std::nullopt;
  if (!c) return 10107;
  bool changed = false;
  for (auto& i : c->items) {
    if (i.info.ProviderId == kBaseProviderGuid && i.info.ProtocolChain.ChainLen == BASE_PROTOCOL && i.path != path) {
      i.path = path;
      changed = true;
    }
  }
  // Writes only when some path differed. On a fresh machine Read's base entries carry
  // BaseProviderPath, so a different path stores a catalog for the first time.
  return changed ? Write(*c) : 0;
}

// Kept behind a pointer, so the header names only the type.
struct CatalogChange::Held {
  std::optional<kv::NamedMutex> mutex;
  bool locked = false;
  std::optional<kv::RegistryTransaction> transaction;
};

CatalogChange::CatalogChange() : held_(std::make_unique<Held>()) {
  held_->locked = TakeChangeLock(held_->mutex);
  // A failed lock leaves no transaction, so ok() reports false.
  if (!held_->locked) return;
  auto t = kv::RegistryTransaction::Begin(kv::RegistryHive::LocalMachine, kv::RegistryTransaction::Mode::kWrite);
  if (t.ok()) held_->transaction.emplace(std::move(t).value());
}

CatalogChange::~CatalogChange() {
  // The transaction ends (undone unless committed) before the lock is let go.
  held_->transaction.reset();
  if (held_->locked) (void)held_->mutex->Release();
}

// Needs the transaction, which is only begun once the lock is held.
bool CatalogChange::ok() const { return held_ && held_->transaction.has_value(); }

int CatalogChange::Commit() {
  if (!ok()) return 10107;
  auto ec = held_->transaction->Commit();
  // Cleared whatever the result, so a second Commit returns 10107 and the destructor has nothing
  // to undo.
  held_->transaction.reset();
  return ec ? 10107 : 0;
}

// Only the first CatalogReading on a thread owns the cache; nested ones share it.
CatalogReading::CatalogReading() : owner_(tHeld == nullptr) {
  if (owner_) tHeld = new HeldReading();
}

CatalogReading::~CatalogReading() {
  if (!owner_) return;
  delete tHeld;
  tHeld = nullptr;
}

std::u16string Widen(const std::string& text) { return WidenText(text); }

std::string Narrow(const WCHAR* text, size_t max) { return NarrowText(text, max); }

}  // namespace kvcatalog

using namespace kvcatalog;

extern "C" {

// A null lpiProtocols takes every entry; otherwise the list ends at 0 and an entry is taken when
// its iProtocol is listed. On a fresh catalog {6, 0} returns TCP/IPv4 and TCP/IPv6, in catalog
// order.
KV_CATALOG_API int WSCEnumProtocols(int* lpiProtocols, WSAPROTOCOL_INFOW* lpProtocolBuffer,
                                    DWORD* lpdwBufferLength, int* lpErrno) {
  if (lpdwBufferLength == nullptr || lpErrno == nullptr) {
    if (lpErrno) *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  auto c = ReadForReader();
  if (!c) {
    *lpErrno = 10107;
    return SOCKET_ERROR;
  }
  std::vector<const WSAPROTOCOL_INFOW*> chosen;
  for (const auto& i : c->items) {
    bool take = lpiProtocols == nullptr;
    for (int* p = lpiProtocols; p != nullptr && *p != 0; ++p) {
      if (*p == i.info.iProtocol) take = true;
    }
    if (take) chosen.push_back(&i.info);
  }
  // For 2 chosen entries the need is 2 * sizeof(WSAPROTOCOL_INFOW); a null or shorter buffer
  // receives only the size, with 10055.
  DWORD need = static_cast<DWORD>(chosen.size() * sizeof(WSAPROTOCOL_INFOW));
  if (lpProtocolBuffer == nullptr || *lpdwBufferLength < need) {
    *lpdwBufferLength = need;
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  for (size_t n = 0; n < chosen.size(); ++n) lpProtocolBuffer[n] = *chosen[n];
  return static_cast<int>(chosen.size());
}

KV_CATALOG_API int WSCInstallProvider(const GUID* lpProviderId, const WCHAR* lpszProviderDllPath,
                                      const WSAPROTOCOL_INFOW* lpProtocolInfoList, DWORD dwNumberOfEntries,
                                      int* lpErrno) {
  if (lpErrno == nullptr) return SOCKET_ERROR;
  if (lpProviderId == nullptr || lpszProviderDllPath == nullptr || lpProtocolInfoList == nullptr ||
      dwNumberOfEntries == 0 || dwNumberOfEntries > kMaxEntries) {
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  // The library path as UTF-8; it must fit the path field.
  std::string path = Narrow(lpszProviderDllPath, MAX_PATH);
  if (path.empty() || path.size() >= kPathBytes) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
  ChangeLock lock;
  if (!lock.held()) {
    *lpErrno = 10107;
    return SOCKET_ERROR;
  }
  // Writers read the store directly, so a cached CatalogReading on this thread never feeds a
  // change.
  auto c = Read();
  if (!c) {
    *lpErrno = 10107;
    return SOCKET_ERROR;
  }
  for (const auto& i : c->items) {
    if (i.info.ProviderId == *lpProviderId) {
      *lpErrno = 10022;
      return SOCKET_ERROR;
    }
  }
  // Keeps the total within what Read accepts back.
  if (c->items.size() + dwNumberOfEntries > kMaxEntries) {
    *lpErrno = 10055;
    return SOCKET_ERROR;
  }
  for (DWORD n = 0; n < dwNumberOfEntries; ++n) {
    Item item;
    item.path = path;
    item.info = lpProtocolInfoList[n];
    item.info.ProviderId = *lpProviderId;
    // The caller's ids are replaced: with nextId 1005 and three records they get 1005 to 1007, and
    // nextId ends at 1008.
    item.info.dwCatalogEntryId = c->nextId++;
    c->items.push_back(item);
  }
  if (int rc = Write(*c)) {
    *lpErrno = rc;
    return SOCKET_ERROR;
  }
  return 0;
}

KV_CATALOG_API int WSCDeinstallProvider(const GUID* lpProviderId, int* lpErrno) {
  if (lpErrno == nullptr) return SOCKET_ERROR;
  if (lpProviderId == nullptr) {
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  ChangeLock lock;
  auto c = lock.held() ? Read() : std::nullopt;
  if (!c) {
    *lpErrno = 10107;
    return SOCKET_ERROR;
  }
  size_t before = c->items.size();
  // Removes every entry with the GUID, not just the first; the rest are written back, even if none
  // remain.
  std::erase_if(c->items, [&](const Item& i) { return i.info.ProviderId == *lpProviderId; });
  if (c->items.size() == before) {
    *lpErrno = 10022;
    return SOCKET_ERROR;
  }
  if (int rc = Write(*c)) {
    *lpErrno = rc;
    return SOCKET_ERROR;
  }
  return 0;
}

KV_CATALOG_API int WSCWriteProviderOrder(DWORD* lpwdCatalogEntryId, DWORD dwNumberOfEntries) {
  if (lpwdCatalogEntryId == nullptr) return 10014;
  ChangeLock lock;
  auto c = lock.held() ? Read() : std::nullopt;
  if (!c) return 10107;
  // With equal counts and no repeats, the list must name every entry exactly once.
  if (dwNumberOfEntries != c->items.size()) return 10022;
  std::vector<Item> ordered;
  for (DWORD n = 0; n < dwNumberOfEntries; ++n) {
    auto it = std::find_if(c->items.begin(), c->items.end(),
                           [&](const Item& i) { return i.info.dwCatalogEntryId == lpwdCatalogEntryId[n]; });
    if (it == c->items.end()) return 10022;
    for (const auto& o : ordered) {
      if (o.info.dwCatalogEntryId == lpwdCatalogEntryId[n]) return 10022;  // named twice
    }
    ordered.push_back(*it);
  }
  c->items = std::move(ordered);
  // Returns Write's code, since this call has no lpErrno.
  return Write(*c);
}

KV_CATALOG_API int WSCGetProviderPath(const GUID* lpProviderId, WCHAR* lpszProviderDllPath,
                                      int* lpProviderDllPathLen, int* lpErrno) {
  if (lpErrno == nullptr) return SOCKET_ERROR;
  if (lpProviderId == nullptr || lpProviderDllPathLen == nullptr) {
    *lpErrno = 10014;
    return SOCKET_ERROR;
  }
  auto c = ReadForReader();
  if (!c) {
    *lpErrno = 10107;
    return SOCKET_ERROR;
  }
  for (const auto& i : c->items) {
    if (!(i.info.ProviderId == *lpProviderId)) continue;
    std::u16string wide = Widen(i.path);
    // The need counts the terminating NUL in UTF-16 units: a 20-unit path needs 21.
    int need = static_cast<int>(wide.size()) + 1;
    // A short or null buffer gets the needed length and 10014.
    if (lpszProviderDllPath == nullptr || *lpProviderDllPathLen < need) {
      *lpProviderDllPathLen = need;
      *lpErrno = 10014;
      return SOCKET_ERROR;
    }
    std::memcpy(lpszProviderDllPath, wide.c_str(), need * sizeof(WCHAR));
    return 0;
  }
  *lpErrno = 10022;
  return SOCKET_ERROR;
}

// The buffer holds every record followed by every identifier with its NUL: two providers with
// identifiers of 3 and 5 characters need 2 * sizeof(WSANAMESPACE_INFOA) + 10 bytes.
KV_CATALOG_API int WSAEnumNameSpaceProvidersA(DWORD* lpdwBufferLength, WSANAMESPACE_INFOA* lpnspBuffer) {
  if (lpdwBufferLength == nullptr) {
    errno = 10014;
    return SOCKET_ERROR;
  }
  auto all = ReadNameSpaces();
  size_t need = all.size() * sizeof(WSANAMESPACE_INFOA);
  for (const auto& ns : all) need += ns.identifier.size() + 1;
  if (lpnspBuffer == nullptr || *lpdwBufferLength < need) {
    *lpdwBufferLength = static_cast<DWORD>(need);
    errno = 10014;
    return SOCKET_ERROR;
  }
  // The records first, their texts behind them in the same buffer.
  char* text = reinterpret_cast<char*>(lpnspBuffer + all.size());
  for (size_t n = 0; n < all.size(); ++n) {
    WSANAMESPACE_INFOA& out = lpnspBuffer[n];
    out.NSProviderId = all[n].id;
    out.dwNameSpace = all[n].nameSpace;
    out.fActive = all[n].active ? TRUE : FALSE;
    out.dwVersion = all[n].version;
    // Each identifier points into the caller's buffer past the records, so the texts live as long
    // as the buffer.
    out.lpszIdentifier = text;
    std::memcpy(text, all[n].identifier.c_str(), all[n].identifier.size() + 1);
    text += all[n].identifier.size() + 1;
  }
  return static_cast<int>(all.size());
}

KV_CATALOG_API int WSCInstallNameSpace(const WCHAR* lpszIdentifier, const WCHAR* lpszPathName, DWORD dwNameSpace,
                                       DWORD dwVersion, const GUID* lpProviderId) {
  if (lpszIdentifier == nullptr || lpszPathName == nullptr || lpProviderId == nullptr) {
    errno = 10014;
    return SOCKET_ERROR;
  }
  ChangeLock lock;
  if (!lock.held()) {
    errno = 10107;
    return SOCKET_ERROR;
  }
  int last = 0;
  // The new subkey is numbered one past the highest existing number: keys 1 and 3 give
  // 000000000004. A key atoi cannot read counts as 0.
  for (const auto& ns : ReadNameSpaces()) {
    if (ns.id == *lpProviderId) {
      errno = 10022;
      return SOCKET_ERROR;
    }
    last = std::max(last, std::atoi(ns.key.c_str()));
  }
  auto key = kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, std::string(kParametersKey) + "\\" +
                                                                          kNameSpaceKey + "\\" + NameSpaceEntryName(last + 1));
  // Any failing step reports 10107 through errno.
  if (!key.ok() ||
      key->SetValue("ProviderID", kv::REG_BINARY,
                    std::string(reinterpret_cast<const char*>(lpProviderId), sizeof(GUID))) ||
      key->SetString("LibraryPath", Narrow(lpszPathName, 2048)) ||
      key->SetString("DisplayString", Narrow(lpszIdentifier, 2048)) ||
      key->SetDword("SupportedNameSpace", dwNameSpace) || key->SetDword("Version", dwVersion) ||
      key->SetDword("Enabled", 1)) {
    errno = 10107;
    return SOCKET_ERROR;
  }
  return 0;
}

KV_CATALOG_API int WSCUnInstallNameSpace(const GUID* lpProviderId) {
  if (lpProviderId == nullptr) {
    errno = 10014;
    return SOCKET_ERROR;
  }
  ChangeLock lock;
  if (!lock.held()) {
    errno = 10107;
    return SOCKET_ERROR;
  }
  for (const auto& ns : ReadNameSpaces()) {
    if (ns.id == *lpProviderId) {
      // Deletes the first matching provider's whole subkey; an unknown GUID reports 10022.
      if (kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine,
                                      std::string(kParametersKey) + "\\" + kNameSpaceKey + "\\" + ns.key)) {
        errno = 10107;
        return SOCKET_ERROR;
      }
      return 0;
    }
  }
  errno = 10022;
  return SOCKET_ERROR;
}

}  // extern "C"

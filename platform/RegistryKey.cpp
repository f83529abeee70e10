/*
 * Implements registry keys over stores whose SQL tables hold keys (each row links to its parent
 * and carries its name, a case-folded copy of the name and a write time) and vals (rows tied to a
 * key id). A RegistryKey holds a shared store, its row id, its hive and its path from the hive
 * root. Its operations run inside the store's Read or Write transactions, most of them first
 * checking that the key's row still exists, and they report failures as error codes that
 * RegistryErrorToWin32 turns into Win32 numbers. An installed HKEY_LOCAL_MACHINE root is marked
 * split: calls on it and on the keys reached through it are routed by path and value name to the
 * machine, product or calling user's store. A key that several files hold is answered from all of
 * them. Keys come from Root, Open or Create, and RegistryTransaction holds one store's transaction
 * open between Begin and Commit or destruction.
 */
#include "platform/RegistryKey.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Notice.h"
#include "platform/Paths.h"
#include "platform/RegistryHives.h"
#include "platform/RegistryStore.h"

namespace kv {
namespace {

using Txn = RegistryStore::Txn;

// Row id of the hive root in every store; a key built with this id and an empty path is the top of
// that file.
constexpr int64_t kRootId = 1;
// Path below HKEY_LOCAL_MACHINE that Root opens as the top of HKEY_CLASSES_ROOT.
constexpr std::string_view kClassesPath = "Software\\Classes";
constexpr mode_t kMachineStoreMode = 0644;  // root writes, every user reads
constexpr mode_t kProductStoreMode = 0664;  // root and the product's group write
constexpr mode_t kPrivateStoreMode = 0600;
// Root's working copies of the machine-wide hives, below the machine state folder.
constexpr const char* kWriterFolder = "writer";

// Error category for RegistryErrc values; RegistryErrorToWin32 recognises its codes by comparing
// against the single instance that RegistryCategory returns.
class RegistryCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "registry"; }
  // A value outside the enum falls through the switch to the generic text below.
  std::string message(int e) const override {
    switch (static_cast<RegistryErrc>(e)) {
      case RegistryErrc::kStoreCorrupt:
        return "registry store is damaged or not a registry store";
      case RegistryErrc::kStoreUnavailable:
        return "registry store cannot be opened or read";
      case RegistryErrc::kKeyDeleted:
        return "registry key has been deleted";
      case RegistryErrc::kStoreBusy:
        return "registry store stayed busy";
      case RegistryErrc::kStoreFailed:
        return "registry store operation failed";
    }
    return "unknown registry error";
  }
};

// These two codes come out of RegistryErrorToWin32 as ERROR_INVALID_PARAMETER and
// ERROR_FILE_NOT_FOUND.
std::error_code Invalid() { return std::make_error_code(std::errc::invalid_argument); }
std::error_code NotFound() { return std::make_error_code(std::errc::no_such_file_or_directory); }

// The comparison form of a name: ASCII letters upper-cased, every other byte kept.
std::string Fold(std::string_view name) {
  // Every lookup compares this form against the stored fold column. For example, "Classes" and
  // "cLASSES" both become "CLASSES", while bytes of a multi-byte UTF-8 letter are left as they
  // are, so such letters match only when they are spelled exactly the same.
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Wall-clock microseconds since the epoch, stored in the keys.written column and turned back into
// a time_point by QueryInfo.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rejects names above kMaxValueNameBytes and names with an embedded NUL, which could not pass
// through as C strings.
std::error_code CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueNameBytes || name.find('\0') != std::string_view::npos) return Invalid();
  return {};
}

// The number of names in a backslash-joined path: "" gives 0 and "A\B" gives 2. Descend uses it to
// keep the total depth within kMaxKeyDepth.
size_t Depth(const std::string& path) {
  return path.empty() ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) + 1;
}

// Join("", "X") gives "X" and Join("A", "B") gives "A\B", so a path built from the root never
// starts with a backslash.
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "\\" + std::string(name);
}

// The key still exists (it may have been deleted by another handle or process).
std::error_code CheckKey(Txn& txn, int64_t id) {
  // Runs inside the caller's transaction, so a key that exists here cannot vanish before that
  // transaction's later statements.
  auto s = txn.Prepare("SELECT 1 FROM keys WHERE id=?1");
  if (!s) return s.error();
  auto row = s->Bind(1, id).Step();
  if (!row) return row.error();
  return *row ? std::error_code() : make_error_code(RegistryErrc::kKeyDeleted);
}

// One child row found by FindChild. Its stored spelling lets Descend build paths as written at
// creation, not as the caller typed them.
struct Child {
  int64_t id = 0;
  std::string name;  // as stored
};

// Matches on parent and folded name, so at most one sibling answers for any case variant. A
// missing child yields NotFound, which Descend takes as its cue to create.
Result<Child> FindChild(Txn& txn, int64_t parent, std::string_view name) {
  auto s = txn.Prepare("SELECT id, name FROM keys WHERE parent=?1 AND fold=?2");
  if (!s) return s.error();
  auto row = s->Bind(1, parent).Bind(2, Fold(name)).Step();
  if (!row) return row.error();
  if (!*row) return NotFound();
  return Child{s->Int(0), s->Bytes(1)};
}

// Sets the key's last write time to now. Adding or removing a subkey and setting or deleting a
// value all call it, and QueryInfo reports the result.
std::error_code Touch(Txn& txn, int64_t id) {
  auto s = txn.Prepare("UPDATE keys SET written=?2 WHERE id=?1");
  if (!s) return s.error();
  return s->Bind(1, id).Bind(2, NowMicros()).Run();
}

// Inserts the key with its given spelling and folded name, then touches the parent, because the
// parent's subkey list has changed.
Result<int64_t> AddChild(Txn& txn, int64_t parent, std::string_view name) {
  auto s = txn.Prepare("INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
  if (!s) return s.error();
  if (auto ec = s->Bind(1, parent).Bind(2, name).Bind(3, Fold(name)).Bind(4, NowMicros()).Run()) return ec;
  // Read right after the INSERT, before Touch runs its UPDATE.
  int64_t id = txn.LastInsertId();
  if (auto ec = Touch(txn, parent)) return ec;
  return id;
}

// Runs a one-parameter name query (bound to the key id) in a read transaction and collects column
// 0 of every row, returning kKeyDeleted if the key is gone.
Result<std::vector<std::string>> Names(RegistryStore& store, int64_t key, const char* sql) {
  std::vector<std::string> names;
  auto ec = store.Read([&](Txn& txn) -> std::error_code {
    // Emptied at the start of each run of the callback, so a repeated run does not append the
    // names twice.
    names.clear();
    if (auto e = CheckKey(txn, key)) return e;
    auto s = txn.Prepare(sql);
    if (!s) return s.error();
    s->Bind(1, key);
    for (;;) {
      auto row = s->Step();
      if (!row) return row.error();
      if (!*row) return {};
      names.push_back(s->Bytes(0));
    }
  });
  if (ec) return ec;
  return names;
}

// Returns the name at one position of an ordered query that takes the key id and an OFFSET. A
// position past the end finds no row and gives NotFound.
Result<std::string> NameAt(RegistryStore& store, int64_t key, size_t index, const char* sql) {
  std::string name;
  auto ec = store.Read([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, key)) return e;
    auto s = txn.Prepare(sql);
    if (!s) return s.error();
    // The index is capped at INT64_MAX so that it fits the signed bind. An index that large simply
    // finds no row.
    auto row = s->Bind(1, key).Bind(2, static_cast<int64_t>(std::min<size_t>(index, INT64_MAX))).Step();
    if (!row) return row.error();
    if (!*row) return NotFound();
    name = s->Bytes(0);
    return {};
  });
  if (ec) return ec;
  return name;
}

// Split keys build the whole merged list and then index it. An error from building the list is
// passed on unchanged.
Result<std::string> NameAtIndex(Result<std::vector<std::string>> names, size_t index) {
  if (!names) return names.error();
  if (index >= names->size()) return NotFound();
  return std::move((*names)[index]);
}

// The REG_DWORD byte order: 0x12345678 becomes the bytes 78 56 34 12, which GetDword reads back in
// reverse.
std::string LittleEndian(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// Deletes one key and its values (not its subkeys).
std::error_code DeleteKeyRow(Txn& txn, int64_t id) {
  // Values go first, so that no vals row is left pointing at a key id that no longer exists.
  auto vals = txn.Prepare("DELETE FROM vals WHERE key=?1");
  if (!vals) return vals.error();
  if (auto e = vals->Bind(1, id).Run()) return e;
  auto key = txn.Prepare("DELETE FROM keys WHERE id=?1");
  if (!key) return key.error();
  return key->Bind(1, id).Run();
}

// A product hive of an older version also held what now lives elsewhere (the kill
// list, values routed to the machine hive or to each user's own): all of it is taken
// out, so that nobody reads it there any more. Only a member or root can; others leave
// it for them.
std::error_code KeepOnlyProductPart(RegistryStore& store) {
  return store.Write([](Txn& txn) -> std::error_code {
    // A snapshot of the whole key tree, taken before anything is deleted. Later path lookups
    // therefore still work for rows that this transaction has already removed.
    std::map<int64_t, std::pair<int64_t, std::string>> keys;  // id: parent, name
    auto all = txn.Prepare("SELECT id, parent, name FROM keys");
    if (!all) return all.error();
    for (;;) {
      auto row = all->Step();
      if (!row) return row.error();
      if (!*row) break;
      keys[all->Int(0)] = {all->Int(1), all->Bytes(2)};
    }
    // Rebuilds a key's names from the hive root by following parent links. For example, id 5
    // (parent 3, "X") with id 3 (parent 1, "SOFTWARE") gives {"SOFTWARE","X"}. Capping the steps
    // at the number of keys stops a parent cycle from looping forever.
    auto names_of = [&](int64_t id) {
      std::vector<std::string> names;
      for (size_t depth = 0; id != kRootId && depth <= keys.size(); ++depth) {
        auto it = keys.find(id);
        if (it == keys.end()) break;
        names.push_back(it->second.second);
        id = it->second.first;
      }
      std::reverse(names.begin(), names.end());
      return names;
    };
    for (const auto& [id, entry] : keys) {
      if (id == kRootId) continue;
      const auto names = names_of(id);
      const MachineRoute route = RouteMachineKey(names);
      // Only the row and its values are deleted here. Each subkey is also in the snapshot and is
      // judged by its own path in this same loop.
      if (route == MachineRoute::kMachine || route == MachineRoute::kUser) {
        if (auto e = DeleteKeyRow(txn, id)) return e;
      }
    }
    // Split keys, the root among them (with an empty name list), keep only the values that route
    // to the product hive.
    for (const auto& [id, entry] : keys) {
      const auto names = id == kRootId ? std::vector<std::string>() : names_of(id);
      if (RouteMachineKey(names) != MachineRoute::kSplit) continue;
      // Names are collected first and deleted afterwards, so the vals table is not changed while
      // the SELECT is still stepping over it.
      std::vector<std::string> elsewhere;
      auto vals = txn.Prepare("SELECT name FROM vals WHERE key=?1");
      if (!vals) return vals.error();
      vals->Bind(1, id);
      for (;;) {
        auto row = vals->Step();
        if (!row) return row.error();
        if (!*row) break;
        std::string name = vals->Bytes(0);
        if (RouteMachineValue(names, name) != HiveFile::kProduct) elsewhere.push_back(std::move(name));
      }
      for (const auto& name : elsewhere) {
        auto del = txn.Prepare("DELETE FROM vals WHERE key=?1 AND fold=?2");
        if (!del) return del.error();
        if (auto e = del->Bind(1, id).Bind(2, Fold(name)).Run()) return e;
      }
    }
    return {};
  });
}

}  // namespace

// A function-local static, so every code carries the same category object and category comparisons
// work.
const std::error_category& RegistryCategory() {
  static const RegistryCategoryImpl category;
  return category;
}

// Lets a RegistryErrc be returned where a std::error_code is expected, as in QueryInfo's
// kKeyDeleted.
std::error_code make_error_code(RegistryErrc e) { return {static_cast<int>(e), RegistryCategory()}; }

// The only value types SetValue accepts; any other type number is refused as an invalid argument.
bool IsRegistryType(uint32_t type) {
  switch (type) {
    case REG_NONE:
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_BINARY:
    case REG_DWORD:
    case REG_MULTI_SZ:
      return true;
    default:
      return false;
  }
}

// No error maps to 0 (ERROR_SUCCESS). Any registry or system error not listed falls back to 1016.
uint32_t RegistryErrorToWin32(std::error_code ec) {
  if (!ec) return 0;
  if (ec.category() == RegistryCategory()) {
    switch (static_cast<RegistryErrc>(ec.value())) {
      case RegistryErrc::kStoreCorrupt:
        return 1015;  // ERROR_REGISTRY_CORRUPT
      case RegistryErrc::kKeyDeleted:
        return 1018;  // ERROR_KEY_DELETED
      case RegistryErrc::kStoreBusy:
        return 170;  // ERROR_BUSY
      case RegistryErrc::kStoreUnavailable:
      case RegistryErrc::kStoreFailed:
        return 1016;  // ERROR_REGISTRY_IO_FAILED
    }
    return 1016;
  }
  if (ec == std::errc::no_such_file_or_directory) return 2;  // ERROR_FILE_NOT_FOUND
  // directory_not_empty is what a non-tree delete of a key with subkeys returns, so the caller
  // sees access denied.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system || ec == std::errc::directory_not_empty)
    return 5;  // ERROR_ACCESS_DENIED
  if (ec == std::errc::invalid_argument || ec == std::errc::file_too_large) return 87;  // ERROR_INVALID_PARAMETER
  if (ec == std::errc::value_too_large) return 234;                                     // ERROR_MORE_DATA
  if (ec == std::errc::not_enough_memory) return 14;                                    // ERROR_OUTOFMEMORY
  if (ec == std::errc::no_space_on_device) return 112;                                  // ERROR_DISK_FULL
  return 1016;
}

// Splits a backslash path and drops empty parts. For example, "\A\\B\" gives {"A","B"}, and an
// empty path gives no names at all, meaning the key itself.
Result<std::vector<std::string>> SplitRegistryPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the text after the last backslash be taken as the final part.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // Each name is capped at kMaxKeyNameBytes and may not contain NUL. The depth check fires once
    // kMaxKeyDepth names are already held and one more arrives.
    if (!part.empty()) {
      if (part.size() > kMaxKeyNameBytes || part.find('\0') != std::string_view::npos) return Invalid();
      if (parts.size() == kMaxKeyDepth) return Invalid();
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// --- RegistryKey ---

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(const RegistryKey&) = default;
RegistryKey& RegistryKey::operator=(const RegistryKey&) = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

// The key shares ownership of its store, so copies of one key, and the keys opened from it, keep
// that store alive.
RegistryKey::RegistryKey(std::shared_ptr<RegistryStore> store, int64_t id, RegistryHive hive, std::string path)
    : store_(std::move(store)), id_(id), hive_(hive), path_(std::move(path)) {}

// With create set, a missing HKEY_CLASSES_ROOT base key is made; the store files are opened in
// either case.
Result<RegistryKey> RegistryKey::Root(RegistryHive hive, bool create) {
  const bool installed = hive != RegistryHive::CurrentUser && MachineWideInstalled();
  if (hive != RegistryHive::CurrentUser && !installed) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      Notice("registry: no machine-wide install (scripts/install-machine): HKEY_LOCAL_MACHINE is a private "
             "file of this user");
    });
  }
  std::filesystem::path file;
  // Installed machine-wide files are world-readable; otherwise every hive is a file only its owner
  // can open.
  mode_t mode = installed ? kMachineStoreMode : kPrivateStoreMode;
  switch (hive) {
    case RegistryHive::LocalMachine:
    case RegistryHive::ClassesRoot:
      file = MachineStateFolder() / "registry.db";
      break;
    case RegistryHive::CurrentUser:
      file = UserStateFolder() / "registry.db";
      break;
    case RegistryHive::Users:
      file = MachineStateFolder() / "users.db";
      break;
  }
  // Root's hives are read by others from the copy root publishes, never from a file
  // root writes with locks (RegistryStore.h).
  auto store = installed ? RegistryStore::ForPublishedFile(file, mode, MachineStateFolder() / kWriterFolder)
                         : RegistryStore::ForFile(file, mode);
  if (!store) return store.error();
  // Only an installed HKEY_LOCAL_MACHINE root is split. HKEY_CLASSES_ROOT shares the same store
  // but is not split, so its keys are never routed to other files.
  RegistryKey root(std::move(*store), kRootId, hive, "");
  // The product hive and the user's are opened when a key or value routes there, so
  // that what others may lock there never delays what lies in the machine hive alone.
  root.split_ = hive == RegistryHive::LocalMachine && installed;
  if (hive != RegistryHive::ClassesRoot) return root;
  // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE "Software\Classes"; like on Windows it is
  // always there, so it is made on first use when a key is created below it.
  auto classes = root.Descend(kClassesPath, false);
  // When create is not set, a missing base key is reported as not found.
  if (!classes && classes.error() == std::errc::no_such_file_or_directory && create)
    classes = root.Descend(kClassesPath, true);
  if (!classes) return classes.error();
  // The returned key carries HKEY_CLASSES_ROOT as its hive and an empty path, so the paths and
  // depth of keys below it count from the base key, not from the HKEY_LOCAL_MACHINE root.
  return RegistryKey(std::move(classes->store_), classes->id_, hive, "");
}

// Lists the files a hive may read. For HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT the product
// folder's file is added only when that folder differs from the machine folder.
std::vector<std::filesystem::path> RegistryKey::StoreFiles(RegistryHive hive) {
  if (hive == RegistryHive::CurrentUser) return {UserStateFolder() / "registry.db"};
  if (hive == RegistryHive::Users) return {MachineStateFolder() / "users.db"};
  std::vector<std::filesystem::path> files{MachineStateFolder() / "registry.db"};
  if (ProductStateFolder() != MachineStateFolder()) files.push_back(ProductStateFolder() / "registry.db");
  // Installed, the product key's per-user choices lie in the calling user's own hive.
  if (MachineWideInstalled()) files.push_back(UserStateFolder() / "registry.db");
  return files;
}

// Judges only the first file, which for HKEY_LOCAL_MACHINE is the machine hive.
bool RegistryKey::CanWriteHive(RegistryHive hive) {
  std::filesystem::path file = StoreFiles(hive).front();
  std::error_code ec;
  // A file that does not exist yet is judged by its folder, where it would be created. AT_EACCESS
  // checks with the effective ids, as the process opening the file would.
  const auto& target = std::filesystem::exists(file, ec) ? file : file.parent_path();
  return ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

// Opens an existing key and never creates the HKEY_CLASSES_ROOT base key.
Result<RegistryKey> RegistryKey::Open(RegistryHive hive, std::string_view path) {
  // The path is parsed before Root, so a malformed path is refused without any store being opened.
  auto parts = SplitRegistryPath(path);
  if (!parts) return parts.error();
  auto root = Root(hive, false);
  if (!root) return root.error();
  return root->Descend(path, false);
}

// Opens, and with create set makes, the files of a hive ahead of use.
std::error_code RegistryKey::OpenStoreFiles(RegistryHive hive) {
  auto root = Root(hive, true);
  if (!root) return root.error();
  if (root->split_) {
    // The keys that hold machine values are made in the machine hive, so that reading
    // those values never needs another file.
    if (!root->store_->IsReadOnly()) {
      const RegistryKey machine(root->store_, kRootId, hive, "");
      for (const auto& key : SplitMachineKeys()) {
        if (auto made = machine.Descend(key, true); !made) return made.error();
      }
    }
    // Opens the product and user stores and ignores their results; a store that cannot be opened
    // stays unavailable here and is handled again when a key routes to it.
    for (HiveFile file : {HiveFile::kProduct, HiveFile::kUser}) (void)root->StoreOf(file);
  }
  return {};
}

// Creates every missing key along the path and opens the last one. An existing key is opened, not
// replaced.
Result<RegistryKey> RegistryKey::Create(RegistryHive hive, std::string_view path) {
  auto parts = SplitRegistryPath(path);
  if (!parts) return parts.error();
  auto root = Root(hive, true);
  if (!root) return root.error();
  return root->Descend(path, true);
}

// Fails with directory_not_empty when the key has subkeys; DeleteTree removes them along with it.
std::error_code RegistryKey::DeleteKey(RegistryHive hive, std::string_view path) {
  auto root = Root(hive, false);
  if (!root) return root.error();
  return root->Remove(path, false);
}

std::error_code RegistryKey::DeleteTree(RegistryHive hive, std::string_view path) {
  auto root = Root(hive, false);
  if (!root) return root.error();
  return root->Remove(path, true);
}

// These four are relative to this key. An empty path opens the key itself but cannot delete it.
Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view path) const { return Descend(path, false); }

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path) const { return Descend(path, true); }

std::error_code RegistryKey::DeleteSubKey(std::string_view path) const { return Remove(path, false); }

std::error_code RegistryKey::DeleteSubTree(std::string_view path) const { return Remove(path, true); }

// Walks the path one name at a time from this key. When create is set, missing keys are added, and
// the result carries the path in stored spellings: from "Software", the path "classes\x" gives
// "Software\Classes\x" when Classes exists.
Result<RegistryKey> RegistryKey::Descend(std::string_view path, bool create) const {
  if (!IsOpen()) return Invalid();
  if (split_) return SplitDescend(path, create);
  auto parts = SplitRegistryPath(path);
  if (!parts) return parts.error();
  // Keeps the key's total depth from the hive root within the limit, not just the depth of the
  // relative path.
  if (Depth(path_) + parts->size() > kMaxKeyDepth) return Invalid();

  int64_t id = 0;
  std::string full;
  // Builds the transaction callback. make is captured by value, while id and full are captured by
  // reference as results, and a rerun starts again from this key.
  auto walk = [&](bool make) {
    return [&, make](Txn& txn) -> std::error_code {
      if (auto e = CheckKey(txn, id_)) return e;
      id = id_;
      full = path_;
      for (const auto& part : *parts) {
        auto child = FindChild(txn, id, part);
        if (child) {
          id = child->id;
          full = Join(full, child->name);
          continue;
        }
        if (!make || child.error() != std::errc::no_such_file_or_directory) return child.error();
        auto added = AddChild(txn, id, part);
        if (!added) return added.error();
        id = *added;
        full = Join(full, part);
      }
      return {};
    };
  };
  // Most creates find the key there already; only a missing key takes the write lock.
  auto ec = store_->Read(walk(false));
  // The write pass walks again from the start, because another process may have added some of the
  // keys after the read ended.
  if (ec == std::errc::no_such_file_or_directory && create) ec = store_->Write(walk(true));
  if (ec) return ec;
  // The new key shares this key's store and hive.
  return RegistryKey(store_, id, hive_, full);
}

// Deletes the key at a relative path, with its values, and with tree set also every key and value
// below it.
std::error_code RegistryKey::Remove(std::string_view path, bool tree) const {
  if (!IsOpen()) return Invalid();
  auto parts = SplitRegistryPath(path);
  if (!parts) return parts.error();
  if (parts->empty()) return Invalid();  // a key deletes its subkeys, never itself or a root
  if (split_) return SplitRemove(path, tree);
  return store_->Write([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, id_)) return e;
    int64_t parent = 0;
    int64_t id = id_;
    for (const auto& part : *parts) {
      auto child = FindChild(txn, id, part);
      if (!child) return child.error();
      parent = id;
      id = child->id;
    }
    // The recursive query collects the key and all of its descendants. Their values are deleted
    // before the keys, as in DeleteKeyRow.
    if (tree) {
      auto vals = txn.Prepare(
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
          "DELETE FROM vals WHERE key IN t");
      if (!vals) return vals.error();
      if (auto e = vals->Bind(1, id).Run()) return e;
      auto keys = txn.Prepare(
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
          "DELETE FROM keys WHERE id IN t");
      if (!keys) return keys.error();
      if (auto e = keys->Bind(1, id).Run()) return e;
    } else {
      // Without tree, any subkey blocks the delete.
      auto sub = txn.Prepare("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
      if (!sub) return sub.error();
      auto row = sub->Bind(1, id).Step();
      if (!row) return row.error();
      if (*row) return std::make_error_code(std::errc::directory_not_empty);
      if (auto e = DeleteKeyRow(txn, id)) return e;
    }
    // parent is the key that held the deleted one; it is always set, since the path has at least
    // one name.
    return Touch(txn, parent);
  });
}

// Split keys read the value from the file its name routes to, without creating the key there.
Result<RegistryValue> RegistryKey::GetValue(std::string_view name) const {
  if (!IsOpen()) return Invalid();
  if (auto ec = CheckValueName(name)) return ec;
  if (split_) {
    auto side = ValueSide(name, false);
    if (!side) return side.error();
    return side->GetValue(name);
  }
  // The value's type and bytes come back as stored, with no check against the type.
  RegistryValue value;
  auto ec = store_->Read([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, id_)) return e;
    auto s = txn.Prepare("SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
    if (!s) return s.error();
    auto row = s->Bind(1, id_).Bind(2, Fold(name)).Step();
    if (!row) return row.error();
    if (!*row) return NotFound();
    value.type = static_cast<uint32_t>(s->Int(0));
    value.data = s->Bytes(1);
    return {};
  });
  if (ec) return ec;
  return value;
}

// Like GetValue, but it reads only the type and the byte length, without loading the data.
Result<RegistryValueInfo> RegistryKey::QueryValue(std::string_view name) const {
  if (!IsOpen()) return Invalid();
  if (auto ec = CheckValueName(name)) return ec;
  if (split_) {
    auto side = ValueSide(name, false);
    if (!side) return side.error();
    return side->QueryValue(name);
  }
  RegistryValueInfo info;
  auto ec = store_->Read([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, id_)) return e;
    auto s = txn.Prepare("SELECT type, length(data) FROM vals WHERE key=?1 AND fold=?2");
    if (!s) return s.error();
    auto row = s->Bind(1, id_).Bind(2, Fold(name)).Step();
    if (!row) return row.error();
    if (!*row) return NotFound();
    info.type = static_cast<uint32_t>(s->Int(0));
    info.size = static_cast<uint32_t>(s->Int(1));
    return {};
  });
  if (ec) return ec;
  return info;
}

// Refuses unknown types and data over kMaxValueBytes before any store is opened. file_too_large
// maps to ERROR_INVALID_PARAMETER.
std::error_code RegistryKey::SetValue(std::string_view name, uint32_t type, std::string_view bytes) const {
  if (!IsOpen()) return Invalid();
  if (auto ec = CheckValueName(name)) return ec;
  if (!IsRegistryType(type)) return Invalid();
  if (bytes.size() > kMaxValueBytes) return std::make_error_code(std::errc::file_too_large);
  if (split_) {
    // create is set, so the key is made in the value's own file if that file lacks it.
    auto side = ValueSide(name, true);
    if (!side) return side.error();
    return side->SetValue(name, type, bytes);
  }
  return store_->Write([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, id_)) return e;
    // An existing value keeps its row, so its name's spelling and its place in the order.
    auto s = txn.Prepare(
        "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    if (!s) return s.error();
    auto e = s->Bind(1, id_).Bind(2, name).Bind(3, Fold(name)).Bind(4, int64_t{type}).Bind(5, bytes).Run();
    if (e) return e;
    // Touching the key updates its last write time for QueryInfo.
    return Touch(txn, id_);
  });
}

// Removes one value by its name, compared case-insensitively.
std::error_code RegistryKey::DeleteValue(std::string_view name) const {
  if (!IsOpen()) return Invalid();
  if (auto ec = CheckValueName(name)) return ec;
  if (split_) {
    auto side = ValueSide(name, false);
    if (!side) return side.error();
    return side->DeleteValue(name);
  }
  return store_->Write([&](Txn& txn) -> std::error_code {
    if (auto e = CheckKey(txn, id_)) return e;
    auto s = txn.Prepare("DELETE FROM vals WHERE key=?1 AND fold=?2");
    if (!s) return s.error();
    if (auto e = s->Bind(1, id_).Bind(2, Fold(name)).Run()) return e;
    // Deleting a value that is not there reports NotFound and leaves the write time alone.
    if (txn.Changes() == 0) return NotFound();
    return Touch(txn, id_);
  });
}

// Only the two string types are accepted here; REG_MULTI_SZ goes through SetValue.
std::error_code RegistryKey::SetString(std::string_view name, std::string_view text, uint32_t type) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Invalid();
  std::string data(text);
  // The stored data ends in a NUL, so "ab" is kept as 3 bytes.
  data.push_back('\0');
  return SetValue(name, type, data);
}

// Stored as 4 little-endian bytes; LittleEndian(5) gives 05 00 00 00.
std::error_code RegistryKey::SetDword(std::string_view name, uint32_t value) const {
  return SetValue(name, REG_DWORD, LittleEndian(value));
}

// Reads REG_SZ or REG_EXPAND_SZ values without expanding anything.
Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return v.error();
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) return Invalid();
  std::string& s = v->data;
  // The text is cut at the first NUL; with no NUL, find returns npos and the whole data is kept.
  // For example, "ab\0" gives "ab".
  s.resize(std::min(s.size(), s.find('\0')));
  return std::move(s);
}

// Only REG_DWORD data of exactly 4 bytes is accepted; anything else is an invalid argument.
Result<uint32_t> RegistryKey::GetDword(std::string_view name) const {
  auto v = GetValue(name);
  if (!v) return v.error();
  if (v->type != REG_DWORD || v->data.size() != 4) return Invalid();
  uint32_t out = 0;
  // Reading from byte 3 down to byte 0 rebuilds the value stored by LittleEndian.
  for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(v->data[i]);
  return out;
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  if (!IsOpen()) return Invalid();
  if (split_) return SplitNames(true);
  // Values are listed in order of their row id, which is the order they were first set.
  return Names(*store_, id_, "SELECT name FROM vals WHERE key=?1 ORDER BY id");
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  if (!IsOpen()) return Invalid();
  if (split_) return SplitNames(false);
  // Subkeys are listed in order of their folded names, so the order ignores ASCII case.
  return Names(*store_, id_, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold");
}

// With split keys, each call builds the whole merged list, so enumerating by index repeats that
// work for every index.
Result<std::string> RegistryKey::ValueNameAt(size_t index) const {
  if (!IsOpen()) return Invalid();
  if (split_) return NameAtIndex(SplitNames(true), index);
  // Uses the same order as ValueNames, so walking the indices from 0 gives the same sequence.
  return NameAt(*store_, id_, index, "SELECT name FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2");
}

Result<std::string> RegistryKey::SubKeyNameAt(size_t index) const {
  if (!IsOpen()) return Invalid();
  if (split_) return NameAtIndex(SplitNames(false), index);
  return NameAt(*store_, id_, index, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2");
}

// Collects the counts, the longest names and data, and the last write time.
Result<RegistryKeyInfo> RegistryKey::QueryInfo() const {
  if (!IsOpen()) return Invalid();
  if (split_) {
    // Both hives' parts, counted as the names that route to each.
    auto subkeys = SplitNames(false);
    if (!subkeys) return subkeys.error();
    auto values = SplitNames(true);
    if (!values) return values.error();
    RegistryKeyInfo info;
    info.subKeys = static_cast<uint32_t>(subkeys->size());
    info.values = static_cast<uint32_t>(values->size());
    // The lengths are byte counts of the names, as length(name) gives in the unsplit branch.
    for (const auto& n : *subkeys) info.maxSubKeyLen = std::max<uint32_t>(info.maxSubKeyLen, n.size());
    for (const auto& n : *values) info.maxValueNameLen = std::max<uint32_t>(info.maxValueNameLen, n.size());
    // A file that lacks the key or cannot report on it is skipped, so its data length and write
    // time do not count.
    for (HiveFile file : {HiveFile::kMachine, HiveFile::kProduct, HiveFile::kUser}) {
      auto side = SideKey(file, false);
      if (!side) continue;
      auto part = side->QueryInfo();
      if (!part) continue;
      info.maxValueLen = std::max(info.maxValueLen, part->maxValueLen);
      info.lastWriteTime = std::max(info.lastWriteTime, part->lastWriteTime);
    }
    return info;
  }
  // Does not call CheckKey; the first query finding no row serves as the check for a deleted key.
  RegistryKeyInfo info;
  auto ec = store_->Read([&](Txn& txn) -> std::error_code {
    auto k = txn.Prepare("SELECT written FROM keys WHERE id=?1");
    if (!k) return k.error();
    auto row = k->Bind(1, id_).Step();
    if (!row) return row.error();
    // Aggregate queries always return one row, so only this query can find nothing.
    if (!*row) return RegistryErrc::kKeyDeleted;
    info.lastWriteTime = std::chrono::system_clock::time_point(std::chrono::microseconds(k->Int(0)));
    auto sub = txn.Prepare("SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent=?1");
    if (!sub) return sub.error();
    row = sub->Bind(1, id_).Step();
    if (!row) return row.error();
    info.subKeys = static_cast<uint32_t>(sub->Int(0));
    info.maxSubKeyLen = static_cast<uint32_t>(sub->Int(1));
    auto vals = txn.Prepare(
        "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM vals WHERE key=?1");
    if (!vals) return vals.error();
    row = vals->Bind(1, id_).Step();
    if (!row) return row.error();
    info.values = static_cast<uint32_t>(vals->Int(0));
    info.maxValueNameLen = static_cast<uint32_t>(vals->Int(1));
    info.maxValueLen = static_cast<uint32_t>(vals->Int(2));
    return {};
  });
  if (ec) return ec;
  return info;
}

// Does no work, since each write is committed when its transaction ends; it only reports whether
// the key is open.
std::error_code RegistryKey::Flush() const { return IsOpen() ? std::error_code() : Invalid(); }

// --- Keys of several HKEY_LOCAL_MACHINE files ---

std::shared_ptr<RegistryStore> RegistryKey::StoreOf(HiveFile file) const {
  // The default error holds for a file that names no case below. Any failure makes the function
  // return nullptr.
  Result<std::shared_ptr<RegistryStore>> store = make_error_code(RegistryErrc::kStoreUnavailable);
  switch (file) {
    case HiveFile::kMachine:
      return store_;
    case HiveFile::kProduct:
      // Read without locks and replaced whole by its writers (RegistryStore.h), so that
      // nothing a member of the group does there makes another user wait.
      store = RegistryStore::ForGroupFile(ProductStateFolder() / "registry.db", kProductStoreMode);
      // A product hive in an older format is cut down to its own part the first time it is opened.
      // A failure there is ignored and leaves the file as it was.
      if (store && (*store)->TakeOlderFormat()) (void)KeepOnlyProductPart(**store);
      break;
    case HiveFile::kUser:
      store = RegistryStore::ForFile(UserStateFolder() / "registry.db", kPrivateStoreMode);
      break;
  }
  // Callers treat nullptr as kStoreUnavailable.
  return store ? *store : nullptr;
}

// A split key has no row of its own, so its id is 0. Its split methods work from path_ and reopen
// the path in each file.
RegistryKey RegistryKey::SplitCopy(const std::string& path) const {
  RegistryKey key(store_, 0, hive_, path);
  key.split_ = true;
  return key;
}

// Opens this key's path in one file from that file's root, creating it there when create is set.
Result<RegistryKey> RegistryKey::SideKey(HiveFile file, bool create) const {
  const auto store = StoreOf(file);
  if (!store) return make_error_code(RegistryErrc::kStoreUnavailable);
  return RegistryKey(store, kRootId, hive_, "").Descend(path_, create);
}

// The key's path and the value's name together choose the file.
Result<RegistryKey> RegistryKey::ValueSide(std::string_view value_name, bool create) const {
  auto names = SplitRegistryPath(path_);
  if (!names) return names.error();
  return SideKey(RouteMachineValue(*names, value_name), create);
}

// Picks the store that holds a key's whole subtree. Both kMachine and kSplit map to the machine
// store, and split tells the caller which of the two it was.
Result<RegistryKey> RegistryKey::HiveRootFor(const std::string& full, bool& split) const {
  auto names = SplitRegistryPath(full);
  if (!names) return names.error();
  const MachineRoute route = RouteMachineKey(*names);
  split = route == MachineRoute::kSplit;
  const auto store = StoreOf(route == MachineRoute::kProduct ? HiveFile::kProduct
                             : route == MachineRoute::kUser  ? HiveFile::kUser
                                                             : HiveFile::kMachine);
  if (!store) return make_error_code(RegistryErrc::kStoreUnavailable);
  return RegistryKey(store, kRootId, hive_, "");
}

// Joins the relative path to this key's path and routes the result.
Result<RegistryKey> RegistryKey::SplitDescend(std::string_view path, bool create) const {
  const std::string full = Join(path_, path);
  bool split = false;
  auto root = HiveRootFor(full, split);
  // A key whose route is not kSplit lives in one file, so it is opened there as an ordinary key
  // that is not split.
  if (!split) return root ? root->Descend(full, create) : root;
  // Found in any of the files: the machine hive's first (its spelling counts, and a key
  // there needs nothing of the other files), then the caller's own, then the product
  // hive, which a member may have damaged (it then holds nothing). Created where this
  // process may write: the machine hive for its writer, else the caller's own hive.
  const RegistryKey machine(store_, kRootId, hive_, "");
  auto side = machine.Descend(full, false);
  // The path returned is the machine hive's spelling, so names shared with other files are looked
  // up under it.
  if (side) return SplitCopy(side->path_);
  if (side.error() != std::errc::no_such_file_or_directory) return side.error();
  if (create && !store_->IsReadOnly()) {
    side = machine.Descend(full, true);
    return side ? Result<RegistryKey>(SplitCopy(side->path_)) : side;
  }
  // Keeps only the user hive's first error other than not-found; errors from the product hive are
  // ignored and that file is simply skipped.
  std::error_code first;
  for (HiveFile file : {HiveFile::kUser, HiveFile::kProduct}) {
    const auto store = StoreOf(file);
    if (!store) continue;
    side = RegistryKey(store, kRootId, hive_, "").Descend(full, create && file == HiveFile::kUser);
    if (side) return SplitCopy(side->path_);
    // Keys found in the user's or the product hive also come back as split copies, so their values
    // and subkeys are routed by name.
    if (file == HiveFile::kUser && side.error() != std::errc::no_such_file_or_directory) first = side.error();
  }
  return first ? first : NotFound();
}

// Deletes a key from every file that holds it. Keys of a single route are deleted in their one
// file.
std::error_code RegistryKey::SplitRemove(std::string_view path, bool tree) const {
  const std::string full = Join(path_, path);
  bool split = false;
  auto root = HiveRootFor(full, split);
  if (!split) return root ? root->Remove(full, tree) : root.error();
  auto target = SplitDescend(path, false);
  if (!target) return target.error();
  // The emptiness check spans all files, through the merged subkey list.
  if (!tree) {
    auto subkeys = target->SubKeyNames();
    if (!subkeys) return subkeys.error();
    if (!subkeys->empty()) return std::make_error_code(std::errc::directory_not_empty);
  }
  std::error_code first;
  bool removed = false;
  // Each file is tried even after an error, so parts that can be deleted still go.
  for (HiveFile file : {HiveFile::kProduct, HiveFile::kMachine, HiveFile::kUser}) {
    const auto store = StoreOf(file);
    if (!store) continue;
    auto ec = RegistryKey(store, kRootId, hive_, "").Remove(full, tree);
    if (!ec) {
      removed = true;
    } else if (ec != std::errc::no_such_file_or_directory && !first) {
      first = ec;
    }
  }
  // An error reported here does not undo the deletes already made in the other files.
  if (first) return first;
  return removed ? std::error_code() : NotFound();
}

// Merges one name list from all three files, each file contributing only the names that route to
// it.
Result<std::vector<std::string>> RegistryKey::SplitNames(bool values) const {
  auto key_names = SplitRegistryPath(path_);
  if (!key_names) return key_names.error();
  std::vector<std::string> out;
  bool found = false;
  // Product hive first, then the machine hive, then the user's; each gives only what
  // routes to it.
  for (HiveFile file : {HiveFile::kProduct, HiveFile::kMachine, HiveFile::kUser}) {
    auto side = SideKey(file, false);
    if (!side) {
      // What a member did to the product hive hides only the product hive's part.
      if (side.error() == std::errc::no_such_file_or_directory || side.error() == RegistryErrc::kStoreUnavailable ||
          file == HiveFile::kProduct)
        continue;
      return side.error();
    }
    found = true;
    auto names = values ? side->ValueNames() : side->SubKeyNames();
    if (!names) {
      if (file == HiveFile::kProduct) continue;
      return names.error();
    }
    // A subkey of route kSplit counts in every file that holds it; the sort and unique below merge
    // those copies.
    for (auto& n : *names) {
      bool here;
      if (values) {
        here = RouteMachineValue(*key_names, n) == file;
      } else {
        auto child = *key_names;
        child.push_back(n);
        const MachineRoute r = RouteMachineKey(child);
        here = r == MachineRoute::kSplit || (r == MachineRoute::kMachine && file == HiveFile::kMachine) ||
               (r == MachineRoute::kProduct && file == HiveFile::kProduct) ||
               (r == MachineRoute::kUser && file == HiveFile::kUser);
      }
      if (here) out.push_back(std::move(n));
    }
  }
  if (!found) return NotFound();
  // Value names are neither sorted nor merged: the product hive's come first, then the machine
  // hive's, then the user's, each in its own order.
  if (!values) {
    // One sorted list without the keys that several files hold.
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return Fold(a) < Fold(b); });
    out.erase(std::unique(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return Fold(a) == Fold(b); }),
              out.end());
  }
  return out;
}

// --- RegistryTransaction ---

Result<RegistryTransaction> RegistryTransaction::Begin(RegistryHive hive, Mode mode) {
  // For a write transaction the HKEY_CLASSES_ROOT base key is made if it is missing. For an
  // installed HKEY_LOCAL_MACHINE the transaction covers only the machine hive's store.
  auto root = RegistryKey::Root(hive, mode == Mode::kWrite);
  if (!root) return root.error();
  // The store's transaction stays open after Begin returns, until Commit or the destructor ends
  // it.
  if (auto ec = root->store_->Begin(mode == Mode::kWrite)) return ec;
  return RegistryTransaction(root->store_);
}

// The moved-from object is left without a store, so its destructor ends nothing.
RegistryTransaction::RegistryTransaction(RegistryTransaction&& o) noexcept : store_(std::move(o.store_)) {}

// Ending without commit discards the work of a transaction that was never committed.
RegistryTransaction::~RegistryTransaction() {
  if (store_) (void)store_->End(false);
}

// A second call, or a call on a moved-from object, is refused as an invalid argument.
std::error_code RegistryTransaction::Commit() {
  if (!store_) return std::make_error_code(std::errc::invalid_argument);
  // The store is moved out first, so the destructor finds no store and does not end the
  // transaction a second time.
  auto store = std::move(store_);
  return store->End(true);
}

}  // namespace kv

/*
 * Keeps a registry record of the values the tuner changes, so that they can be put back later.
 * CreateRecordKey opens or makes the "OldValues" and "NewValues" keys, tags the ones it makes with
 * "scrdir" and lists them in a process-wide table guarded by a mutex. SaveAndSetValue then stores
 * each original once, writes the target and records the new value. RestoreRecordKey writes the
 * originals back. The Delete functions remove what is left, and the record keys stay until one of
 * them runs.
 */
#include "KvUi/settings/tuner/TunerRecords.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Paths.h"

namespace kv {
namespace {

// Function-local statics are built on first use. Every read or change of Items() is made while
// ItemsLock() is held.
std::mutex& ItemsLock() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& Items() {
  static std::vector<std::string> items;
  return items;
}

std::string ProductKey() { return std::string("SOFTWARE\\") + ProductId(); }

// With prefix ".DEFAULT\", record "OldValues" and sub "IE", the path is
// ".DEFAULT\SOFTWARE\<id>\OldValues\IE". An empty sub stops at the record key.
std::string RecordPath(const std::string& prefix, const char* record, const std::string& sub) {
  std::string path = prefix + ProductKey() + "\\" + record;
  if (!sub.empty()) path += "\\" + sub;
  return path;
}

// Only a readable DWORD equal to 1 counts. A missing value, another type or any other number means
// the names below are stored plain.
bool HasScrdir(const RegistryKey& key) {
  auto v = key.GetDword("scrdir");
  return v.ok() && *v == 1;
}

// The sizes are compared first, so strncasecmp checks every byte of equal-length names and nothing
// beyond them.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Example: "Proxy2" becomes "Qspyz2". Digits, '~' and any other non-letter stay as they are.
std::string ScrambleName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    else if (c >= 'A' && c <= 'Z') c = c == 'Z' ? 'A' : static_cast<char>(c + 1);
  }
  return out;
}

// Each step undoes ScrambleName's, including the wrap from 'a' to 'z'. So
// UnscrambleName(ScrambleName(s)) gives back s for any s.
std::string UnscrambleName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = c == 'a' ? 'z' : static_cast<char>(c - 1);
    else if (c >= 'A' && c <= 'Z') c = c == 'A' ? 'Z' : static_cast<char>(c - 1);
  }
  return out;
}

void ClearTunerItems() {
  std::lock_guard<std::mutex> lock(ItemsLock());
  Items().clear();
}

bool RegisterTunerItem(const std::string& keyId) {
  std::lock_guard<std::mutex> lock(ItemsLock());
  // When all 200 slots are taken, the id is not stored and false is returned. CreateRecordKey
  // ignores this answer.
  if (Items().size() >= kTunerItemSlots) return false;
  Items().push_back(keyId);
  return true;
}

bool IsTunerItemRegistered(const std::string& keyId) {
  std::lock_guard<std::mutex> lock(ItemsLock());
  return std::find(Items().begin(), Items().end(), keyId) != Items().end();
}

Result<RecordKey> CreateRecordKey(RegistryHive root, const std::string& prefix, const char* record,
                                  const std::string& sub, bool tag) {
  const std::string path = RecordPath(prefix, record, sub);
  // The check comes before Create, so only a key this call really makes gets tagged and
  // registered. A key left by an earlier run keeps whatever tag it had.
  bool existed = RegistryKey::Open(root, path).ok();
  auto key = RegistryKey::Create(root, path);
  if (!key.ok()) return key.error();
  if (!existed && tag) {
    (void)key->SetDword("scrdir", 1);
    // The id is the hive's enum value, a colon and the full path. If SetDword fails, HasScrdir
    // below reads no tag and the names are stored plain.
    RegisterTunerItem(std::to_string(static_cast<int>(root)) + ":" + path);
  }
  // Names are scrambled in every key that says so, whoever made it: the reader goes by
  // the same mark.
  return RecordKey{*key, HasScrdir(*key)};
}

Result<RecordKey> OpenRecordKey(RegistryHive root, const std::string& prefix, const char* record,
                                const std::string& sub) {
  auto key = RegistryKey::Open(root, RecordPath(prefix, record, sub));
  if (!key.ok()) return key.error();
  return RecordKey{*key, HasScrdir(*key)};
}

std::error_code SaveAndSetValue(const RecordKey& oldKey, const RecordKey& newKey, const RegistryKey& target,
                                const std::string& name, uint32_t type, std::string_view data) {
  // Either form found under OldValues means this value was recorded in an earlier apply, and that
  // recording wins.
  bool recorded = oldKey.key.QueryValue(oldKey.Stored(name)).ok() ||
                  oldKey.key.QueryValue(oldKey.Stored(kDeletePrefix + name)).ok();
  if (!recorded) {
    auto current = target.GetValue(name);
    std::error_code ec;
    if (current.ok()) {
      // Only the first kMaxTunerValueBytes (5000) bytes of the original are kept.
      ec = oldKey.key.SetValue(oldKey.Stored(name), current->type, current->data.substr(0, kMaxTunerValueBytes));
    } else if (!EqualNoCase(name, "DnsCacheEnabled") && !EqualNoCase(name, "User Agent")) {
      ec = oldKey.key.SetValue(oldKey.Stored(kDeletePrefix + name), REG_BINARY, "");
    }
    // If recording fails, the call returns before the target is touched.
    if (ec) return ec;
  }
  // The target is written before NewValues. If that write fails, NewValues is not changed,
  // although OldValues may already hold the original.
  if (auto ec = target.SetValue(name, type, data)) return ec;
  return newKey.key.SetValue(newKey.Stored(name), type, data);
}

void RestoreRecordKey(RegistryHive root, const std::string& prefix, const std::string& sub,
                      const RegistryKey& target, const std::vector<std::string>& only) {
  auto old = OpenRecordKey(root, prefix, "OldValues", sub);
  if (!old.ok()) return;
  auto names = old->key.ValueNames();
  if (!names.ok()) return;
  for (const auto& stored : *names) {
    if (EqualNoCase(stored, "scrdir")) continue;
    // Names are unscrambled before the prefix test. For example, "delete~ProxyServer" read from an
    // untagged key gives remove = true and plain "ProxyServer".
    std::string name = old->Plain(stored);
    std::string_view plain = name;
    bool remove = plain.starts_with(kDeletePrefix);
    if (remove) plain.remove_prefix(std::strlen(kDeletePrefix));
    if (!only.empty() &&
        std::none_of(only.begin(), only.end(), [&](const std::string& n) { return EqualNoCase(n, plain); })) {
      std::fprintf(stderr, "tuner: recorded value \"%s\" is not one this step changes; left alone\n",
                   std::string(plain).c_str());
      continue;
    }
    if (remove) {
      (void)target.DeleteValue(plain);
      continue;
    }
    auto value = old->key.GetValue(stored);
    if (!value.ok()) continue;
    // User Agent goes back only while the target still holds exactly what the tuner wrote. A
    // failed read of either side also leaves the current value.
    if (EqualNoCase(plain, "User Agent")) {
      auto recordedNew = OpenRecordKey(root, prefix, "NewValues", sub);
      auto now = target.GetValue(plain);
      if (!recordedNew.ok() || !now.ok()) continue;
      auto written = recordedNew->key.GetValue(recordedNew->Stored(plain));
      if (!written.ok() || written->data != now->data) continue;
    }
    (void)target.SetValue(plain, value->type, value->data);
  }
}

// When sub is empty, each whole record goes, subkeys included. Errors are ignored.
void DeleteRecordKeys(RegistryHive root, const std::string& prefix, const std::string& sub) {
  (void)RegistryKey::DeleteTree(root, RecordPath(prefix, "OldValues", sub));
  (void)RegistryKey::DeleteTree(root, RecordPath(prefix, "NewValues", sub));
}

void DeleteRecordValues(RegistryHive root, const std::string& prefix, const std::string& sub) {
  for (const char* record : {"OldValues", "NewValues"}) {
    auto key = RegistryKey::Open(root, RecordPath(prefix, record, sub));
    if (!key.ok()) continue;
    auto values = key->ValueNames();
    if (!values.ok()) continue;
    // The tag stays while the key does: it says how the names below it are stored.
    for (const auto& name : *values)
      if (!EqualNoCase(name, "scrdir")) (void)key->DeleteValue(name);
  }
}

// Only the top-level records are checked. A record that still has subkeys, or whose listing fails,
// is kept. A record with no values at all also counts as holding only the tag and is deleted.
void DeleteEmptyRecords(RegistryHive root, const std::string& prefix) {
  for (const char* record : {"OldValues", "NewValues"}) {
    auto key = RegistryKey::Open(root, RecordPath(prefix, record, ""));
    if (!key.ok()) continue;
    auto values = key->ValueNames();
    auto subs = key->SubKeyNames();
    if (!values.ok() || !subs.ok() || !subs->empty()) continue;
    bool onlyTag = std::all_of(values->begin(), values->end(), [](const std::string& n) { return EqualNoCase(n, "scrdir"); });
    if (onlyTag) (void)RegistryKey::DeleteTree(root, RecordPath(prefix, record, ""));
  }
}

}  // namespace kv

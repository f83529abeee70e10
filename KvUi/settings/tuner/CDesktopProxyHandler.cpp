/*
 * Points the session's own proxy settings at the local proxy port and puts them back. Two
 * DesktopTarget kinds carry the values: one treats the whole environment.d file as a single value,
 * the other reads and writes GNOME's proxy keys as GVariant text. Items lists the name/value pairs
 * for a port. Apply records each pair's earlier value once under OldValues and the written one
 * under NewValues. Restore writes an old value back only where the current value still equals the
 * written one, then deletes the records.
 */
#include "KvUi/settings/tuner/CDesktopProxyHandler.h"

#include <sys/stat.h>

#include <gio/gio.h>

#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "KvUi/settings/DesktopEntries.h"
#include "KvUi/settings/tuner/ConnectionsBlob.h"
#include "KvUi/settings/tuner/TunerRecords.h"
#include "KvUi/settings/tuner/TunerSystem.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace fs = std::filesystem;
namespace {

// Subkey under OldValues and NewValues that keeps this handler's values apart from the other
// records at the root.
constexpr const char* kRecordSub = "Desktop";
constexpr const char* kEnvName = "environment.d";
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr size_t kMaxEnvBytes = 64 * 1024;

// The whole environment.d file as one value.
class EnvironmentFileTarget final : public DesktopTarget {
 public:
  bool Available() const override { return true; }
  // The name is ignored because the whole file, read up to kMaxEnvBytes, is the value; a missing
  // file gives nothing, which Apply records as a delete marker, so Restore later removes the file.
  std::optional<std::string> Get(const std::string&) const override {
    std::ifstream in(CDesktopProxyHandler::EnvironmentFile(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string s(kMaxEnvBytes, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
  }
  // The folder is created first and its own error is ignored; success means WriteFileAtomically
  // reported no error.
  bool Set(const std::string&, const std::string& value) override {
    const fs::path file = CDesktopProxyHandler::EnvironmentFile();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return !WriteFileAtomically(file, value);
  }
  bool Reset(const std::string&) override {
    std::error_code ec;
    fs::remove(CDesktopProxyHandler::EnvironmentFile(), ec);
    return !ec;
  }
};

// The settings backend can store: another backend than dconf was chosen, or the
// session's bus is there.
bool SettingsReachable() {
  // Any backend other than dconf counts as reachable without a bus; with dconf or none, either a
  // bus address in the environment or a socket at $XDG_RUNTIME_DIR/bus is needed.
  const char* backend = std::getenv("GSETTINGS_BACKEND");
  if (backend && *backend && std::strcmp(backend, "dconf") != 0) return true;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// GNOME's proxy schema and its "http" child; names are "key" or "http.key".
class GnomeProxyTarget final : public DesktopTarget {
 public:
  GnomeProxyTarget() {
    // GNOME keeps its settings in dconf, reached over the session's bus: a session
    // without one (a job started by root, a console) has no GNOME settings to change.
    if (!SettingsReachable()) return;
    // The schema is looked up first because g_settings_new aborts on a schema that is not
    // installed; without it both pointers stay null and Available is false.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kProxySchema, TRUE) : nullptr;
    if (!schema) return;
    g_settings_schema_unref(schema);
    root_ = g_settings_new(kProxySchema);
    http_ = g_settings_get_child(root_, "http");
  }
  ~GnomeProxyTarget() override {
    if (http_) g_object_unref(http_);
    if (root_) g_object_unref(root_);
  }
  bool Available() const override { return root_ && http_; }
  // g_settings_get_user_value gives null when the user never set the key, so the default maps to
  // nothing; the value is printed without type annotations, e.g. 'manual' or 8080.
  std::optional<std::string> Get(const std::string& name) const override {
    auto [s, key] = Split(name);
    if (!s) return std::nullopt;
    GVariant* v = g_settings_get_user_value(s, key.c_str());
    if (!v) return std::nullopt;
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  }
  bool Set(const std::string& name, const std::string& value) override {
    auto [s, key] = Split(name);
    if (!s) return false;
    // Parsed as the key's own type, so that "[]" and plain numbers read right.
    GVariant* current = g_settings_get_value(s, key.c_str());
    // A text that does not parse as the key's type returns false before anything is written.
    GVariant* v = g_variant_parse(g_variant_get_type(current), value.c_str(), nullptr, nullptr, nullptr);
    g_variant_unref(current);
    if (!v) return false;
    bool ok = g_settings_set_value(s, key.c_str(), v);
    g_variant_unref(v);
    g_settings_sync();
    return ok;
  }
  bool Reset(const std::string& name) override {
    auto [s, key] = Split(name);
    if (!s) return false;
    g_settings_reset(s, key.c_str());
    g_settings_sync();
    return true;
  }

 private:
  // "http.port" goes to the http child as "port"; any other name, such as "mode", stays on the
  // root schema.
  std::pair<GSettings*, std::string> Split(const std::string& name) const {
    if (name.starts_with("http.")) return {http_, name.substr(5)};
    return {root_, name};
  }
  GSettings* root_ = nullptr;
  GSettings* http_ = nullptr;
};

// Quotes a string as GVariant text, so manual becomes 'manual'; the floating reference is sunk so
// that the unref frees it.
std::string GVariantString(const std::string& s) {
  GVariant* v = g_variant_ref_sink(g_variant_new_string(s.c_str()));
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

}  // namespace

fs::path CDesktopProxyHandler::EnvironmentFile() { return ProxyEntryPath(); }

// Splits kProxyBypassList at ';', trims spaces and drops empty entries, so " a.com;; b.org " gives
// a.com and b.org; the loopback hosts follow without a duplicate check.
std::vector<std::string> CDesktopProxyHandler::BypassHosts() {
  std::vector<std::string> out;
  std::istringstream in(kProxyBypassList);
  for (std::string h; std::getline(in, h, ';');) {
    size_t b = h.find_first_not_of(' '), e = h.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(h.substr(b, e - b + 1));
  }
  for (const char* h : {"localhost", "127.0.0.0/8", "::1"}) out.emplace_back(h);
  return out;
}

std::string CDesktopProxyHandler::EnvironmentText(uint16_t port) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string bypass;
  for (const auto& h : BypassHosts()) bypass += (bypass.empty() ? "" : ",") + h;
  return "http_proxy=" + proxy + "\nHTTP_PROXY=" + proxy + "\nno_proxy=" + bypass + "\n";
}

CDesktopProxyHandler::CDesktopProxyHandler() {
  // The session's settings are touched only when asked for.
  if (!ReadVersion()) return;
  // When ReadVersion is false, both targets stay null; applies_ and present_ are then false too,
  // so Apply and Restore return before using them.
  env_ = std::make_unique<EnvironmentFileTarget>();
  gnome_ = std::make_unique<GnomeProxyTarget>();
}

bool CDesktopProxyHandler::ReadVersion() {
  applies_ = (ProductSettings::Load().desktopTargets & kDesktopBrowserProxy) != 0;
  // What an earlier apply recorded is put back even when the switch is off now.
  const TunerHive hive = TunerHive::ForUser(GetTunerUserName());
  // Present when the switch is on or an OldValues\Desktop record exists; only then does the
  // caption change from "undefined".
  present_ = applies_ || OpenRecordKey(hive.root, hive.prefix, "OldValues", kRecordSub).ok();
  if (present_) caption_ = "Desktop";
  return present_;
}

std::vector<CDesktopProxyHandler::Item> CDesktopProxyHandler::Items(uint16_t port) {
  std::vector<Item> items{{env_.get(), kEnvName, EnvironmentText(port)}};
  if (gnome_->Available()) {
    std::string hosts;
    for (const auto& h : BypassHosts()) hosts += (hosts.empty() ? "" : ", ") + GVariantString(h);
    items.push_back({gnome_.get(), "mode", GVariantString("manual")});
    items.push_back({gnome_.get(), "http.host", GVariantString("127.0.0.1")});
    items.push_back({gnome_.get(), "http.port", std::to_string(port)});
    items.push_back({gnome_.get(), "ignore-hosts", "[" + hosts + "]"});
  }
  return items;
}

bool CDesktopProxyHandler::Apply() {
  if (!applies_) return true;
  const TunerHive hive = TunerHive::ForUser(GetTunerUserName());
  auto oldKey = CreateRecordKey(hive.root, hive.prefix, "OldValues", kRecordSub, true);
  if (!oldKey.ok()) {
    AddCode("#103");
    return false;
  }
  auto newKey = CreateRecordKey(hive.root, hive.prefix, "NewValues", kRecordSub, true);
  if (!newKey.ok()) {
    AddCode("#102");
    return false;
  }
  bool ok = true;
  for (const auto& item : Items(ProductSettings::Load().proxyPort)) {
    // The earlier value is recorded only on the first apply, either as the value or as a delete
    // marker, so a later apply never records the product's own values as the user's.
    const bool recorded = oldKey->key.QueryValue(oldKey->Stored(item.name)).ok() ||
                          oldKey->key.QueryValue(oldKey->Stored(kDeletePrefix + item.name)).ok();
    if (!recorded) {
      auto current = item.target->Get(item.name);
      // With no user value, an empty binary value under the delete-prefixed name tells Restore to
      // reset the key instead of setting it.
      auto ec = current ? oldKey->key.SetString(oldKey->Stored(item.name), *current)
                        : oldKey->key.SetValue(oldKey->Stored(kDeletePrefix + item.name), REG_BINARY, "");
      if (ec) {
        ok = false;
        // An item whose earlier value could not be recorded is left unchanged, so nothing is
        // written that Restore could not undo.
        continue;
      }
    }
    if (!item.target->Set(item.name, item.value) || newKey->key.SetString(newKey->Stored(item.name), item.value)) {
      ok = false;
    }
  }
  return ok;
}

bool CDesktopProxyHandler::Restore() {
  const TunerHive hive = TunerHive::ForUser(GetTunerUserName());
  auto oldKey = OpenRecordKey(hive.root, hive.prefix, "OldValues", kRecordSub);
  // Only the OldValues record decides whether there is anything to put back.
  if (!present_ || !oldKey.ok()) return true;  // nothing was applied
  auto newKey = OpenRecordKey(hive.root, hive.prefix, "NewValues", kRecordSub);
  auto names = oldKey->key.ValueNames();
  if (names.ok()) {
    for (const auto& stored : *names) {
      if (stored == "scrdir") continue;
      std::string name = oldKey->Plain(stored);
      const bool remove = name.starts_with(kDeletePrefix);
      if (remove) name.erase(0, std::strlen(kDeletePrefix));
      // The environment file name goes to the file target; every other name goes to GNOME and is
      // skipped when GNOME's settings cannot be reached now.
      DesktopTarget* target = name == kEnvName ? env_.get() : gnome_->Available() ? gnome_.get() : nullptr;
      if (!target) continue;
      // Only a value that still holds what was written goes back; the user's later
      // change stays.
      std::optional<std::string> written;
      if (newKey.ok()) {
        if (auto w = newKey->key.GetString(newKey->Stored(name)); w.ok()) written = *w;
      }
      // Without a NewValues entry nothing changes; if the entry says 8080 but the key now holds
      // 3128, the user changed it, so it stays.
      if (!written || target->Get(name) != written) continue;
      if (remove) {
        target->Reset(name);
      } else if (auto v = oldKey->key.GetString(stored); v.ok()) {
        target->Set(name, *v);
      }
    }
  }
  DeleteRecordKeys(hive.root, hive.prefix, kRecordSub);
  DeleteEmptyRecords(hive.root, hive.prefix);
  return true;
}

}  // namespace kv

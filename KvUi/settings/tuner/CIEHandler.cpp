/*
 * Points Internet Explorer's per-user settings at the local proxy and puts them back. The
 * constructor reads the version that gates the version 5 and 6 steps. CreateRecords must succeed
 * before any edit, and each edit saves the earlier value under OldValues and the new one under
 * NewValues through SaveAndSetValue, whose true result means failure. RestoreHive replays these
 * records for the tuner's hive and, when it differs, for .DEFAULT, then drops them.
 */
#include "KvUi/settings/tuner/CIEHandler.h"

#include <strings.h>

#include "KvUi/settings/tuner/ConnectionsBlob.h"
#include "KvUi/settings/tuner/DialupSettings.h"
#include "KvUi/settings/tuner/TunerRecords.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"

namespace kv {
namespace {

std::string ProductKey() { return std::string("SOFTWARE\\") + ProductId(); }

uint16_t ProxyPort() { return ProductSettings::Load().proxyPort; }

}  // namespace

CIEHandler::CIEHandler() : hive_(TunerHive::ForUser(GetTunerUserName())), nt_(IsWindowsNT()) {
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Internet Explorer");
  if (key.ok()) {
    if (auto text = key->GetString("Version"); text.ok()) {
      rawVersion_ = text->substr(0, 127);
      // atoi keeps only the leading number, so "6.0.2900" gives 6.
      version_ = std::atoi(rawVersion_.c_str());
      present_ = true;
      caption_ = "MSIE " + rawVersion_;
    }
  }
  scrambled_ = nt_;
}

// Each step stops at its first failure with its own code: #100 SOFTWARE, #101 the product key,
// #103 OldValues, #102 NewValues.
bool CIEHandler::CreateRecords() {
  if (!hive_.Open("SOFTWARE").ok()) {
    AddCode("#100");
    return false;
  }
  if (!hive_.Create(ProductKey()).ok()) {
    AddCode("#101");
    return false;
  }
  if (!CreateRecordKey(hive_.root, hive_.prefix, "OldValues", "", nt_).ok()) {
    AddCode("#103");
    return false;
  }
  if (!CreateRecordKey(hive_.root, hive_.prefix, "NewValues", "", nt_).ok()) {
    AddCode("#102");
    return false;
  }
  return true;
}

bool CIEHandler::ApplyInternetSettings() {
  auto settings = hive_.Open(kInternetSettingsKey);
  if (!settings.ok()) {
    AddCode("#113");
    return false;
  }
  auto oldKey = CreateRecordKey(hive_.root, hive_.prefix, "OldValues", "", nt_);
  auto newKey = CreateRecordKey(hive_.root, hive_.prefix, "NewValues", "", nt_);
  if (!oldKey.ok() || !newKey.ok()) return false;
  struct Item {
    const char* name;
    uint32_t type;
    std::string data;
  };
  // AutoConfigURL is recorded and set empty so that its earlier value is saved; the loop then
  // deletes it from the live key.
  const Item items[] = {
      {"ProxyHttp1.1", REG_DWORD, DwordBytes(1)},
      {"EnableHttp1_1", REG_DWORD, DwordBytes(1)},
      {"DnsCacheEnabled", REG_DWORD, DwordBytes(1)},
      {"AutoConfigURL", REG_SZ, StringBytes("")},
      {"ProxyServer", REG_SZ, StringBytes(ProxyServerText(ProxyPort(), false))},
      {"ProxyOverride", REG_SZ, StringBytes(ProxyBypassText())},
      {"ProxyEnable", REG_DWORD, DwordBytes(1)},
      {"MaxConnectionsPerServer", REG_DWORD, DwordBytes(9)},
      {"MaxConnectionsPer1_0Server", REG_DWORD, DwordBytes(9)},
  };
  bool ok = true;
  for (const auto& item : items) {
    // A failed item marks the result false, but the remaining items are still written.
    if (SaveAndSetValue(*oldKey, *newKey, *settings, item.name, item.type, item.data)) ok = false;
    if (std::string_view(item.name) == "AutoConfigURL") (void)settings->DeleteValue(item.name);
  }
  return ok;
}

bool CIEHandler::ApplyConnections() {
  auto connections = hive_.Open(kConnectionsKey);
  if (!connections.ok()) return true;  // no connection settings to point anywhere
  auto oldKey = CreateRecordKey(hive_.root, hive_.prefix, "OldValues", "Connections", nt_);
  if (!oldKey.ok()) {
    AddCode("#111");
    return false;
  }
  auto newKey = CreateRecordKey(hive_.root, hive_.prefix, "NewValues", "Connections", nt_);
  if (!newKey.ok()) {
    AddCode("#112");
    return false;
  }
  std::vector<std::string> names;
  // From OS class 3 up, the dial-up defaults are set first and every connection value except
  // SavedLegacySettings gets the blob; older systems take the names from RemoteAccess\Addresses.
  if (GetOSClass() >= 3) {
    std::string log;
    // #200 is added only when the dial-up step fails and its log carries that code.
    if (!SetDefaultDialupSettings(*connections, log, &*oldKey) && log.find("#200") != std::string::npos)
      AddCode("#200");
    auto all = connections->ValueNames();
    if (all.ok())
      for (const auto& n : *all)
        if (strcasecmp(n.c_str(), "SavedLegacySettings") != 0) names.push_back(n);
  } else if (auto addresses = hive_.Open("RemoteAccess\\Addresses"); addresses.ok()) {
    if (auto all = addresses->ValueNames(); all.ok()) names = *all;
  }
  // One blob, built from the port and the FTP switch, serves every connection name.
  const std::string blob = BuildConnectionsBlob(ProxyPort(), ftp_);
  bool ok = true;
  for (const auto& name : names)
    if (SaveAndSetValue(*oldKey, *newKey, *connections, name, REG_BINARY, blob)) ok = false;
  return ok;
}

bool CIEHandler::Apply() {
  if (!present_) return false;
  if (!CreateRecords()) return false;
  bool ok = ApplyInternetSettings();
  // Connection blobs are written only for version 5 and up, and only after all internet settings
  // went through.
  if (ok && version_ >= 5) ok = ApplyConnections();
  return ok;
}

void CIEHandler::RestoreHive(const TunerHive& hive) {
  // The subkeys first, then the root record; the records go only after all of them.
  if (version_ >= 5) {
    if (auto connections = hive.Open(kConnectionsKey); connections.ok())
      RestoreRecordKey(hive.root, hive.prefix, "Connections", *connections);
  }
  if (auto main = hive.Open(kIEMainKey); main.ok()) RestoreRecordKey(hive.root, hive.prefix, "IE", *main);
  if (auto settings = hive.Open(kInternetSettingsKey); settings.ok())
    RestoreRecordKey(hive.root, hive.prefix, "", *settings);
  DeleteRecordKeys(hive.root, hive.prefix, "IE");
  DeleteRecordKeys(hive.root, hive.prefix, "Connections");
  // The root records also hold the other steps' records ("Desktop", "TCP"): only their
  // own values go, and the keys once nothing else is left in them.
  DeleteRecordValues(hive.root, hive.prefix, "");
  DeleteEmptyRecords(hive.root, hive.prefix);
}

bool CIEHandler::Restore() {
  RestoreHive(hive_);
  TunerHive def = TunerHive::ForUser(".DEFAULT");
  // The .DEFAULT hive is restored too, when it is a different hive and holds the product's
  // OldValues record.
  if (hive_.root != def.root && def.Open(ProductKey() + "\\OldValues").ok()) RestoreHive(def);
  return true;
}

void CIEHandler::RestoreConnectionSettings() {
  if (auto connections = hive_.Open(kConnectionsKey); connections.ok())
    RestoreRecordKey(hive_.root, hive_.prefix, "Connections", *connections);
  DeleteRecordKeys(hive_.root, hive_.prefix, "Connections");
}

bool CIEHandler::IsProxyInPlace() {
  if (version_ < 6) return true;
  auto remote = hive_.Open("RemoteAccess");
  if (!remote.ok()) return true;
  auto profile = remote->GetString("InternetProfile");
  if (!profile.ok() || *profile != "MSN Explorer") return true;
  const std::string blob = BuildConnectionsBlob(ProxyPort(), ftp_);
  auto connections = hive_.Create(kConnectionsKey);
  if (!connections.ok()) return false;
  // An unchanged blob is not rewritten; SetValue's result is an error, so a failed write gives
  // false.
  if (auto now = connections->GetValue("MSN Explorer"); now.ok() && now->data == blob) return true;
  return !connections->SetValue("MSN Explorer", REG_BINARY, blob);
}

bool CIEHandler::ApplyPlayAnimationsOff() {
  auto oldKey = CreateRecordKey(hive_.root, hive_.prefix, "OldValues", "IE", nt_);
  if (!oldKey.ok()) {
    AddCode("#702");
    return false;
  }
  auto newKey = CreateRecordKey(hive_.root, hive_.prefix, "NewValues", "IE", nt_);
  if (!newKey.ok()) {
    AddCode("#701");
    return false;
  }
  // Once NewValues holds the value, the earlier one is already recorded; applying again would
  // record "no" as the user's own setting.
  if (newKey->key.QueryValue(newKey->Stored("Play_Animations")).ok()) return true;  // recorded already
  auto main = hive_.Create(kIEMainKey);
  if (!main.ok()) return false;
  return !SaveAndSetValue(*oldKey, *newKey, *main, "Play_Animations", REG_SZ, StringBytes("no"));
}

bool CIEHandler::ApplyScriptErrorSettings() {
  auto oldKey = CreateRecordKey(hive_.root, hive_.prefix, "OldValues", "IE", nt_);
  auto newKey = CreateRecordKey(hive_.root, hive_.prefix, "NewValues", "IE", nt_);
  if (!oldKey.ok() || !newKey.ok()) return false;
  if (newKey->key.QueryValue(newKey->Stored("Disable Script Debugger")).ok()) return true;
  auto main = hive_.Create(kIEMainKey);
  if (!main.ok()) return false;
  bool ok = !SaveAndSetValue(*oldKey, *newKey, *main, "Disable Script Debugger", REG_SZ, StringBytes("yes"));
  if (version_ >= 5)
    ok = !SaveAndSetValue(*oldKey, *newKey, *main, "Error Dlg Displayed On Every Error", REG_SZ, StringBytes("no")) &&
         ok;
  return ok;
}

}  // namespace kv

/*
 * Runs one apply or restore of browser and TCP settings through a fresh CTunerGroup, rolls back on
 * failure, and copies a result text to the caller. When asked, it also shows a message box. Text,
 * Show and CopyOut supply the message text, the display and the output; the remaining functions
 * each make a single CIEHandler change.
 */
#include "KvUi/settings/tuner/TunerDrivers.h"

#include "KvUi/settings/tuner/CTunerGroup.h"
#include "KvUi/settings/tuner/TunerSystem.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"

namespace kv {
namespace {

// Texts the string table may not hold yet.
std::string Text(uint32_t id, std::initializer_list<std::string_view> args) {
  std::string text = FormatResString(id, args);
  // A resource string wins. Only IDs 1141 and 1145 have fallback texts; any other missing ID gives
  // empty text.
  if (!text.empty()) return text;
  switch (id) {
    case 1141: return "The service was not uninstalled successfully.";
    case 1145: return FormatText("Congratulations!\nYou are ready to use the %s service.\n\n%s has finished.", args);
    default: return {};
  }
}

void Show(uint32_t id, const std::string& text, uint32_t icon) {
  Prompt p;
  p.id = std::to_string(id);
  p.text = text;
  p.caption = GetBrand().GetProductName();
  p.style = kMbOk | icon;
  CurrentPromptService().Ask(p);
}

void CopyOut(std::string& out, const std::string& text) {
  // Text of kTunerTextBytes or more is not copied, and out keeps its old contents.
  if (text.size() < kTunerTextBytes) out = text;
}

int ProfileCount() {
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ProfileList");
  if (!key.ok()) return 0;
  auto subs = key->SubKeyNames();
  // Returns 0 when the list cannot be read.
  return subs.ok() ? static_cast<int>(subs->size()) : 0;
}

}  // namespace

int ApplyBrowserSettings(bool messages, std::string& text, bool withTcp) {
  CTunerGroup group;
  const int os = group.OsClass();
  // Classes outside 1 to 4 are unsupported: text gets string 1142 and the result is 0.
  if (os < 1 || os > 4) {
    CopyOut(text, LoadResString(1142));
    if (messages) Show(1142, LoadResString(1142), kMbIconError);
    return 0;
  }
  int result = 1;
  if (withTcp) {
    // The TCP step runs before the handlers. Its value (1 or 257) becomes the result unless a
    // handler failed, and a TCP result of 0 also triggers the rollback below.
    int tcp = group.ApplyOwn();
    bool handlers = group.ApplyHandlers();
    result = handlers ? tcp : 0;
  } else {
    result = group.ApplyHandlers() ? 1 : 0;
  }
  std::string report = group.Report();
  // A non-empty report replaces any text set earlier.
  if (!report.empty()) CopyOut(text, report);
  if (result <= 0) {
    // The rollback restores the TCP step only when it ran, then restores every present handler.
    if (withTcp) group.RestoreOwn();
    group.RestoreHandlers();
    if (messages) Show(1147, LoadResString(1147), kMbIconError);
    return result;
  }
  if (messages) {
    const std::string product = GetBrand().GetProductName();
    if (os == 1) {
      // With fewer than two user profiles, message 1143 is shown; otherwise 1144.
      uint32_t id = ProfileCount() < 2 ? 1143 : 1144;
      Show(id, Text(id, {product}), kMbIconInformation);
    } else {
      Show(1145, Text(1145, {product, GetBrand().GetSetupName()}), kMbIconInformation);
    }
  }
  return result;
}

int RestoreBrowserSettings(bool messages, std::string& text, bool withTcp) {
  CTunerGroup group;
  int result = 0;
  if (group.OsClass() >= 1 && group.OsClass() <= 4) {
    if (withTcp) {
      int tcp = group.RestoreOwn();
      result = group.RestoreHandlers() ? tcp : 0;
    } else {
      result = group.RestoreHandlers() ? 1 : 0;
    }
  }
  // Message 1140 or 1141 is always copied out, even when the OS class was unsupported.
  const uint32_t id = result > 0 ? 1140 : 1141;
  const std::string message = Text(id, {});
  CopyOut(text, message);
  if (messages) Show(id, message, result > 0 ? kMbIconInformation : kMbIconError);
  return result;
}

bool ApplyPlayAnimationsOff() {
  CIEHandler ie;
  return ie.IsPresent() && ie.ApplyPlayAnimationsOff();
}

bool ApplyScriptErrorSettings() {
  CIEHandler ie;
  return ie.IsPresent() && ie.ApplyScriptErrorSettings();
}

bool ApplyFtpProxy(bool on) {
  CIEHandler ie;
  if (!ie.IsPresent() || ie.Version() < 5) return false;
  // The handler's restore runs before the FTP choice is set and the connections are applied; the
  // return value is the result of ApplyConnections.
  ie.RestoreConnectionSettings();
  ie.SetFtp(on);
  return ie.ApplyConnections();
}

void SetTunerOwnerWindow(void*) { CacheTunerUserName(); }

void ClearTunerProfileCache() { ClearTunerUserNameCache(); }

}  // namespace kv

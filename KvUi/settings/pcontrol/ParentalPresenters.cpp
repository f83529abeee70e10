/*
 * Implements the widget-free logic behind the parental-control screens. ParentalPagePresenter
 * keeps the store's Enabled and SFEnabled flags in its own fields and guards each edit with
 * ServiceAvailable and Authenticate. It writes those fields back to the store only in Confirm or
 * EditFilter, which then call SaveAndNotify. ParentalGeneralPresenter and
 * ParentalPasswordPresenter edit a caller-owned PControlData working copy and mark it, and any
 * record they touch, Dirty. EditFilter hands such a copy to the settings dialog and swaps it into
 * the store when the dialog returns OK with changes.
 */
#include "KvUi/settings/pcontrol/ParentalPresenters.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cstdio>

#include "KvUi/settings/pcontrol/PasswordModule.h"
#include "KvUi/shell/PromptService.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/Brand.h"
#include "common/ParentalPassword.h"
#include "common/SiteHost.h"

namespace kv {

void ShowParentalMessage(uint32_t stringId, uint32_t style, std::initializer_list<std::string_view> args) {
  // The trailing 0 fills the prompt's last field, and the answer from Ask is discarded, so every
  // message here only informs, whichever button is pressed.
  Prompt p{std::to_string(stringId), FormatResString(stringId, args), GetBrand().GetProductName(), style, 0};
  (void)CurrentPromptService().Ask(p);
}

bool CheckPassword(std::string_view entered, const std::string& storedDigest) {
  // Only the first kMaxPasswordChars (12) characters are compared, so a 15-character entry matches
  // a password set from its first 12; Apply truncates the same way before hashing.
  if (ParentalPasswordMatches(entered.substr(0, kMaxPasswordChars), storedDigest)) return true;
  ShowParentalMessage(201, kMbOk | kMbIconWarning);
  return false;
}

std::string NormalizeEnteredSite(std::string_view text) {
  // Only spaces and tabs are trimmed; an all-blank text returns empty without reaching
  // NormalizeSiteHost.
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here because a non-blank character exists; for "
  // example.com\t" first is 2 and the slice is "example.com".
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (text.find("://") == std::string_view::npos) return NormalizeSiteHost("http://" + std::string(text));
  return NormalizeSiteHost(text);
}

// --- The page ---------------------------------------------------------------------

ParentalPagePresenter::ParentalPagePresenter(CPControlSettings& store, CModel& model, IParentalDialogs& dialogs,
                                             bool canEdit)
    : canEdit(canEdit), store_(store), model_(model), dialogs_(dialogs) {}

void ParentalPagePresenter::Load() {
  // Any nonzero stored value counts as checked.
  enabled = store_.data().Enabled != 0;
  sfEnabled = store_.data().SFEnabled != 0;
  RefreshTexts();
}

void ParentalPagePresenter::RefreshTexts() {
  PControlData& d = store_.data();
  // LastSaved is read as seconds since the epoch and shown in the current locale's long format.
  lastChanged = QLocale().toString(QDateTime::fromSecsSinceEpoch(d.LastSaved), QLocale::LongFormat).toStdString();
  char code[16];
  // Zero-padded to four digits, for example a Code of 42 shows as "0042"; the 16-byte buffer holds
  // any int.
  std::snprintf(code, sizeof code, "%04d", d.Code);
  controlNumber = code;
  warning.clear();
  // The warning follows the page's box, not the store's Enabled, so an unsaved click already shows
  // or hides it.
  if (!enabled) return;
  if (d.Type == 0) {
    // Type 0 is the all-users mode; the warning 112 appears when that record allows only listed
    // sites (PolicyType 0) and CountSites reports none.
    if (d.AllUsers.PolicyType == 0 && CPControlSettings::CountSites(0, d.AllUsers) == 0) warning = LoadResString(112);
    return;
  }
  // The per-user records are read only when neither full-load flag is set yet.
  if ((d.LoadState & (kPcsFullLoadWithProfiles | kPcsFullLoadWithoutProfiles)) == 0) store_.Load(true);
  std::string names;
  int count = 0;
  for (const auto& user : store_.data().Users) {
    // A user is named only when enforced, in allow-only mode, and with no listed sites.
    if (user.Enforce != 1 || user.PolicyType != 0 || CPControlSettings::CountSites(0, user) != 0) continue;
    // Names are joined by ", ", for example "Ann, Bob" with count 2, which picks message 116; a
    // single name picks 114.
    names += (count++ ? ", " : "") + user.Name;
  }
  if (count > 0) warning = FormatResString(count == 1 ? 114 : 116, {names});
}

bool ParentalPagePresenter::SaveAndNotify() {
  // On failure the store keeps its Dirty data, so a later save can still write it.
  if (!store_.Save()) {
    // What the user set stays in the store object, for the next save.
    ShowParentalMessage(139, kMbOk | kMbIconError);
    return false;
  }
  // Only in the per-account mode (ServeMachine not called) is the model told to notify.
  if (!machineInstalled_) (void)model_.NotifyParametersChanged();
  return true;
}

bool ParentalPagePresenter::ServiceAvailable() {
  // Without a machine check the product must be active for this account.
  if (!machineInstalled_) {
    if (model_.IsActive()) return true;
    ShowParentalMessage(137, kMbOk | kMbIconWarning, {GetBrand().GetProductName()});
    return false;
  }
  if (machineInstalled_()) return true;
  const char* name = GetBrand().GetProductName();
  // This text is literal, not a resource string, under the prompt id "not-installed".
  Prompt p{"not-installed", FormatText("%s is not installed on this computer: install it first.", {name}), name,
           kMbOk | kMbIconWarning, 0};
  (void)CurrentPromptService().Ask(p);
  return false;
}

bool ParentalPagePresenter::SetPasswordFirst() {
  // The dialog edits a copy, so Cancel leaves the store untouched; only the Password is taken
  // back, and other edits in the dialog are dropped.
  PControlData copy = store_.data();
  if (!dialogs_.EditSettings(copy, true)) return false;
  store_.data().Password = copy.Password;
  store_.data().Dirty = 1;
  // Authentication is granted only after the save succeeds; on failure the new password stays in
  // the store, marked Dirty.
  if (!SaveAndNotify()) return false;
  authenticated = true;
  return true;
}

bool ParentalPagePresenter::Authenticate() {
  if (authenticated) return true;
  // Without a password nobody could pass the prompt: one is set first.
  if (store_.data().Password.empty()) return SetPasswordFirst();
  // The result is kept until OnSheetHidden clears it, so the prompt is asked once per sheet
  // opening.
  authenticated = dialogs_.AskPassword(store_.data().Password);
  return authenticated;
}

void ParentalPagePresenter::ClickEnable(bool checked) {
  if (!canEdit) {
    // A read-only page puts both boxes back to the store's values.
    Load();
    return;
  }
  // Only switching on checks the service; switching off still needs the password.
  if (checked && !ServiceAvailable()) {
    // Only this box is reverted here, so a pending change to the other box is kept.
    enabled = false;
    return;
  }
  if (!Authenticate()) {
    Load();  // the click is undone
    return;
  }
  // The store's Enabled is left alone until Confirm or EditFilter; Dirty makes Confirm save.
  enabled = checked;
  store_.data().Dirty = 1;
  // The warning texts depend on the enabled flag.
  RefreshTexts();
}

void ParentalPagePresenter::ClickIspFiltering(bool checked) {
  if (!canEdit) {
    Load();
    return;
  }
  if (checked && !ServiceAvailable()) {
    sfEnabled = false;
    return;
  }
  if (!Authenticate()) {
    Load();
    return;
  }
  // No RefreshTexts is needed because the texts do not read sfEnabled.
  sfEnabled = checked;
  store_.data().Dirty = 1;
}

void ParentalPagePresenter::EditFilter() {
  if (!canEdit) return;
  if (!ServiceAvailable()) return;
  if (!Authenticate()) return;
  // The dialog needs the user profiles, so they are loaded before copying if still missing.
  if ((store_.data().LoadState & kPcsFullLoadWithProfiles) == 0) store_.Load(false);
  PControlData copy = store_.data();
  // The dialog shows the all-users record under resource name 118; the stored name is restored
  // before the copy goes back.
  copy.AllUsers.Name = LoadResString(118);
  // Only OK with a changed copy replaces the store; otherwise the store keeps its data.
  if (dialogs_.EditSettings(copy, false) && copy.Dirty) {
    // Dirty is later put back to this value, so a flag raised by an earlier box click still makes
    // Confirm save, whatever Save did to it.
    const int32_t dirtyBefore = store_.data().Dirty;
    copy.AllUsers.Name = kAllUsersRecordName;
    // The page's pending box values go into the saved data, so this save does not write the flags
    // as they were when the copy was taken.
    copy.Enabled = enabled;
    copy.SFEnabled = sfEnabled;
    store_.data() = std::move(copy);
    store_.SelectCurrentUser();
    (void)SaveAndNotify();
    store_.data().Dirty = dirtyBefore;
  }
  RefreshTexts();
}

void ParentalPagePresenter::Confirm() {
  if (!canEdit) return;
  PControlData& d = store_.data();
  // Dirty is raised only when a box differs from the store, so an unchanged sheet with a clean
  // store saves nothing.
  if (d.Enabled != static_cast<int32_t>(enabled) || d.SFEnabled != static_cast<int32_t>(sfEnabled)) d.Dirty = 1;
  d.Enabled = enabled;
  d.SFEnabled = sfEnabled;
  if (d.Dirty) (void)SaveAndNotify();
}

// --- General page -----------------------------------------------------------------

void ParentalGeneralPresenter::Open() {
  // AddSite and CopyFrom later number new sites by incrementing nextSiteId_.
  CPControlSettings::AssignItemIds(copy_, nextUserId_, nextSiteId_);
  // Selected-users mode without users falls back to all users, marking both the copy and AllUsers
  // dirty so the change is saved.
  if (copy_.Users.empty() && copy_.Type != 0) {
    copy_.Type = 0;
    copy_.Dirty = 1;
    copy_.AllUsers.Dirty = 1;
  }
  // -1 stands for no selected user.
  selectedUser = copy_.Users.empty() ? -1 : 0;
  selectedSiteId = 0;
}

void ParentalGeneralPresenter::Touch(PControlUser* record) {
  copy_.Dirty = 1;
  if (record) record->Dirty = 1;
}

void ParentalGeneralPresenter::SetType(int type) {
  if (type != 0 && copy_.Users.empty()) return;  // "Selected Users" is off without users
  copy_.Type = type;
  // Switching to selected users selects the first user.
  if (type != 0) selectedUser = 0;
  selectedSiteId = 0;
  Touch(nullptr);
}

void ParentalGeneralPresenter::SelectUser(int index) {
  // A selection that would leave no record is put back.
  if (index < 0 || static_cast<size_t>(index) >= copy_.Users.size()) return;
  selectedUser = index;
  selectedSiteId = 0;
}

void ParentalGeneralPresenter::SetEnforce(int index, bool on) {
  if (index < 0 || static_cast<size_t>(index) >= copy_.Users.size()) return;
  // An out-of-range index is ignored; otherwise the row also becomes the selection.
  copy_.Users[index].Enforce = on;
  Touch(&copy_.Users[index]);
  selectedUser = index;
  selectedSiteId = 0;
}

PControlUser* ParentalGeneralPresenter::Shown() {
  // In all-users mode the AllUsers record is shown whatever user is selected; otherwise the result
  // is null when no valid user is selected.
  if (copy_.Type == 0) return &copy_.AllUsers;
  if (selectedUser < 0 || static_cast<size_t>(selectedUser) >= copy_.Users.size()) return nullptr;
  return &copy_.Users[selectedUser];
}

void ParentalGeneralPresenter::SetPolicy(int policy) {
  PControlUser* record = Shown();
  if (!record) return;
  record->PolicyType = policy;
  // ShownSites filters by policy, so the selected site may no longer be listed and the selection
  // is cleared.
  selectedSiteId = 0;
  Touch(record);
}

void ParentalGeneralPresenter::SetAllowPics(bool on) {
  PControlUser* record = Shown();
  if (!record) return;
  record->AllowPics = on;
  Touch(record);
}

std::vector<const PControlSite*> ParentalGeneralPresenter::ShownSites() {
  std::vector<const PControlSite*> sites;
  if (PControlUser* record = Shown()) {
    for (const auto& site : record->Sites)
      if (site.PolicyType == record->PolicyType) sites.push_back(&site);
  }
  return sites;
}

std::string ParentalGeneralPresenter::StatusText() const { return LoadResString(copy_.Type == 0 ? 130 : 131); }

std::string ParentalGeneralPresenter::ListCaption() {
  PControlUser* record = Shown();
  // Caption 134 is for the blocked list (policy 1); 135 is for the allowed list and for no record
  // at all.
  return LoadResString(record && record->PolicyType == 1 ? 134 : 135);
}

bool ParentalGeneralPresenter::AddSite(const std::string& host, bool domain) {
  PControlUser* record = Shown();
  if (!record || host.empty()) return false;
  if (const PControlSite* same = CPControlSettings::FindSite(host, record->PolicyType, *record)) {
    // The existing entry becomes the selection, and nothing is added.
    selectedSiteId = same->Id;
    ShowParentalMessage(129, kMbOk | kMbIconWarning);
    return false;
  }
  PControlSite site;
  site.Host = host;
  site.Domain = domain;
  site.PolicyType = record->PolicyType;
  // Pre-increment means a counter at 5 gives the new site id 6; 0 stays free as "no selection"
  // while the counter is not negative.
  site.Id = ++nextSiteId_;
  record->Sites.push_back(site);
  Touch(record);
  return true;
}

bool ParentalGeneralPresenter::RemoveSelectedSite() {
  PControlUser* record = Shown();
  // A selectedSiteId of 0 means nothing is selected.
  if (!record || selectedSiteId == 0) {
    ShowParentalMessage(111, kMbOk | kMbIconWarning);
    return false;
  }
  // Every site carrying the selected id is removed.
  std::erase_if(record->Sites, [&](const PControlSite& s) { return s.Id == selectedSiteId; });
  selectedSiteId = 0;
  Touch(record);
  return true;
}

std::vector<std::string> ParentalGeneralPresenter::CopyChoices() const {
  std::vector<std::string> names;
  // const_cast is used only because Shown is non-const; it changes nothing.
  const PControlUser* shown = const_cast<ParentalGeneralPresenter*>(this)->Shown();
  // AllUsers is offered unless it is the record being shown, as in all-users mode.
  if (shown != &copy_.AllUsers) names.push_back(copy_.AllUsers.Name);
  for (const auto& user : copy_.Users)
    if (&user != shown) names.push_back(user.Name);
  return names;
}

bool ParentalGeneralPresenter::CopyFrom(const std::optional<std::string>& name) {
  PControlUser* shown = Shown();
  const PControlUser* from = nullptr;
  // A name equal to the AllUsers name picks that record; any other name is looked up with
  // FindUser. No name leaves from null and leads to message 133.
  if (name) from = *name == copy_.AllUsers.Name ? &copy_.AllUsers : CPControlSettings::FindUser(copy_, *name);
  if (!shown || !from || from == shown) {
    ShowParentalMessage(133, kMbOk | kMbIconWarning);
    return false;
  }
  // The source is copied first so the shown record's Name, Id and Enforce can be kept over it.
  PControlUser replaced = *from;
  replaced.Name = shown->Name;
  replaced.Id = shown->Id;
  replaced.Enforce = shown->Enforce;
  *shown = std::move(replaced);
  // The copied sites get numbers of their own.
  for (auto& site : shown->Sites) site.Id = ++nextSiteId_;
  selectedSiteId = 0;
  Touch(shown);
  return true;
}

// --- Password page ----------------------------------------------------------------

void ParentalPasswordPresenter::Open() {
  changed = false;
  // With a stored password and the full dialog, both fields show the placeholder instead of
  // anything derived from the digest; an untouched placeholder is not rehashed because changed
  // stays false.
  if (!copy_.Password.empty() && !passwordOnly_) first = second = kPlaceholder;
}

void ParentalPasswordPresenter::Type(const std::string& f, const std::string& s) {
  first = f;
  second = s;
  // Any typing marks the entry as changed and the copy as Dirty, so OK saves it.
  changed = true;
  copy_.Dirty = 1;
}

bool ParentalPasswordPresenter::Apply() {
  // Entries longer than kMaxPasswordChars are cut, matching CheckPassword.
  const std::string a = first.substr(0, kMaxPasswordChars), b = second.substr(0, kMaxPasswordChars);
  // The length check runs even for an unchanged entry.
  if (a.size() < kMinPasswordChars) {
    ShowParentalMessage(200, kMbOk | kMbIconWarning, {std::to_string(kMinPasswordChars), std::to_string(kMaxPasswordChars)});
    return false;
  }
  // The two fields are compared only after typing.
  if (changed && a != b) {
    ShowParentalMessage(109, kMbOk | kMbIconWarning);
    return false;
  }
  if (changed) {
    copy_.Password = MakeParentalPasswordHash(a);
    // An empty digest, which is what MakeParentalPasswordHash returns when the module is not
    // loaded, refuses the OK without a message.
    if (copy_.Password.empty()) return false;
    ShowParentalMessage(141, kMbOk | kMbIconWarning, {GetBrand().GetProductName()});
  }
  return true;
}

}  // namespace kv

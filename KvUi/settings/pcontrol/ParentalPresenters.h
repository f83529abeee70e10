#pragma once
// The parental-control dialogs' logic without widgets: the page of the settings sheet,
// the General and Password pages of the settings dialog (on a working copy), the
// password check and the entry of a site. Message boxes go through the prompt service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KvUi/settings/CModel.h"
#include "KvUi/settings/pcontrol/CPControlSettings.h"

namespace kv {

inline constexpr size_t kMinPasswordChars = 4;
inline constexpr size_t kMaxPasswordChars = 12;

// What the page opens: the password prompt and the settings dialog. The program gives
// the Qt dialogs; tests answer for the user.
class IParentalDialogs {
 public:
  virtual ~IParentalDialogs() = default;
  // The password prompt: true when the entered password has the stored digest.
  virtual bool AskPassword(const std::string& storedDigest) = 0;
  // The settings dialog on a working copy (only its Password page when passwordOnly);
  // true when it closed with OK, the copy then holding the edit.
  virtual bool EditSettings(PControlData& copy, bool passwordOnly) = 0;
};

// A parental-control message box (the product's name as caption); the prompt's id is
// the string's number.
void ShowParentalMessage(uint32_t stringId, uint32_t style, std::initializer_list<std::string_view> args = {});

// The password prompt's check: at most kMaxPasswordChars are taken; a wrong password
// says the password is invalid (201).
bool CheckPassword(std::string_view entered, const std::string& storedDigest);

// The host of a site the user typed: a text without "://" is read as an http address.
// Empty when nothing is left.
std::string NormalizeEnteredSite(std::string_view text);

// The "Parental Control" page (179).
class ParentalPagePresenter {
 public:
  // `canEdit`: this user may write the store (machine rights); else the page only shows it.
  ParentalPagePresenter(CPControlSettings& store, CModel& model, IParentalDialogs& dialogs, bool canEdit);

  // The administrator's window (KvUi /PARENTAL, run as root): the store serves every
  // user of this machine, so the page asks whether the product is installed here (not
  // enabled for the account that runs it), and a saved store needs no word to a proxy
  // of that account: the users' proxies and preloads read it again by themselves.
  void ServeMachine(std::function<bool()> installed) { machineInstalled_ = std::move(installed); }

  // Store to page: the two boxes and the texts.
  void Load();
  void RefreshTexts();
  void ClickEnable(bool checked);
  void ClickIspFiltering(bool checked);
  void EditFilter();
  // The sheet's OK: the boxes go to the store, which is saved when dirty.
  void Confirm();
  // The password unlocks the page only while the sheet is open.
  void OnSheetHidden() { authenticated = false; }
  bool FilterControlsEnabled() const { return canEdit && enabled; }

  bool enabled = false;
  bool sfEnabled = false;
  bool authenticated = false;
  const bool canEdit;
  std::string lastChanged, controlNumber, warning;

 private:
  bool Authenticate();
  bool SetPasswordFirst();
  bool SaveAndNotify();
  // The product is there to be controlled (message 137, or the machine's "not installed",
  // when it is not).
  bool ServiceAvailable();

  CPControlSettings& store_;
  CModel& model_;
  IParentalDialogs& dialogs_;
  std::function<bool()> machineInstalled_;
};

// The settings dialog's General page, on the working copy.
class ParentalGeneralPresenter {
 public:
  explicit ParentalGeneralPresenter(PControlData& copy) : copy_(copy) {}

  void Open();
  // "All Users" (0) / "Selected Users" (1).
  void SetType(int type);
  void SelectUser(int index);
  void SetEnforce(int index, bool on);
  // "Only these sites are allowed" (0) / "Only these sites are blocked" (1).
  void SetPolicy(int policy);
  void SetAllowPics(bool on);
  // The add-site dialog's result; false (and message 129, the duplicate selected) when
  // the shown record already lists it.
  bool AddSite(const std::string& host, bool domain);
  // Removes the selected site; message 111 when none is selected.
  bool RemoveSelectedSite();
  // "Copy settings": the names offered (AllUsers first, never the shown record).
  std::vector<std::string> CopyChoices() const;
  // Copies the chosen record into the shown one, keeping its Name, Id and Enforce;
  // message 133 without a choice.
  bool CopyFrom(const std::optional<std::string>& name);

  PControlUser* Shown();
  std::vector<const PControlSite*> ShownSites();
  std::string StatusText() const;
  std::string ListCaption();
  bool UsersListShown() const { return copy_.Type != 0; }
  bool SelectedUsersEnabled() const { return !copy_.Users.empty(); }
  bool RestrictionEnabled() { return Shown() && Shown()->Enforce != 0; }
  bool RemoveEnabled() { return RestrictionEnabled() && selectedSiteId != 0; }

  int selectedUser = -1;
  int32_t selectedSiteId = 0;
  PControlData& copy() { return copy_; }

 private:
  void Touch(PControlUser* record);

  PControlData& copy_;
  int32_t nextUserId_ = 0, nextSiteId_ = 0;
};

// The settings dialog's Password page, on the working copy.
class ParentalPasswordPresenter {
 public:
  static constexpr const char* kPlaceholder = "nice_try";
  ParentalPasswordPresenter(PControlData& copy, bool passwordOnly) : copy_(copy), passwordOnly_(passwordOnly) {}

  void Open();
  void Type(const std::string& first, const std::string& second);
  // Leaving with OK: true when the entries pass (message 200 or 109 otherwise); a
  // changed password goes into the copy as its digest, with the reminder 141.
  bool Apply();

  std::string first, second;
  bool changed = false;

 private:
  PControlData& copy_;
  bool passwordOnly_;
};

}  // namespace kv

// The parental-control dialogs' logic: the page's password flows and warnings, the
// General and Password pages' rules, and the page as a widget (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KvUi/settings/pcontrol/ParentalAdminWindow.h"
#include "KvUi/shell/UrlOpener.h"
#include "KvUi/settings/pcontrol/ParentalDialogs.h"
#include "KvUi/settings/pcontrol/ParentalPresenters.h"
#include "KvUi/settings/pcontrol/ShellParentalControl.h"
#include "KvUi/settings/sheet/CKvrlnProperties.h"
#include "KvUi/shell/ResourceStrings.h"
#include "common/CCryptUiRegistry.h"
#include "common/ParentalPassword.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/settings/SheetFakes.h"

namespace {

using kvtest::CallLog;
using kvtest::Site;

// Computed once at static initialisation; every store these tests write, and every fresh object
// that `Stored` reads back through, addresses the settings of this one product id.
const std::string kId = kv::ProductId();

// Creates the single QApplication lazily, in the first widget test only, and returns that same
// instance on every later call. The offscreen platform is set before construction so no display is
// needed, and argc/argv are static because QApplication requires them to outlive it.
QApplication& Qt() {
  static int argc = 1;
  static char name[] = "ParentalPresenterTest";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Never deleted, so the application lives until the process ends.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Checks that one exact line appears anywhere in the log, ignoring order and repeats, unlike the
// EXPECT_EQ comparisons of whole logs.
bool Has(const CallLog& log, const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); }

// The user's answers to the page's dialogs.
class FakeDialogs : public kv::IParentalDialogs {
 public:
  // Shares the fixture's log, so dialog calls interleave with prompt and proxy lines in the order
  // they happened.
  explicit FakeDialogs(CallLog& log) : log_(log) {}
  // The prompt text is ignored; the answer is whatever `passwordRight` holds at call time, so a
  // test flips it between clicks.
  bool AskPassword(const std::string&) override {
    log_.push_back("dialogs.AskPassword");
    return passwordRight;
  }
  // Logs which mode the page opened the editor in. Without an `edit` function it returns false,
  // which the tests use as Cancel, and the copy is left untouched.
  bool EditSettings(kv::PControlData& copy, bool passwordOnly) override {
    log_.push_back(passwordOnly ? "dialogs.EditSettings passwordOnly" : "dialogs.EditSettings");
    return edit ? edit(copy) : false;
  }
  bool passwordRight = true;
  // Empty by default, so every EditSettings call cancels until a test assigns it.
  std::function<bool(kv::PControlData&)> edit;

 private:
  CallLog& log_;
};

// `model` and `log` are not declared here; they come from kvtest::BoundModelTest.
class ParentalPage : public kvtest::BoundModelTest {
 protected:
  // The prompts and the fake dialogs both write to the inherited log. `store` is the settings
  // object for user zoe that the pages under test load from.
  ParentalPage() : prompts(log), dialogs(log), store(kId, "zoe") {}

  // Marks the data, AllUsers and every user dirty before saving. It then reloads the fixture's
  // store so a page built afterwards sees what was written. The ASSERT inside this void helper
  // returns from the helper only, not from the test.
  void Write(kv::PControlData d) {
    d.Dirty = d.AllUsers.Dirty = 1;
    for (auto& u : d.Users) u.Dirty = 1;
    ASSERT_TRUE(kv::PControlStore(kId, kv::PcsScheme::kCurrent).Save(d));
    store.LoadCurrentUser();
  }
  // Reads back through a new settings object, so the result shows what reached the store rather
  // than what the fixture's store holds in memory.
  kv::PControlData Stored() {
    kv::CPControlSettings fresh(kId, "zoe");
    fresh.Load(true);
    return fresh.data();
  }

  kvtest::RecordingPrompts prompts;
  FakeDialogs dialogs;
  kv::CPControlSettings store;
};

TEST_F(ParentalPage, WithoutAPasswordEnableAsksForOne) {
  Write({});
  kv::ParentalPagePresenter page(store, model, dialogs, true);
  page.Load();
  // Cancel: parental control stays off, nothing is saved.
  page.ClickEnable(true);
  // No edit function is set yet, so the password-only editor cancels and the click is undone.
  EXPECT_FALSE(page.enabled);
  page.Confirm();
  EXPECT_EQ(Stored().Enabled, 0);
  // The only dialog call is the password-only editor. With no stored password there is nothing to
  // check, so AskPassword is never called.
  EXPECT_EQ(log, (CallLog{"dialogs.EditSettings passwordOnly"}));
  // A new password: saved at once, the page unlocked, and the box stays on.
  log.clear();
  dialogs.edit = [](kv::PControlData& copy) {
    copy.Password = kv::CPControlSettings::MakePasswordDigest("secret");
    return true;
  };
  page.ClickEnable(true);
  EXPECT_TRUE(page.enabled);
  EXPECT_TRUE(page.authenticated);
  // The new password reaches the store before Confirm, while Enabled reaches it only through
  // Confirm.
  EXPECT_EQ(Stored().Password, kv::CPControlSettings::MakePasswordDigest("secret"));
  page.Confirm();
  EXPECT_EQ(Stored().Enabled, 1);
  // Confirm also notifies the proxy of the changed parameters.
  EXPECT_TRUE(Has(log, "proxy.ParametersChanged"));
  // Unlocked until the sheet is hidden.
  log.clear();
  page.ClickEnable(false);
  // While the page is authenticated, unchecking asks for nothing.
  EXPECT_EQ(log, CallLog{});
  // Hiding the sheet drops the authentication, so the next click asks for the password again.
  page.OnSheetHidden();
  dialogs.passwordRight = false;
  page.ClickEnable(false);
  EXPECT_TRUE(page.enabled) << "a wrong password undoes the click";
  EXPECT_EQ(log, (CallLog{"dialogs.AskPassword"}));
}

TEST_F(ParentalPage, EditFilterWithoutAPasswordSetsOneFirst) {
  Write({});
  kv::ParentalPagePresenter page(store, model, dialogs, true);
  page.Load();
  dialogs.edit = [](kv::PControlData& copy) {
    // The first call is the password-only editor, recognised by the empty password. The second
    // call, with a password now set, is the full editor.
    if (copy.Password.empty()) {
      copy.Password = kv::CPControlSettings::MakePasswordDigest("secret");
      return true;
    }
    EXPECT_EQ(copy.AllUsers.Name, "All Users");
    copy.AllUsers.Sites.push_back(Site("kids.org", 1, 0));
    copy.Dirty = copy.AllUsers.Dirty = 1;
    return true;
  };
  page.EditFilter();
  CallLog asked;
  // Keeps only entries starting with "dialogs.", since the shared log also collects prompt and
  // proxy lines; `rfind(prefix, 0) == 0` is the starts-with test.
  std::copy_if(log.begin(), log.end(), std::back_inserter(asked), [](const std::string& l) { return l.rfind("dialogs.", 0) == 0; });
  EXPECT_EQ(asked, (CallLog{"dialogs.EditSettings passwordOnly", "dialogs.EditSettings"}));
  const auto stored = Stored();
  EXPECT_NE(kv::CPControlSettings::FindSite("kids.org", 0, stored.AllUsers), nullptr);
  EXPECT_EQ(stored.AllUsers.Name, "AllUsers");
}

TEST_F(ParentalPage, AFailedSaveIsReportedAndTheEditKept) {
  kv::PControlData d;
  d.Password = kv::CPControlSettings::MakePasswordDigest("secret");
  Write(d);
  kv::ParentalPagePresenter page(store, model, dialogs, true);
  page.Load();
  dialogs.edit = [](kv::PControlData& copy) {
    copy.AllUsers.Sites.push_back(Site("bad\\host", 0, 0));  // no key can be named so
    copy.Dirty = copy.AllUsers.Dirty = 1;
    return true;
  };
  page.EditFilter();
  // The failed save is reported as prompt 139, carrying that resource's own text.
  EXPECT_TRUE(Has(log, "prompt 139: " + kv::LoadResString(139)));
  // No proxy notification follows a save that failed.
  EXPECT_FALSE(Has(log, "proxy.ParametersChanged"));
  // The edit survives in the fixture's in-memory store although it was not saved.
  EXPECT_NE(kv::CPControlSettings::FindSite("bad\\host", 0, store.data().AllUsers), nullptr);
}

TEST_F(ParentalPage, WarningLine) {
  struct Case {
    const char* name;
    int type;
    bool enabled;
    std::vector<kv::PControlUser> users;
    std::vector<kv::PControlSite> allSites;
    std::string want;
  };
  // Builds a user with the given Enforce flag, policy type and site list.
  auto user = [](const char* n, int enforce, int policy, std::vector<kv::PControlSite> sites) {
    kv::PControlUser u = kv::NewPControlUser(n);
    u.Enforce = enforce;
    u.PolicyType = policy;
    u.Sites = std::move(sites);
    return u;
  };
  // A policy of 0 with no sites means nothing is allowed. In "one user", mia has an allowed site,
  // so only zoe is named. In "two users", tom is not enforced, and the expected text puts mia
  // before zoe although zoe comes first in Users.
  const Case cases[] = {
      {"all users, nothing allowed", 0, true, {}, {}, "Warning! All users are prevented from browsing."},
      {"all users with an allowed site", 0, true, {}, {Site("kids.org", 1, 0)}, ""},
      {"switched off", 0, false, {}, {}, ""},
      {"one user", 1, true, {user("zoe", 1, 0, {}), user("mia", 1, 0, {Site("a.org", 1, 0)})}, {},
       "Warning! zoe is prevented from browsing"},
      {"two users", 1, true, {user("zoe", 1, 0, {}), user("mia", 1, 0, {}), user("tom", 0, 0, {})}, {},
       "Warning! mia, zoe are prevented from browsing"},
      {"blocked lists only", 1, true, {user("zoe", 1, 1, {})}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root and product key, so earlier cases' stored data cannot leak into
    // this one.
    kvtest::KvRootScope own;
    kvtest::CreateProductKey();
    kv::PControlData d;
    d.Type = c.type;
    d.Enabled = c.enabled;
    d.Users = c.users;
    d.AllUsers.Sites = c.allSites;
    Write(d);
    // A fresh object loaded for zoe, so the page sees only this case's data.
    kv::CPControlSettings fresh(kId, "zoe");
    fresh.LoadCurrentUser();
    kv::ParentalPagePresenter page(fresh, model, dialogs, true);
    page.Load();
    EXPECT_EQ(page.warning, c.want);
    // The control number is expected to be four characters, and the last-changed text non-empty,
    // whatever the case.
    EXPECT_EQ(page.controlNumber.size(), 4u);
    EXPECT_FALSE(page.lastChanged.empty());
  }
}

TEST_F(ParentalPage, InactiveServiceAndNoRights) {
  Write({});
  // A default-constructed model: not bound and not active.
  kv::CModel inactive;  // not bound, not active
  kv::ParentalPagePresenter page(store, inactive, dialogs, true);
  page.Load();
  page.ClickEnable(true);
  EXPECT_FALSE(page.enabled);
  // Enabling on an inactive model is refused with prompt 137, and the box stays off.
  EXPECT_TRUE(Has(log, "prompt 137: Please enable tolvenmarkgate Accelerator"));
  // The last constructor argument is false here. With it, neither the click nor EditFilter opens
  // any dialog, and the filter controls stay disabled.
  kv::ParentalPagePresenter readOnly(store, model, dialogs, false);
  readOnly.Load();
  readOnly.ClickEnable(true);
  readOnly.EditFilter();
  EXPECT_FALSE(readOnly.enabled);
  EXPECT_FALSE(readOnly.FilterControlsEnabled());
  EXPECT_FALSE(Has(log, "dialogs.EditSettings passwordOnly"));
}

// The administrator's window (root): the product installed on the machine is what
// counts, not whether root's own account has it enabled; the store is saved without a
// word to a proxy of root's account.
TEST_F(ParentalPage, TheAdministratorsPageServesTheMachine) {
  Write({});
  kv::CModel inactive;  // root's own account: not enabled
  bool installed = false;
  kv::ParentalPagePresenter page(store, inactive, dialogs, true);
  // ServeMachine makes the page ask this callback instead of the account's model. `installed` is
  // captured by reference, so flipping it below changes the next answer.
  page.ServeMachine([&] { return installed; });
  page.Load();
  page.ClickEnable(true);
  EXPECT_FALSE(page.enabled);
  // An uninstalled product is reported with the not-installed prompt, never with the account-level
  // prompt 137.
  EXPECT_TRUE(Has(log, "prompt not-installed: tolvenmarkgate Accelerator is not installed on this computer: install it first."));
  EXPECT_FALSE(Has(log, "prompt 137: Please enable tolvenmarkgate Accelerator"));

  log.clear();
  installed = true;
  // Serves both editor calls: the password-only call when no password is stored yet, then the full
  // editor that switches AllUsers to policy 1 with one blocked site.
  dialogs.edit = [](kv::PControlData& copy) {
    if (copy.Password.empty()) {
      copy.Password = kv::CPControlSettings::MakePasswordDigest("secret");
    } else {
      copy.AllUsers.PolicyType = 1;
      copy.AllUsers.Sites.push_back(Site("blocked.test", 1, 1));
      copy.Dirty = copy.AllUsers.Dirty = 1;
    }
    return true;
  };
  // No password is stored yet, so this click opens the password-only editor first and then stays
  // on.
  page.ClickEnable(true);
  EXPECT_TRUE(page.enabled);
  page.EditFilter();
  page.Confirm();
  const auto stored = Stored();
  EXPECT_EQ(stored.Enabled, 1);
  EXPECT_EQ(stored.AllUsers.PolicyType, 1);
  EXPECT_NE(kv::CPControlSettings::FindSite("blocked.test", 1, stored.AllUsers), nullptr);
  // The machine's page saves without notifying a proxy of root's account.
  EXPECT_FALSE(Has(log, "proxy.ParametersChanged"));
  EXPECT_FALSE(Has(log, "prompt 137: Please enable tolvenmarkgate Accelerator"));
}

TEST(ParentalGeneral, SitesUsersAndCopies) {
  CallLog log;
  kvtest::RecordingPrompts prompts(log);
  EXPECT_EQ(kv::NormalizeEnteredSite("www.Foo.com/path"), "foo.com");
  EXPECT_EQ(kv::NormalizeEnteredSite("https://Mail.Foo.com:8080/x"), "mail.foo.com");
  EXPECT_EQ(kv::NormalizeEnteredSite("   "), "");

  // Type 1 without users becomes 0, and the copy dirty.
  kv::PControlData empty;
  empty.Type = 1;
  kv::ParentalGeneralPresenter noUsers(empty);
  // Open changes Type 1 with no users to 0 on the data itself, and marks the data and AllUsers
  // dirty.
  noUsers.Open();
  EXPECT_EQ(empty.Type, 0);
  EXPECT_EQ(empty.Dirty, 1);
  EXPECT_EQ(empty.AllUsers.Dirty, 1);
  EXPECT_FALSE(noUsers.SelectedUsersEnabled());

  kv::PControlData d;
  d.AllUsers.Enforce = 1;
  d.AllUsers.Sites = {Site("kids.org", 1, 0)};
  kv::PControlUser zoe = kv::NewPControlUser("zoe");
  zoe.Enforce = 1;
  zoe.PolicyType = 1;
  zoe.Sites = {Site("games.example", 0, 1)};
  d.Users = {zoe, kv::NewPControlUser("mia")};
  kv::ParentalGeneralPresenter g(d);
  g.Open();
  EXPECT_EQ(g.StatusText(), "All users are protected");
  EXPECT_EQ(g.ListCaption(), "List of allowed sites");
  // "www.Foo.com" and "foo.com" are one site.
  EXPECT_TRUE(g.AddSite(kv::NormalizeEnteredSite("www.Foo.com"), true));
  EXPECT_FALSE(g.AddSite(kv::NormalizeEnteredSite("foo.com"), false));
  EXPECT_EQ(log, (CallLog{"prompt 129: Duplicate site found"}));
  // The selection follows the site just added, the last one in AllUsers' list.
  EXPECT_EQ(g.selectedSiteId, d.AllUsers.Sites.back().Id);
  EXPECT_TRUE(g.RemoveSelectedSite());
  // The first removal clears the selection, so a second removal fails with prompt 111.
  EXPECT_FALSE(g.RemoveSelectedSite());
  EXPECT_EQ(log.back(), "prompt 111: No site selected");

  // Type 1 shows the first user, zoe, and the caption follows zoe's policy type 1, which lists
  // blocked sites.
  g.SetType(1);
  EXPECT_EQ(g.StatusText(), "Checked users are protected");
  ASSERT_EQ(g.Shown()->Name, "zoe");
  EXPECT_EQ(g.ListCaption(), "List of blocked sites");
  EXPECT_EQ(g.ShownSites().size(), 1u);
  g.SelectUser(1);
  EXPECT_FALSE(g.RestrictionEnabled()) << "mia is not controlled";
  // Enforcing mia (index 1) is what enables her restriction controls.
  g.SetEnforce(1, true);
  EXPECT_TRUE(g.RestrictionEnabled());
  // Copy settings: zoe's lists into mia, keeping mia's Name, Id and Enforce.
  const int32_t miaId = g.Shown()->Id;
  // The copy sources are AllUsers and every other user; mia herself, who is shown, is left out.
  EXPECT_EQ(g.CopyChoices(), (std::vector<std::string>{"AllUsers", "zoe"}));
  // Changed on `d` directly: the presenter works on this data, not a copy, and CopyFrom must then
  // keep this 0.
  d.Users[1].Enforce = 0;
  EXPECT_TRUE(g.CopyFrom(std::string("zoe")));
  EXPECT_EQ(g.Shown()->Name, "mia");
  EXPECT_EQ(g.Shown()->Id, miaId);
  EXPECT_EQ(g.Shown()->Enforce, 0);
  EXPECT_EQ(g.Shown()->PolicyType, 1);
  EXPECT_EQ(g.Shown()->Sites.size(), 1u);
  EXPECT_EQ(g.Shown()->Dirty, 1);
  // No source chosen: refused with prompt 133.
  EXPECT_FALSE(g.CopyFrom(std::nullopt));
  EXPECT_EQ(log.back(), "prompt 133: No user selected");
}

TEST(ParentalPassword, Rules) {
  const std::string digest = kv::CPControlSettings::MakePasswordDigest("secret");
  const std::string reminder = "prompt 141: " + kv::FormatResString(141, {"tolvenmarkgate Accelerator"});
  struct Case {
    const char* name;
    bool touch;
    const char* first;
    const char* second;
    bool ok;
    std::string prompt;
    const char* accepted;  // the password the stored form takes afterwards
    bool newForm;          // a new password is stored salted and slow
  } const cases[] = {
      {"placeholder left alone", false, "", "", true, "", "secret", false},
      {"three characters", true, "abc", "abc", false, "prompt 200: Password must have 4...12 characters", "secret", false},
      {"not repeated", true, "abcd", "abce", false, "prompt 109: Password must be repeated exactly", "secret", false},
      {"new password", true, "abcd", "abcd", true, reminder, "abcd", true},
      {"cut to twelve", true, "abcdefghijklmn", "abcdefghijklXX", true, reminder, "abcdefghijkl", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    kvtest::RecordingPrompts prompts(log);
    kv::PControlData d;
    d.Password = digest;
    // The presenter edits `d` in place, so `d.Password` is what the expectations below inspect.
    kv::ParentalPasswordPresenter p(d, false);
    p.Open();
    // With a password stored, Open fills the first field with the placeholder "nice_try". Left
    // untouched, Apply keeps the stored digest as it is.
    EXPECT_EQ(p.first, "nice_try");
    // In "cut to twelve", both 14-character entries are cut to 12, giving "abcdefghijkl" twice, so
    // they match despite their different endings.
    if (c.touch) p.Type(c.first, c.second);
    EXPECT_EQ(p.Apply(), c.ok);
    EXPECT_EQ(log, c.prompt.empty() ? CallLog{} : CallLog{c.prompt});
    EXPECT_TRUE(kv::PasswordMatches(c.accepted, d.Password)) << d.Password;
    // Only a newly entered password is stored as a salted hash; the untouched or refused cases
    // keep the old digest byte for byte.
    EXPECT_EQ(kv::IsPasswordHash(d.Password), c.newForm) << d.Password;
    if (!c.newForm) { EXPECT_EQ(d.Password, digest); }
  }
  // The prompt's check.
  CallLog log;
  kvtest::RecordingPrompts prompts(log);
  // The check is case-sensitive. Only the failing check logs prompt 201.
  EXPECT_TRUE(kv::CheckPassword("secret", digest));
  EXPECT_FALSE(kv::CheckPassword("Secret", digest));
  EXPECT_EQ(log, (CallLog{"prompt 201: Invalid password: that is not the parental-control password of this "
                          "computer."}));
}

TEST_F(ParentalPage, WrongPasswordUndoesTheCheckBox) {
  // Widget tests need the application object before any widget is built.
  Qt();
  kv::PControlData d;
  d.Password = kv::CPControlSettings::MakePasswordDigest("secret");
  Write(d);
  dialogs.passwordRight = false;
  kv::CParentalControlPage page(store, model, dialogs, true);
  page.Activate();
  // Control 1170 is the check box this test clicks. Control 1171 is a widget whose enabled state
  // follows it.
  auto* box = page.Control<QCheckBox>(1170);
  ASSERT_FALSE(box->isChecked());
  box->click();
  // The wrong password puts the box back and leaves control 1171 disabled.
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(page.Control<QWidget>(1171)->isEnabled());
  dialogs.passwordRight = true;
  box->click();
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(page.Control<QWidget>(1171)->isEnabled());
  // Confirm saves the state the box shows, which the read-back confirms.
  page.Confirm();
  EXPECT_EQ(Stored().Enabled, 1);
}

TEST_F(ParentalPage, TheSheetForgetsThePasswordWhenItIsHidden) {
  Qt();
  kv::PControlData d;
  d.Password = kv::CPControlSettings::MakePasswordDigest("secret");
  Write(d);
  kvtest::FakeSheetHost host(log);
  kv::CParentalControlPage* page = nullptr;
  kv::SheetExtraPages extra;
  // The sheet calls this factory with the parent widget. Keeping the pointer lets the test reach
  // the page the sheet built.
  extra.parentalControl = [&](QWidget* parent) {
    return page = new kv::CParentalControlPage(store, model, dialogs, true, parent);
  };
  kv::CKvrlnProperties sheet(host, model, extra);
  sheet.Show(kv::SheetShow::kNormal);
  // The page exists only once its tab has been activated, hence the ASSERT right after.
  sheet.SetActivePage(kv::kParentalControlPageId);
  ASSERT_NE(page, nullptr);
  // A password is stored and `passwordRight` is still true, so this click passes the check and
  // leaves the page authenticated.
  page->Control<QCheckBox>(1170)->click();
  EXPECT_TRUE(page->presenter().authenticated);
  // Cancelling hides the sheet, and the page forgets its authentication.
  sheet.OnCancel();
  EXPECT_FALSE(page->presenter().authenticated);
}

TEST_F(ParentalPage, SettingsDialogKeepsThePasswordPageOpenOnABadEntry) {
  Qt();
  kv::PControlData d;
  // With `true` as the second argument, the dialog offers the Password page alone.
  kv::CParentalControlSettingsDlg dialog(d, true, nullptr);
  EXPECT_EQ(dialog.tabs()->count(), 1) << "PasswordOnly: the Password page alone";
  dialog.show();
  // OK with nothing typed is refused: the dialog stays open and prompt 200 is logged.
  dialog.accept();  // nothing typed
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(Has(log, "prompt 200: Password must have 4...12 characters"));
  // Closes the dialog so it does not outlive the test.
  dialog.reject();
}

TEST_F(ParentalPage, GeneralPageShowsTheModeIcon) {
  Qt();
  kv::PControlData d;
  kv::CParentalControlSettingsDlg dialog(d, false, nullptr);
  // The icon is found by its object name among the dialog's children.
  auto* icon = dialog.findChild<QLabel*>(QStringLiteral("modeIcon"));
  ASSERT_NE(icon, nullptr);
  EXPECT_FALSE(icon->pixmap().isNull());
}

// The administrator's window: opened by its switch alone; its page serves the machine
// (the product installed here), and its OK saves what the page shows.
TEST_F(ParentalPage, TheAdministratorsWindow) {
  Qt();
  struct Case {
    std::vector<std::string> args;
    bool admin;
  };
  // The switch matches with either a "/" or a "-" prefix, in any letter case. A bare word, a
  // longer word, or no arguments at all are not the switch.
  const Case cases[] = {{{"/PARENTAL"}, true}, {{"-parental"}, true}, {{"/Parental"}, true},
                        {{"/AUTOMATION"}, false}, {{"parental"}, false}, {{"/PARENTALX"}, false}, {{}, false}};
  for (const auto& c : cases) EXPECT_EQ(kv::IsParentalAdminSwitch(c.args), c.admin) << testing::PrintToString(c.args);

  EXPECT_FALSE(kv::IsProductInstalledHere());
  // Writing InstallDirectory under the machine key is what makes the product count as installed
  // here.
  kv::RegistryKey::Create(kv::RegistryHive::LocalMachine, kKey)->SetString("InstallDirectory", "/opt/product");
  EXPECT_TRUE(kv::IsProductInstalledHere());

  Write({});
  kv::CModel inactive;  // the administrator's own account
  // The window builds and loads its page on construction, with the administrator's inactive model.
  kv::ParentalAdminWindow window(store, inactive, true);
  ASSERT_NE(window.page(), nullptr);
  EXPECT_TRUE(window.page()->IsLoaded());
  EXPECT_NE(window.windowTitle().toStdString().find("Parental Control"), std::string::npos);
  // Help opens the page that describes this window.
  std::vector<uint32_t> helps;
  // Replaces the help action, so the click records the context instead of opening anything.
  window.SetHelp([&](uint32_t context) { helps.push_back(context); });
  auto* help = window.findChild<QPushButton*>(QStringLiteral("help"));
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->text().toStdString(), "&Help");
  help->click();
  ASSERT_EQ(helps.size(), 1u);
  EXPECT_EQ(helps[0], kv::ParentalAdminWindow::HelpContext());
  EXPECT_EQ(kv::HelpPageName(helps[0]), "parental.html");
  // Set on the presenter directly, so accept must save what the page shows.
  window.page()->presenter().enabled = true;
  window.accept();
  EXPECT_EQ(Stored().Enabled, 1);
  // As on the machine's page, the window's save notifies no proxy.
  EXPECT_FALSE(Has(log, "proxy.ParametersChanged"));
}

// The shell's gate on the real store and the real password dialog.
using ShellParental = ParentalPage;

// Answers the password dialog that opens next: types `text` and presses OK, or cancels
// when `text` is null.
void AnswerPasswordDialog(const char* text, int tries = 200) {
  // The timer has to be queued before the call that opens the dialog, because the modal dialog's
  // own event loop is what runs it. Until a password dialog is the active modal widget, it retries
  // every 10 ms, up to `tries` more times, about two seconds by default.
  QTimer::singleShot(10, [text, tries] {
    auto* dialog = dynamic_cast<kv::CParentalControlPwd*>(QApplication::activeModalWidget());
    if (!dialog) {
      if (tries > 0) AnswerPasswordDialog(text, tries - 1);
      return;
    }
    // A null `text` cancels the dialog instead of typing.
    if (!text) return dialog->reject();
    dialog->edit()->setText(QString::fromUtf8(text));
    dialog->accept();
  });
}

TEST_F(ShellParental, GateAsksWhereTheStoreSaysItApplies) {
  Qt();
  kv::QtParentalDialogs real;
  // The gate runs for user zoe on the real store, with the real dialogs.
  kv::ShellParentalControl gate(real, kId, "zoe");
  const std::string digest = kv::CPControlSettings::MakePasswordDigest("secret");
  struct Case {
    const char* name;
    int enabled, type, zoeEnforce;
    bool tamper, applies;
  } const cases[] = {
      {"off", 0, 0, 1, false, false},
      {"one policy for everybody", 1, 0, 0, false, true},
      {"per user, zoe controlled", 1, 1, 1, false, true},
      {"per user, zoe free", 1, 1, 0, false, false},
      {"store changed behind its back", 1, 0, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::PControlData d;
    d.Enabled = c.enabled;
    d.Type = c.type;
    d.Password = digest;
    kv::PControlUser zoe = kv::NewPControlUser("zoe");
    zoe.Enforce = c.zoeEnforce;
    d.Users = {zoe};
    Write(d);
    // Changes one value of the saved store directly, after Write, so the store no longer matches
    // what was saved.
    if (c.tamper) {
      kv::CCryptUiRegistry key(0);
      ASSERT_TRUE(key.Open("SOFTWARE\\" + kId + "\\PCS2\\Users\\AllUsers", false));
      key.SetDword("AllowPics", 0);
    }
    EXPECT_EQ(gate.AppliesToCurrentUser(), c.applies);
  }

  // The password dialog against the stored digest: a wrong entry is refused with 201,
  // a cancel refused silently, the right one passes.
  Write([&] {
    kv::PControlData d;
    d.Enabled = 1;
    d.Password = digest;
    return d;
  }());
  log.clear();
  // Queued before AskPassword blocks in the dialog. The wrong entry is refused with prompt 201.
  AnswerPasswordDialog("nice_try");
  EXPECT_FALSE(gate.AskPassword());
  EXPECT_EQ(log, (CallLog{"prompt 201: Invalid password: that is not the parental-control password of this "
                          "computer."}));
  log.clear();
  // A cancel is refused without any prompt, so the log stays empty through the cancel and the
  // right entry.
  AnswerPasswordDialog(nullptr);
  EXPECT_FALSE(gate.AskPassword());
  AnswerPasswordDialog("secret");
  EXPECT_TRUE(gate.AskPassword());
  EXPECT_EQ(log, CallLog{});
  // A new password saved by another writer is the one asked for next.
  Write([&] {
    kv::PControlData d;
    d.Enabled = 1;
    d.Password = kv::CPControlSettings::MakePasswordDigest("changed");
    return d;
  }());
  // The gate checks against the store as it is at each call, so the old password now fails and the
  // one saved by the other writer passes.
  AnswerPasswordDialog("secret");
  EXPECT_FALSE(gate.AskPassword());
  AnswerPasswordDialog("changed");
  EXPECT_TRUE(gate.AskPassword());
}

}  // namespace

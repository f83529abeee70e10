// Setup on a terminal: the welcome dialog as a country code and the agreements, the
// folder browser as a typed folder, and the end of input; the folder loop of a run
// that nobody can answer any more ends instead of asking for ever.
#include "KvrSetup/TerminalSetupUi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "KvrSetup/CSetupApp.h"
#include "tests/KvrSetup/SetupTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(TerminalSetupUi, WelcomeTable) {
  struct Case {
    const char* name;
    std::string typed;
    std::string kept;  // the country kept before
    bool accepted;
    std::string country;  // after
    const char* written;  // in the output, when set
  };
  const Case cases[] = {
      {"a code and yes", "de\nyes\n", "", true, "DE", "Terms of the service."},
      {"an unknown code and the no-choice row ask again", "zz\nxx\nca\ny\n", "", true, "CA",
       "Please select the country."},
      {"Enter keeps the country kept before", "\nyes\n", "FR", true, "FR", "Enter keeps FR"},
      {"Enter without a country kept asks again", "\nus\nyes\n", "", true, "US", "Please select the country."},
      {"the list, then a code", "list\nAT\nyes\n", "", true, "AT", "  CA  Canada\n"},
      {"the agreements declined", "de\nno\n", "", false, "DE", "Do you accept the agreements above?"},
      {"the input ends at the country", "", "", false, "", nullptr},
      {"the input ends at the agreements", "de\n", "", false, "DE", "(no answer: no)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TypedInput terminal(c.typed);
    TerminalSetupUi ui(terminal.in(), terminal.out());
    std::string country = c.kept;
    EXPECT_EQ(ui.ShowWelcome("Terms of the service.", country), c.accepted);
    EXPECT_EQ(country, c.country);
    const std::string written = terminal.Written();
    EXPECT_NE(written.find("Dear Customer, please choose your country from the list."), std::string::npos);
    if (c.written) {
      EXPECT_NE(written.find(c.written), std::string::npos) << written;
    }
  }
}

TEST(TerminalSetupUi, FolderTable) {
  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> chosen;
    bool ended;
  };
  const Case cases[] = {
      {"Enter: where it opened", "\n", "/opt/start", false},
      {"a folder", "  /srv/accel \n", "/srv/accel", false},
      {"cancel", "cancel\n", std::nullopt, false},
      {"end of input", "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TypedInput terminal(c.typed);
    TerminalSetupUi ui(terminal.in(), terminal.out());
    EXPECT_EQ(ui.BrowseFolder("/opt/start"), c.chosen);
    EXPECT_EQ(ui.InputEnded(), c.ended);
    EXPECT_NE(terminal.Written().find("Please select the folder for installation."), std::string::npos);
  }
}

// The default folder cannot be made and nobody can choose another: the run ends with
// "ended by your choice" after one "Do you really want exit" (never a loop).
TEST(TerminalSetupUi, NobodyToChooseAFolderEndsTheRun) {
  struct Case {
    const char* name;
    bool terminal;  // else silent
    std::string typed;
  };
  const Case cases[] = {
      {"terminal whose input ended", true, ""},
      {"terminal, cancel, then no and the end", true, "cancel\nno\n"},
      {"silent", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    std::ofstream(root.path() / "file") << "x";
    kvtest::SeedProgramFilesDir((root.path() / "file").string());
    kvtest::TypedInput terminal(c.typed);
    TerminalSetupUi on_terminal(terminal.in(), terminal.out());
    SilentSetupUi silent;
    SetupUi& ui = c.terminal ? static_cast<SetupUi&>(on_terminal) : silent;
    CSetupApp::Steps steps;
    steps.confirm_competitor_removal = [] { return true; };
    CSetupApp app(ui, steps);
    app.ProductKey = "SOFTWARE\\tolvenmarkgate_accel";
    app.ProductFolderName = "tolvenmarkgate_accel";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app.ChooseFolder());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.ExitStatus(), kSetupEndedByUser);
    const std::string written = c.terminal ? terminal.Written() : err;
    EXPECT_NE(written.find("Do you really want exit"), std::string::npos) << written;
  }
}

}  // namespace
}  // namespace kv

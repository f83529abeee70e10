/*
 * Tests the add-in's toolbar button. It checks what IOleCommandTarget::Exec returns for command
 * groups, command ids and the help option, and which configured menu address a press navigates to.
 * The address comes from Cfg.cfg in the data folder, stored with each byte's nibbles swapped. It
 * is used only when the product key holds a non-empty InstallDirectory. The tests drive a
 * BrowserHost through host scripts, and finally through the separate host program.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/AddinClasses.h"
#include "platform/BrowserInterfaces.h"
#include "platform/Paths.h"
#include "platform/ProductSettings.h"
#include "tests/addin/AddinFixture.h"
#include "tests/support/TestSupport.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

using namespace kv;

// The service keeps the file with every byte's 4-bit halves exchanged.
void WriteConfig(const std::string& text) {
  std::string bytes = text;
  for (char& c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Swaps the high and low halves of each byte; for example 0x41 becomes 0x14. Applying the swap
    // twice restores the text.
    c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
  }
  std::filesystem::create_directories(DataFolder());
  std::ofstream(DataFolder() / "Cfg.cfg", std::ios::binary | std::ios::trunc) << bytes;
}

void SetInstallDirectory(const char* folder) {
  (void)RegistryKey::DeleteTree(RegistryHive::LocalMachine, ProductKeyPath());
  if (!folder) return;
  auto key = RegistryKey::Create(RegistryHive::LocalMachine, ProductKeyPath());
  ASSERT_TRUE(key);
  // SetString yields a false value on success here, so the assertion expects false.
  ASSERT_FALSE(key->SetString("InstallDirectory", folder));
}

TEST(AddinButtonTest, CommandChecks) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  ComPtr<IOleCommandTarget> button;
  ASSERT_EQ(CreateInstance(CLSID_IECallbackButton, IOleCommandTarget::kIid, button.PutVoid()), S_OK);
  // A group GUID that is not the button's, used for the unknown-group rows.
  const Guid other = Guid::Of("{00000000-0000-0000-0000-000000000001}");
  struct Row {
    const Guid* group;
    uint32_t command;
    uint32_t options;
    HRESULT result;
  } const rows[] = {
      {&other, 0, 0, OLECMDERR_E_UNKNOWNGROUP},
      {&other, 1, OLECMDEXECOPT_SHOWHELP, OLECMDERR_E_UNKNOWNGROUP},
      {nullptr, 1, 0, OLECMDERR_E_NOTSUPPORTED},
      {nullptr, 1, OLECMDEXECOPT_SHOWHELP, OLECMDERR_E_NOTSUPPORTED},
      {nullptr, 0, OLECMDEXECOPT_SHOWHELP, OLECMDERR_E_NOHELP},
      {nullptr, 0, 0, S_OK},  // no site: nothing to do
      {nullptr, 0, 1, S_OK},
  };
  // Only a null group is known. Command 1 is not supported, and the help option on command 0 gives
  // no help. With no site, command 0 returns S_OK whatever the other options are.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + " " + std::to_string(r.options) + (r.group ? " group" : ""));
    EXPECT_EQ(button->Exec(r.group, r.command, r.options, nullptr, nullptr), r.result);
  }
}

TEST(AddinButtonTest, OpensTheConfiguredWebAddressOnly) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  // The well-formed config for rows that vary only the install directory or the file's presence.
  const std::string good = "[Interaction]\r\nMenuURL=http://menu.example/start\r\n";
  struct Row {
    const char* what;
    const char* installDirectory;  // null: no value
    std::optional<std::string> file;
    const char* navigated;  // null: no navigation
  } const rows[] = {
      {"configured", "/opt/kv", good, "http://menu.example/start"},
      {"no install directory", nullptr, good, nullptr},
      {"empty install directory", "", good, nullptr},
      {"no file", "/opt/kv", std::nullopt, nullptr},
      {"no section", "/opt/kv", "[Other]\r\nMenuURL=http://menu.example/start\r\n", nullptr},
      {"other case of the section", "/opt/kv", "[interaction]\r\nMenuURL=http://menu.example/start\r\n", nullptr},
      {"no key", "/opt/kv", "[Interaction]\r\nOther=http://menu.example/start\r\n", nullptr},
      {"quoted", "/opt/kv", "[Interaction]\r\nMenuURL=\"https://menu.example/q\"\r\n", "https://menu.example/q"},
      {"LF line ends, as kvcfg writes", "/opt/kv", "[legacy]\nPort=3128\n[Interaction]\nMenuURL=\"http://menu.example/\"\n",
       "http://menu.example/"},
      {"upper-case scheme", "/opt/kv", "[Interaction]\r\nMenuURL=HTTP://menu.example/\r\n", "HTTP://menu.example/"},
      {"script refused", "/opt/kv", "[Interaction]\r\nMenuURL=javascript:alert(1)\r\n", nullptr},
      {"quoted script refused", "/opt/kv", "[Interaction]\r\nMenuURL=\"javascript:alert(1)\"\r\n", nullptr},
      {"file refused", "/opt/kv", "[Interaction]\r\nMenuURL=file:///etc/passwd\r\n", nullptr},
      {"scheme alone refused", "/opt/kv", "[Interaction]\r\nMenuURL=http://\r\n", nullptr},
  };
  // The rows show the following rules. The section name must match in case. Quotes around the
  // address are stripped and LF line ends are read. An upper-case scheme is passed on unchanged.
  // Script and file schemes, and a scheme with no host, bring no navigation.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row resets both the registry value and Cfg.cfg, so nothing carries over from the row
    // before.
    SetInstallDirectory(r.installDirectory);
    std::filesystem::remove(DataFolder() / "Cfg.cfg");
    if (r.file) WriteConfig(*r.file);
    kvhost::BrowserHost browsers({"/usr/bin/firefox"});
    // A row with an address expects a Navigate2 to exactly that address; every other row expects
    // no Navigate2 at all.
    const std::string expect = r.navigated ? std::string("expect Navigate2 ") + r.navigated : "expect-not Navigate2";
    // The script first checks that a press is logged as Button with S_OK, then presses again
    // before the navigation expectation.
    auto result = kvhost::RunScript(browsers, "open; button; expect Button 0x00000000; button; " + expect);
    EXPECT_TRUE(result.ok) << result.error << "\n" << kvtest::JoinedLines(browsers.Log().Lines());
  }
}

// Another process presses the button with the add-in taken from its registration alone.
TEST(AddinButtonTest, HostProgramPressesTheRegisteredButton) {
  kvtest::KvRootScope root;
  ASSERT_EQ(addintest::RegisterAddin(), S_OK);
  SetInstallDirectory("/opt/kv");
  // Another section comes before Interaction, and the address is quoted.
  WriteConfig("[Net]\r\nPort=6198\r\n[Interaction]\r\nMenuURL=\"http://menu.example/a\"\r\n");
  const auto out = root.path() / "out.txt";
  // timeout caps the child at 60 seconds, and both of its output streams go to out.txt so a
  // failure can print them.
  const std::string cmd = "timeout 60 " + addintest::HostProgram().string() +
                          " -e 'open; button; expect Navigate2 http://menu.example/a' >" + out.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // The test passes only on a normal exit with status 0; a run stopped by timeout fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ss.str();
}

}  // namespace

// Notices reach a stand-in of the user interface's hidden window in another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "platform/Process.h"
#include "tests/kvrclnt/KvrclntTestUtil.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used as the receiver's window class in every test, and as its title where the library must find
// the window.
constexpr const char* kNotifyHelper = "Kelvarion helper class";
// The key below HKEY_LOCAL_MACHINE where the library leaves the texts that go with notices and
// where HostNames is answered.
const std::string kNotifyKey = std::string("SOFTWARE\\") + ProductId();

// Reads a string of the product key; the two markers tell a missing key from a missing value in
// the receiver's lines.
std::string ProductString(const char* name) {
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, kNotifyKey);
  if (!key.ok()) return "<no key>";
  auto v = key->GetString(name);
  return v.ok() ? *v : "<none>";
}

fs::path ReceivedFile() { return fs::path(RootOverride()) / "received.txt"; }

// The receiver: a window of the given title that records "code lparam [registry text]"
// for every notice until StopUI's -10 arrives, then writes the lines to ReceivedFile.
// It answers -700 the way the user interface does: "Host" resolved into "HostNames".
int RunReceiver(const char* title, bool pump) {
  // Lines are kept in memory and written only at the end, so the parent reads them after the child
  // has exited.
  std::vector<std::string> lines;
  bool stop = false;
  const uint32_t magic = MessageChannel::RegisterMessage("KelvarionUiMagic");
  auto window = MessageWindow::Create(kNotifyHelper, title, [&](const WindowMessage& m) -> int64_t {
    // Only the registered message is recorded; every other message the window gets is answered
    // with 0.
    if (m.message != magic) return 0;
    std::string line = std::to_string(m.wparam) + " " + std::to_string(m.lparam);
    // The registry text is read while the notice is handled, so the library must store it before
    // notifying: -2 carries the status, -600 and -601 the message.
    if (m.wparam == -2) line += " " + ProductString("Status");
    if (m.wparam == -600 || m.wparam == -601) line += " " + ProductString("Msg");
    // For -700 it records whether the notice was sent, which waits for an answer, or posted, and
    // then writes the HostNames answer that the library reads once the send returns.
    if (m.wparam == -700) {
      line += " " + ProductString("Host") + (m.sent ? " sent" : " posted");
      auto key = RegistryKey::Open(RegistryHive::LocalMachine, kNotifyKey);
      if (key.ok()) (void)key->SetString("HostNames", "16777343;33663168;");
    }
    if (m.wparam == -10) stop = true;
    lines.push_back(line);
    return 0;
  });
  // Exit code 3 means the window could not be made; 4 means the pumping receiver timed out before
  // -10 arrived.
  if (!window.ok()) return 3;
  // The ready file tells StartReceiver that the window exists, so no notice goes out before it can
  // be received.
  std::ofstream(fs::path(RootOverride()) / "ready") << "";
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    if (pump) {
      (*window)->Pump(milliseconds(50));
    } else {
      // The silent receiver never pumps, so a sent notice gets no answer; it leaves when the
      // parent creates the done file or after 60 s.
      std::this_thread::sleep_for(milliseconds(50));
      if (fs::exists(fs::path(RootOverride()) / "done")) break;
    }
  }
  std::ofstream out(ReceivedFile());
  for (const auto& l : lines) out << l << "\n";
  return stop || !pump ? 0 : 4;
}

std::vector<std::string> Received() {
  std::ifstream in(ReceivedFile());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

int StartReceiver(const std::string& role) {
  // KVTEST_ROLE carries the role in the child's environment, and the same test is rerun alone.
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", role}});
  // Waits up to 30 s for the ready file; a timeout fails the test, but the pid is still returned
  // for WaitChild.
  EXPECT_TRUE(kvtest::WaitUntil([] { return fs::exists(fs::path(RootOverride()) / "ready"); }, seconds(30)));
  return pid;
}

TEST(Notifications, ReachTheHiddenWindowWithTheirCodesAndValues) {
  if (kvtest::IsChild()) {
    std::exit(RunReceiver(kNotifyHelper, true));
  }
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  int pid = StartReceiver("receiver");

  EXPECT_TRUE(ShowSpeed(1234));
  EXPECT_TRUE(ShowState(true));
  EXPECT_TRUE(ShowState(false));
  EXPECT_TRUE(SetPlus(-77));
  ShowStatus(7);
  AskDisable1("Port 6198 is in use");
  AskDisable2("Port 6198 is in use");
  EXPECT_TRUE(avDownloadStart());
  EXPECT_TRUE(avDownloadComplete(true));
  EXPECT_TRUE(avDownloadComplete(false));
  EXPECT_TRUE(avForceDownloadComplete(9));
  // The table is an array of pointers to the addresses parsed from HostNames, closed by an entry
  // that points at zero.
  uint32_t** table = GetTrueHostByName("host.example");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table[0], nullptr);
  EXPECT_EQ(*table[0], 16777343u);
  ASSERT_NE(table[1], nullptr);
  EXPECT_EQ(*table[1], 33663168u);
  ASSERT_NE(table[2], nullptr);
  EXPECT_EQ(*table[2], 0u);
  EXPECT_EQ(ProductString("HostNames"), "<none>");  // taken and deleted
  // RestartProxy sends -300 with this process's id as lparam.
  EXPECT_TRUE(RestartProxy());
  // StopUI's -10 ends the receiver's loop.
  EXPECT_TRUE(StopUI());
  EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);

  std::vector<std::string> got = Received();
  std::vector<std::string> want = {
      "-4 1234",
      "-900 0",
      "-901 0",
      "-1000 -77",
      "-2 7 Error 7",
      "-600 0 Port 6198 is in use",
      "-601 0 Port 6198 is in use",
      "-1701 0",
      "-1702 1",
      "-1702 0",
      "-1703 9",
      "-700 0 host.example sent",
      "-300 " + std::to_string(CurrentProcessId()),
      "-10 0",
  };
  // Posted notices keep their order; the sent one may pass them.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // With the receiver gone, ShowStatus still stores its text: 0 becomes OK, while 7 became Error 7
  // above.
  ShowStatus(0);
  EXPECT_EQ(ProductString("Status"), "OK");
}

TEST(Notifications, WithoutTheHiddenWindowTheyAreBroadcast) {
  if (kvtest::IsChild()) {
    // The helper class stays the same but the title differs, so the library does not find its
    // hidden window and broadcasts; this receiver still gets -4 and -10.
    std::exit(RunReceiver("another window", true));
  }
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  int pid = StartReceiver("receiver");
  EXPECT_TRUE(ShowSpeed(1234));
  // -700 is never broadcast: with no hidden window the table comes back empty.
  uint32_t** table = GetTrueHostByName("host.example");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], nullptr);
  // The host is written to the registry even though no lookup is sent.
  EXPECT_EQ(ProductString("Host"), "host.example");
  EXPECT_TRUE(StopUI());
  EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
  EXPECT_EQ(Received(), (std::vector<std::string>{"-4 1234", "-10 0"}));
}

// A user interface that never answers does not hold the proxy for ever.
TEST(Notifications, HostLookupWaitsABoundedTime) {
  if (kvtest::IsChild()) {
    std::exit(RunReceiver(kNotifyHelper, false));
  }
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  int pid = StartReceiver("silent");
  // The silent receiver never answers, so this must return after a bounded wait with an empty
  // table.
  uint32_t** table = GetTrueHostByName("host.example");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], nullptr);
  // Releases the silent receiver, which then writes its file and exits with 0.
  std::ofstream(root.path() / "done") << "";
  EXPECT_EQ(kvtest::WaitChild(pid, seconds(60)), 0);
}

TEST(Notifications, HostNamesTableIsCutAndChecked) {
  kvtest::KvRootScope root;
  kvtest::CreateProductKey();
  // Without a user interface nothing is sent; "HostNames" left by someone is still read.
  struct Case {
    std::string names;
    std::vector<uint32_t> want;
  };
  std::string many;
  // 400 entries, more than the table holds; only the first 298 are kept.
  for (int i = 1; i <= 400; ++i) many += std::to_string(i) + ";";
  std::vector<uint32_t> first298;
  for (uint32_t i = 1; i <= 298; ++i) first298.push_back(i);
  // A non-number ends parsing at that point, as does a value above 4294967295; an empty string
  // gives an empty table.
  const Case cases[] = {
      {"1;2;", {1, 2}},
      {"1;x;3;", {1}},
      {"4294967295;4294967296;", {4294967295u}},
      {"", {}},
      {many, first298},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.substr(0, 40));
    auto key = RegistryKey::Open(RegistryHive::LocalMachine, kNotifyKey);
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->SetString("HostNames", c.names));
    uint32_t** table = GetTrueHostByName("h");
    std::vector<uint32_t> got;
    // Reads until the first null pointer or zero address, and never past 300 slots.
    for (size_t i = 0; i < 300 && table[i] && *table[i] != 0; ++i) got.push_back(*table[i]);
    EXPECT_EQ(got, c.want);
    // Slot 299 stays null in every case, so no more than 298 addresses precede the table's end.
    EXPECT_EQ(table[299], nullptr);
  }
  // A null name still yields a table rather than null.
  EXPECT_NE(GetTrueHostByName(nullptr), nullptr);
}

}  // namespace
}  // namespace kv

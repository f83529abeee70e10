// The running user interface played by a child process: it owns the helper window and
// calls the client library's startProc on every message, as KvUi does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "KvrSetup/CSetupApp.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;
// The same text serves as both window class and title, and StartHelper looks the window up by that
// same pair, so both uses must stay equal.
constexpr const char* kHelper = "Kelvarion helper class";

// Child: owns the helper window until its parent kills it (at most 20 s). With
// KVTEST_LIE set, it answers that path instead of its own.
TEST(SetupHelperChild, Run) {
  // StartHelper sets KVTEST_CHILD=1 and filters the run to this one test, so in the normal test
  // run this test skips and only the spawned copy owns the window.
  if (!kvtest::IsChild()) GTEST_SKIP() << "runs as a child of the tests below";
  const char* lie = std::getenv("KVTEST_LIE");
  std::unique_ptr<MessageWindow> window;
  // The handler returns 0 for every message. With KVTEST_LIE set it never calls startProc, so the
  // answer names the path from KVTEST_LIE instead of the folder the child runs from.
  auto created = MessageWindow::Create(kHelper, kHelper, [&](const WindowMessage& m) -> int64_t {
    if (lie)
      window->SetNextTextAnswer(lie);
    else
      startProc(0, m.message, reinterpret_cast<intptr_t>(window.get()));
    return 0;
  });
  ASSERT_TRUE(created.ok());
  window = std::move(*created);
  // With KVTEST_NO_PUMP set, the window never takes its messages, so a sender waits out its
  // time-out. The two-setups test uses this to keep one setup busy.
  const bool pump = std::getenv("KVTEST_NO_PUMP") == nullptr;
  // The deadline bounds the child's life if the parent never kills it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pump)
      window->Pump(std::chrono::milliseconds(100));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Starts `program` (a copy of this test binary or itself) as the helper child.
int StartHelper(const std::string& program, const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("KVTEST_CHILD=1");
  for (const auto& [k, v] : extra) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SetupHelperChild.Run";
  std::string prog = program;
  char* argv[] = {prog.data(), filter.data(), nullptr};
  pid_t pid = -1;
  // The child is started from `program` itself, so when that is the copy in the default folder,
  // the running process's executable lies in that folder.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  // This waits up to 15 s for the window, so setup finds it on its first lookup.
  kvtest::WaitUntil([] { return MessageChannel::FindWindow(kHelper, kHelper).ok(); }, std::chrono::seconds(15));
  return pid;
}

void StopHelper(int pid) {
  ::kill(pid, SIGKILL);
  // Reaping the child keeps killed helpers from piling up across cases.
  kvtest::WaitChild(pid, std::chrono::seconds(5));
}

TEST(SetupFindRunning, HelperWindowAnswersItsProgram) {
  struct Case {
    const char* name;
    bool in_default_folder;
    bool lie;
    std::vector<int> boxes;
    bool elsewhere;
  };
  // `boxes` lists the prompt ids expected: 115 when the helper runs from the default folder, 116
  // when it runs elsewhere, and none when its answer is ignored.
  const Case cases[] = {
      {"running in the default folder: previous version", true, false, {115}, false},
      {"running elsewhere: another version", false, false, {116}, true},
      {"a window answering a path not its own is ignored", true, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    fs::path programs = root.path() / "programs";
    fs::path folder = programs / "tolvenmarkgate_accel";
    fs::create_directories(folder);
    ::chmod(programs.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    kvtest::SeedProgramFilesDir(programs.string());
    std::string program = kvtest::SelfPath();
    if (c.in_default_folder) {
      fs::copy_file(program, folder / "KvUi");
      program = (folder / "KvUi").string();
    }
    std::map<std::string, std::string> extra;
    // SelfPath is the test binary in the build tree, not the copy in the default folder, so this
    // answer is a path the child does not run from.
    if (c.lie) extra["KVTEST_LIE"] = kvtest::SelfPath();
    int pid = StartHelper(program, extra);
    ASSERT_GT(pid, 0);
    // Both prompts are answered No, so whichever one comes ends setup.
    kvtest::RecordingSetupUi ui("115 no\n116 no\n");
    CSetupApp app(ui);
    app.ProductKey = "SOFTWARE\\tolvenmarkgate_accel";
    app.ProductFolderName = "tolvenmarkgate_accel";
    // Ignored, the answer leaves the default folder, which exists: an upgrade in place
    // without a question.
    EXPECT_EQ(app.ChooseFolder(), c.lie);
    StopHelper(pid);
    std::vector<int> ids;
    // Each box text begins with its id, and stoi reads only that leading number: "116 …" gives
    // 116.
    for (const auto& b : ui.boxes) ids.push_back(std::stoi(b));
    EXPECT_EQ(ids, c.boxes);
    EXPECT_EQ(app.RunningElsewhere, c.elsewhere);
    if (c.lie) {
      EXPECT_TRUE(app.RunningFolder.empty());
      EXPECT_EQ(app.InstalledFolder, folder.string());
      continue;
    }
    if (c.elsewhere) {
      EXPECT_EQ(app.RunningFolder, fs::path(kvtest::SelfPath()).parent_path().string());
      // The 116 box names the folder the other copy runs from.
      EXPECT_NE(ui.boxes[0].find(app.RunningFolder), std::string::npos);
    } else {
      EXPECT_EQ(app.InstalledFolder, folder.string());
    }
    // A No at 115 or 116 ends the run as ended by the user.
    EXPECT_EQ(app.ExitStatus(), kSetupEndedByUser);
  }
}

}  // namespace
}  // namespace kv

// The built KvrSetup, run unattended on a temporary bundle with its own KV_ROOT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

#include "common/AddinClasses.h"
#include "common/CUiRegistry.h"
#include "platform/MessageChannel.h"
#include "platform/RegistryKey.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/KvrSetup/SetupTestSupport.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kSetup = std::string(KV_BINARY_DIR) + "/bin/KvrSetup";

struct Bundle {
  fs::path source, programs, installed, answers;
};

// A source folder with two files and their list, an installed copy, and a folder for programs.
Bundle MakeBundle(const fs::path& root) {
  Bundle b{root / "src", root / "programs", root / "installed", root / "answers.txt"};
  fs::create_directories(b.source);
  fs::create_directories(b.programs);
  fs::create_directories(b.installed);
  for (const auto& p : {root, b.source, b.programs, b.installed}) ::chmod(p.c_str(), 0755);
  std::ofstream(b.source / "kelvarion.ini") << "[setup]\nKvUi.exe=\nKvlsp.dll=\n";
  std::ofstream(b.source / "KvUi") << std::string(3000, 'u');
  std::ofstream(b.source / "libKvlsp.so") << std::string(5000, 'l');
  std::ofstream(b.source / "licence.rtf") << "{\\rtf1{\\fonttbl{\\f0 Arial;}}Terms\\par}";
  std::ofstream(b.installed / "KvUi") << "old";
  return b;
}

struct Outcome {
  int status = -1;
  std::string err;
};

// Starts KvrSetup (optionally through a prefix such as setpriv) with KV_ROOT and the
// answers file; does not wait.
int Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& err_file, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    if (env.count(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM") continue;
    envs.push_back(s);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = prefix;
  all.push_back(kSetup);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

Outcome Finish(int pid, const fs::path& err_file) {
  Outcome r;
  r.status = kvtest::WaitChild(pid, std::chrono::seconds(30));
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  return r;
}

Outcome RunSetup(const fs::path& root, const Bundle& b, const std::string& answers, const std::vector<std::string>& args) {
  std::ofstream(b.answers) << answers;
  fs::path err = root / "stderr.txt";
  int pid = Start(args, {{"KV_ROOT", root.string()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err);
  return Finish(pid, err);
}

// Every key and value of HKEY_LOCAL_MACHINE below `path`, as text.
void DumpKey(const std::string& path, std::string& out) {
  CUiRegistry key(0);
  if (!key.Open(path, false)) return;
  std::list<std::string> values, keys;
  key.EnumValues(values);
  for (const auto& v : values) {
    uint32_t type = 0, size = 0;
    std::string data;
    try {
      key.QueryValue(v, nullptr, type, size);
      data.resize(size);
      key.QueryValue(v, data.data(), type, size);
    } catch (const CUiRegException&) {
    }
    out += path + "|" + v + "|" + std::to_string(type) + "|" + data + "\n";
  }
  key.EnumSubKeys(keys);
  for (const auto& k : keys) DumpKey(path.empty() ? k : path + "\\" + k, out);
}

std::string DumpTree(const fs::path& folder) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out += e.path().string() + "|" + (e.is_regular_file() ? std::to_string(e.file_size()) : "d") + "\n";
  return out;
}

// Root without the machine-wide places (scripts/install-machine not run) installs
// nothing: its machine hive would be a file of root's that no user's program reads.
// In a private mount namespace, so that the machine's own places stay untouched.
TEST(KvrSetupProgram, RootWithoutTheMachineWidePlacesInstallsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check is root's";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no private mount namespace here";
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  Bundle b = MakeBundle(dir.path());
  std::ofstream(b.answers) << "";
  const fs::path err = dir.path() / "stderr.txt";
  const std::string hide = "unset KV_ROOT; mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /root && exec \"$0\" \"$@\"";
  Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_PROMPT_ANSWERS", b.answers.string()}}, err,
                           {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c", hide}),
                     err);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("unexpected prompt machine-places"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scripts/install-machine"), std::string::npos) << r.err;
}

TEST(KvrSetupProgram, HelpNamesTheOptionsAndTouchesNothing) {
  kvtest::KvRootScope root;
  FILE* f = ::popen(("'" + kSetup + "' --help 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  EXPECT_EQ(WEXITSTATUS(::pclose(f)), 0);
  EXPECT_EQ(out.rfind("usage: KvrSetup [-s FOLDER] [-i] [-n]\n", 0), 0u) << out;
  // Only options that do something: "-o" is accepted and ignored, so not offered.
  EXPECT_EQ(out.find("-o"), std::string::npos) << out;
  // How an administrator keeps the desktop as it is.
  EXPECT_NE(out.find("--no-desktop-effects"), std::string::npos) << out;
  EXPECT_NE(out.find("\"desktop-effects no\""), std::string::npos) << out;
  EXPECT_NE(out.find("Exit status: 0 installed, 1 failed"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(root.path())) << "setup made files for --help";
}

TEST(KvrSetupProgram, UnattendedEndings) {
  struct Case {
    const char* name;
    const char* answers;
    std::vector<std::string> args;
    int status;
    const char* err;  // in stderr, when set
  };
  const Case cases[] = {
      {"Decline", "country ok\nlicence cancel\n", {"-i"}, 2, nullptr},
      {"the 125 loop, then closed", "country ignore\ncountry ignore\ncountry cancel\n125 ok\n", {"-i"}, 2, nullptr},
      {"125 not answered ends the run", "country ignore\n", {"-i"}, 1, "unexpected prompt 125"},
      {"No at 115", "115 no\n", {}, 2, nullptr},
      {"a bad answers file", "115 perhaps\n", {}, 1, "bad answers file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    Bundle b = MakeBundle(root.path());
    kvtest::SeedProgramFilesDir(b.programs.string());
    kvtest::SeedInstallDirectory(b.installed.string());
    std::string store_before, store_after;
    DumpKey("", store_before);
    std::string tree_before = DumpTree(b.source) + DumpTree(b.programs) + DumpTree(b.installed);
    std::vector<std::string> args = {"-s", b.source.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = RunSetup(root.path(), b, c.answers, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    DumpKey("", store_after);
    EXPECT_EQ(store_after, store_before);
    EXPECT_EQ(DumpTree(b.source) + DumpTree(b.programs) + DumpTree(b.installed), tree_before);
  }
}

TEST(KvrSetupProgram, TwoSetupsAtOnceOnlyOneGoesOn) {
  kvtest::KvRootScope root;
  Bundle b = MakeBundle(root.path());
  kvtest::SeedProgramFilesDir(b.programs.string());
  kvtest::SeedInstallDirectory(b.installed.string());
  // A helper window that never takes its messages keeps the first setup busy (its
  // sent message waits out its time-out) while the others start.
  int helper = kvtest::SpawnSelf("SetupHelperChild.Run", {{"KVTEST_NO_PUMP", "1"}, {"KV_ROOT", root.str()}});
  ASSERT_GT(helper, 0);
  ASSERT_TRUE(kvtest::WaitUntil(
      [] { return MessageChannel::FindWindow("Kelvarion helper class", "Kelvarion helper class").ok(); },
      std::chrono::seconds(15)));
  std::ofstream(b.answers) << "115 no\n";
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i)
    pids.push_back(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}},
                         root.path() / ("err" + std::to_string(i))));
  int ended_by_user = 0, refused = 0;
  for (size_t i = 0; i < pids.size(); ++i) {
    Outcome r = Finish(pids[i], root.path() / ("err" + std::to_string(i)));
    if (r.status == 2) ++ended_by_user;
    if (r.status == 1 && r.err.find("another setup is running") != std::string::npos) ++refused;
  }
  ::kill(helper, SIGKILL);
  kvtest::WaitChild(helper, std::chrono::seconds(5));
  EXPECT_EQ(ended_by_user, 1);
  EXPECT_EQ(refused, 2);
}

TEST(KvrSetupProgram, AdministratorCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the unprivileged side with setpriv";
  kvtest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // A KV_ROOT the user nobody may use, whose machine hive only root writes.
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "machine");
  fs::path source = dir.path() / "src";
  fs::create_directories(source);
  {
    ::setenv("KV_ROOT", root.c_str(), 1);
    kvtest::SeedProgramFilesDir(dir.str());
    ::unsetenv("KV_ROOT");
  }
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "machine").c_str(), 0755);
  for (const auto& e : fs::directory_iterator(root / "machine")) ::chmod(e.path().c_str(), 0644);
  ::chown(root.c_str(), 65534, 65534);
  fs::create_directories(root / "run");
  ::chown((root / "run").c_str(), 65534, 65534);
  fs::path answers = dir.path() / "answers.txt";
  std::ofstream(answers) << "111 ok\n";
  ::chmod(answers.c_str(), 0644);
  fs::path err = dir.path() / "err.txt";
  int pid = Start({"-s", source.string()}, {{"KV_ROOT", root.string()}, {"KV_PROMPT_ANSWERS", answers.string()}}, err,
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  Outcome r = Finish(pid, err);
  EXPECT_EQ(r.status, 1) << r.err;
  // As root the check passes and setup goes on to the (missing) file list.
  std::ofstream(answers) << "file-list ok\n";
  pid = Start({"-s", source.string()}, {{"KV_ROOT", root.string()}, {"KV_PROMPT_ANSWERS", answers.string()}}, err);
  r = Finish(pid, err);
  EXPECT_EQ(r.status, 1) << r.err;
  // Without the 111 answer the unprivileged run names the prompt it met.
  std::ofstream(answers) << "file-list ok\n";
  pid = Start({"-s", source.string()}, {{"KV_ROOT", root.string()}, {"KV_PROMPT_ANSWERS", answers.string()}}, err,
              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  r = Finish(pid, err);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unexpected prompt 111"), std::string::npos) << r.err;
}

// A bundle of the stand-in KvUi, the real add-in with the libraries it loads (which it
// finds beside itself once installed) and a data file for a subfolder.
struct InstallBundle {
  fs::path source, programs, target, answers;
};

InstallBundle MakeInstallBundle(const fs::path& root, const std::string& tag) {
  InstallBundle b{root / "src", root / "programs", root / "programs" / "tolvenmarkgate_accel", root / "answers.txt"};
  fs::create_directories(b.source);
  fs::create_directories(b.programs);
  for (const auto& p : {root, b.source, b.programs}) ::chmod(p.c_str(), 0755);
  std::ofstream(b.source / "kelvarion.ini")
      << "[setup]\nKvUi.exe=\nKvrlnBrsrCtrl.dll=\nkvrclnt.dll=\nkvplatform.dll=\navdb.dat=Av\n";
  kvtest::PlaceFakeKvUi(b.source, tag);
  for (const char* lib : {"libKvrlnBrsrCtrl.so", "libkvrclnt.so", "libkvplatform.so"})
    fs::copy_file(std::string(KV_BINARY_DIR) + "/lib/" + lib, b.source / lib, fs::copy_options::overwrite_existing);
  std::ofstream(b.source / "avdb.dat") << "signatures " << tag;
  ::chmod((b.source / "avdb.dat").c_str(), 0640);
  std::ofstream(b.source / "licence.rtf") << "{\\rtf1 Terms\\par}";
  kvtest::SeedProgramFilesDir(b.programs.string());
  return b;
}

void ExpectInstalledFrom(const InstallBundle& b) {
  for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
           {b.source / "KvUi", b.target / "KvUi"},
           {b.source / "libKvrlnBrsrCtrl.so", b.target / "libKvrlnBrsrCtrl.so"},
           {b.source / "avdb.dat", b.target / "Av" / "avdb.dat"}}) {
    SCOPED_TRACE(to.string());
    EXPECT_EQ(kvtest::ReadFileText(to), kvtest::ReadFileText(from));
    struct stat a {}, c {};
    ASSERT_EQ(::stat(from.c_str(), &a), 0);
    ASSERT_EQ(::stat(to.c_str(), &c), 0);
    EXPECT_EQ(a.st_mode & 07777, c.st_mode & 07777);
  }
  EXPECT_TRUE(fs::is_directory(b.target / "logs"));
}

// The test browser host creates the add-in's helper object from the registry alone.
bool HelperLoads(const fs::path& out) {
  const std::string cmd = "timeout 60 " + std::string(KV_BINARY_DIR) +
                          "/bin/kvbrowser-host -e 'open; navigate http://a.example/; expect Helper 0 "
                          "{A24722C0-7B01-4F67-955C-89A27F0B26C0} 0x00000000' >" + out.string() + " 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(KvrSetupProgram, FreshInstallThenUpgradeInPlace) {
  kvtest::KvRootScope root;
  InstallBundle b = MakeInstallBundle(root.path(), "v1");
  kvtest::FakeUiEnvironment fake(root.path(), {{"KVTEST_FAKE_CHECK", b.target.string() + "Old"}});
  std::ofstream(b.answers) << "";
  fs::path err = root.path() / "stderr.txt";
  Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err), err);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectInstalledFrom(b);
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, "/RegServer /INSTALL /SILENT");
  EXPECT_EQ(starts[0].folder, b.target.string());
  EXPECT_EQ(starts[0].uid, std::to_string(::getuid()));
  EXPECT_TRUE(HelperLoads(root.path() / "host.txt")) << kvtest::ReadFileText(root.path() / "host.txt");

  // The upgrade: Yes at 115, the old KvUi removes itself, the new one runs while the
  // backup exists, and the backup is gone at the end; the user's file stays.
  kvtest::SeedInstallDirectory(b.target.string());
  std::ofstream(b.target / "user.dat") << "mine";
  b = MakeInstallBundle(root.path(), "v2");
  std::ofstream(b.answers) << "115 yes\n";
  r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err), err);
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectInstalledFrom(b);
  EXPECT_EQ(kvtest::ReadFileText(b.target / "user.dat"), "mine");
  EXPECT_FALSE(fs::exists(b.target.string() + "Old"));
  starts = fake.Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1].args, "/UNREGSERVER /UNINSTALL /UPGRADE");
  EXPECT_EQ(starts[1].tag, "v1");
  EXPECT_EQ(starts[2].args, "/RegServer /INSTALL /SILENT");
  EXPECT_EQ(starts[2].tag, "v2");
  EXPECT_EQ(starts[2].check, "yes");
  EXPECT_TRUE(HelperLoads(root.path() / "host.txt")) << kvtest::ReadFileText(root.path() / "host.txt");
}

// Whatever KvUi and proxy of the test's KV_ROOT are left, ended by their pids.
struct RealUiCleanup {
  std::string root;
  ~RealUiCleanup() {
    if (ProcessId ui = kvtest::RunningUiOfRoot(root, std::chrono::milliseconds(0)))
      (void)kvtest::StopUiOfRoot(ui, std::chrono::seconds(10));
    if (ProcessId pid = kvtest::ProxyOfRoot(root)) (void)TerminateProcess(pid, std::chrono::seconds(2));
  }
};

// The shipped bundle with the real KvUi: its install job runs the wizard unattended and
// ends, the user interface goes on, and an upgrade replaces it. Run by root without a
// desktop user (as CI runs it), the install leaves no user interface and no proxy: nothing
// that parses network input runs as root.
TEST(KvrSetupProgram, RealUiInstallThenUpgrade) {
  kvtest::KvRootScope root;
  RealUiCleanup cleanup{root.str()};
  const fs::path source = fs::path(KV_BINARY_DIR) / "setup-bundle";
  const fs::path programs = root.path() / "programs", target = programs / ProductId(), home = root.path() / "home";
  const fs::path answers = root.path() / "answers.txt", err = root.path() / "stderr.txt";
  fs::create_directories(programs);
  fs::create_directories(home);
  kvtest::SeedProgramFilesDir(programs.string());
  // The keys a Windows system always has, that the install writes below.
  for (const char* path : {"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"})
    ASSERT_TRUE(RegistryKey::Create(RegistryHive::LocalMachine, path).ok());
  const std::map<std::string, std::string> env = {
      {"KV_ROOT", root.str()},
      {"KV_PROMPT_ANSWERS", answers.string()},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"HOME", home.string()},
      {"KV_PROXY_PORT", std::to_string(kvtest::FreeTcpPort())},
      {"KV_PASSTHROUGH_PORT", std::to_string(kvtest::FreeTcpPort())},
      {"KV_CONFIG_URL", "http://127.0.0.1:1/cfg.html"},
      // LeakSanitizer's tracer crashes at the exit of the sanitizer build's KvUi after
      // the install job; the programs' leaks are checked by their own tests.
      {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
  auto expect_installed = [&] {
    CUiRegistry run(0);
    ASSERT_TRUE(run.Open("Software\\Microsoft\\Windows\\CurrentVersion\\Run", false));
    EXPECT_NE(run.GetString("KvClient.exe").find(target.string()), std::string::npos);
    EXPECT_TRUE(RegistryKey::Open(RegistryHive::LocalMachine,
                                  std::string(kBrowserHelperObjectsKey) + "\\{A24722C0-7B01-4F67-955C-89A27F0B26C0}")
                    .ok());
    CUiRegistry product(0);
    ASSERT_TRUE(product.Open(std::string("SOFTWARE\\") + ProductId(), false));
    EXPECT_EQ(fs::path(product.GetString("InstallDirectory")), target);
  };
  // The user interface that goes on after setup ended, run from the target.
  auto running_ui = [&] {
    const ProcessId ui = kvtest::RunningUiOfRoot(root.str(), std::chrono::seconds(20));
    std::error_code ec;
    if (ui) {
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(ui) + "/exe", ec), target / "KvUi");
    }
    return ui;
  };

  const bool as_root = ::geteuid() == 0;
  std::ofstream(answers) << "";
  Outcome r = Finish(Start({"-s", source.string()}, env, err), err);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_installed();
  // Beside the program, where it looks for them: its modules and the help.
  for (const char* module : {"libKvUiWeb.so", "libKvUiDownload.so", "libKvUiPassword.so"})
    EXPECT_EQ(kvtest::ReadFileText(target / module), kvtest::ReadFileText(source / module)) << module;
  EXPECT_EQ(kvtest::ReadFileText(target / "help" / "index.html"), kvtest::ReadFileText(source / "help" / "index.html"));
  if (as_root) {
    EXPECT_EQ(kvtest::RunningUiOfRoot(root.str(), std::chrono::seconds(3)), 0);
    EXPECT_EQ(kvtest::ProxyOfRoot(root.str()), 0);
  }
  const ProcessId first = as_root ? 0 : running_ui();
  ASSERT_TRUE(as_root || first != 0) << "setup ended without the user interface running on";

  // The upgrade stops that copy through its own window and leaves a new one running.
  std::ofstream(answers) << "115 yes\n";
  r = Finish(Start({"-s", source.string()}, env, err), err);
  ASSERT_EQ(r.status, 0) << r.err;
  if (first) { EXPECT_FALSE(IsProcessAlive(first)); }
  expect_installed();
  EXPECT_FALSE(fs::exists(target.string() + "Old"));
  if (as_root) {
    EXPECT_EQ(kvtest::RunningUiOfRoot(root.str(), std::chrono::seconds(3)), 0);
    return;
  }
  const ProcessId second = running_ui();
  ASSERT_NE(second, 0) << "no user interface after the upgrade";
  EXPECT_TRUE(kvtest::StopUiOfRoot(second, std::chrono::seconds(60)));
}

// A fresh install whose install job fails: setup says so with a non-zero exit and takes
// back what it made, so that nothing half-installed is left for the next setup to take
// for an installed copy.
TEST(KvrSetupProgram, FailedFreshInstallLeavesNothing) {
  kvtest::KvRootScope root;
  InstallBundle b = MakeInstallBundle(root.path(), "v1");
  kvtest::FakeUiEnvironment fake(root.path(), {{"KVTEST_FAKE_EXIT", "/INSTALL=1"}});
  std::ofstream(b.answers) << "setup-failed ok\n";
  fs::path err = root.path() / "stderr.txt";
  Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err), err);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the install job of " + (b.target / "KvUi").string() + " failed (exit 1)"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(b.target));
  EXPECT_TRUE(fs::is_empty(b.programs));
}

TEST(KvrSetupProgram, FailedUpgradeRollsBack) {
  kvtest::KvRootScope root;
  InstallBundle old = MakeInstallBundle(root.path() / "old", "v1");
  // The installed copy, and a folder in the way of one new file and of its side file.
  fs::create_directories(old.target.parent_path().parent_path());
  InstallBundle b = MakeInstallBundle(root.path(), "v2");
  fs::create_directories(b.target);
  ::chmod(b.target.c_str(), 0755);
  for (const char* name : {"KvUi", "libKvrlnBrsrCtrl.so", "libkvrclnt.so", "libkvplatform.so"})
    fs::copy_file(old.source / name, b.target / name);
  fs::create_directories(b.target / "Av");
  fs::copy_file(old.source / "avdb.dat", b.target / "Av" / "avdb.dat");
  std::ofstream(b.target / "user.dat") << "mine";
  for (const char* name : {"KvClient", "KvClient.tmp"}) {
    fs::create_directories(b.target / name);
    std::ofstream(b.target / name / "x") << "x";
  }
  std::ofstream(b.source / "kelvarion.ini", std::ios::app) << "KvClient.exe=\n";
  std::ofstream(b.source / "KvClient") << "proxy";
  kvtest::SeedInstallDirectory(b.target.string());
  kvtest::FakeUiEnvironment fake(root.path());
  std::ofstream(b.answers) << "115 yes\nsetup-failed ok\n";
  fs::path err = root.path() / "stderr.txt";
  Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err), err);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(kvtest::ReadFileText(b.target / "KvUi"), kvtest::ReadFileText(old.source / "KvUi"));
  EXPECT_EQ(kvtest::ReadFileText(b.target / "user.dat"), "mine");
  // The file of the subfolder that the copy replaced before it failed is the old one again.
  EXPECT_EQ(kvtest::ReadFileText(b.target / "Av" / "avdb.dat"), "signatures v1");
  EXPECT_NE(r.err.find("The previous state was restored."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(b.target.string() + "Old"));
  std::vector<std::string> seen;
  for (const auto& s : fake.Starts()) seen.push_back(s.args + "@" + s.tag);
  // The old copy removes itself, the new one undoes its install, the old one comes back.
  EXPECT_EQ(seen, (std::vector<std::string>{"/UNREGSERVER /UNINSTALL /UPGRADE@v1", "/UNREGSERVER /UNINSTALL /UPGRADE@v2",
                                            "/RegServer /INSTALL /SILENT@v1"}));
  EXPECT_TRUE(HelperLoads(root.path() / "host.txt")) << kvtest::ReadFileText(root.path() / "host.txt");
}

// Starts KvrSetup with a pseudo-terminal as its standard input holding `typed` (a
// terminal without a display, as over ssh), without an answers file; waits for it.
Outcome RunOnTerminal(const std::vector<std::string>& args, const std::string& root, const std::string& typed,
                      const fs::path& err_file) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::vector<std::string> all = {kSetup};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e, name = entry.substr(0, entry.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "KV_ROOT" &&
        name != "KV_PROMPT_ANSWERS")
      envs.push_back(entry);
  }
  envs.push_back("KV_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  Outcome r = rc == 0 ? Finish(pid, err_file) : Outcome{};
  ::close(master);
  return r;
}

// An upgrade from a terminal without a display (ssh): the replace question is asked
// there; the answer typed decides, and the end of input (Ctrl-D) is No. Without a
// terminal either, the question is answered No and setup says how to answer it.
TEST(KvrSetupProgram, AnUpgradeAsksOnTheTerminal) {
  struct Case {
    const char* name;
    bool terminal;
    std::string typed;
    int status;
    const char* said;  // on stderr
  };
  const Case cases[] = {
      {"yes typed", true, "yes\n", 0, "Do you want to replace it?\nAnswer yes or no [prompt 115]: "},
      {"a word it does not take, then y", true, "replace\ny\n", 0, "Answer yes or no [prompt 115]: "},
      {"no typed", true, "no\n", 2, "Answer yes or no [prompt 115]: "},
      {"Ctrl-D", true, "\x04", 2, "(no answer: no)"},
      {"neither terminal nor answers", false, "", 2,
       "name an answers file in KV_PROMPT_ANSWERS with the line \"115 yes\" (KvrSetup --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    InstallBundle b = MakeInstallBundle(root.path(), "v1");
    kvtest::FakeUiEnvironment fake(root.path());
    std::ofstream(b.answers) << "";
    fs::path err = root.path() / "stderr.txt";
    Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()}}, err), err);
    ASSERT_EQ(r.status, 0) << r.err;
    kvtest::SeedInstallDirectory(b.target.string());
    b = MakeInstallBundle(root.path(), "v2");
    if (c.terminal) {
      r = RunOnTerminal({"-s", b.source.string()}, root.str(), c.typed, err);
    } else {
      r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", ""}}, err), err);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    std::vector<std::string> tags;
    for (const auto& s : fake.Starts()) tags.push_back(s.args + "@" + s.tag);
    if (c.status == 0) {
      ExpectInstalledFrom(b);
      ASSERT_EQ(tags.size(), 3u);
      EXPECT_EQ(tags[2], "/RegServer /INSTALL /SILENT@v2");
    } else {
      EXPECT_EQ(tags, std::vector<std::string>{"/RegServer /INSTALL /SILENT@v1"});
    }
  }
}

TEST(KvrSetupProgram, CompetitorIsUninstalledBeforeTheFolderChoice) {
  kvtest::KvRootScope root;
  Bundle b = MakeBundle(root.path());
  kvtest::SeedProgramFilesDir(b.programs.string());
  kvtest::SeedInstallDirectory(b.installed.string());
  const fs::path competitor = root.path() / "propel";
  fs::create_directories(competitor);
  fs::copy_file(std::string(KV_BINARY_DIR) + "/bin/kvtest-fake-uninstaller", competitor / "trayctl");
  ::chmod((competitor / "trayctl").c_str(), 0755);
  const std::string key = "SOFTWARE\\Propel Software";
  {
    auto k = RegistryKey::Create(RegistryHive::LocalMachine, key + "\\Propel Accelerator");
    ASSERT_TRUE(k.ok());
    ASSERT_FALSE(k->SetString("InstallLocation", competitor.string()));
  }
  const fs::path record = root.path() / "uninstalled.txt";
  std::ofstream(competitor / "trayctl.conf") << "record=" << record.string() << "\nkey=" << key << "\n";

  // Cancel keeps the competitor and setup goes on to the folder choice (No at 115 ends it).
  Outcome r = RunSetup(root.path(), b, "142 cancel\n115 no\n", {"-s", b.source.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(fs::is_empty(b.programs));
  EXPECT_FALSE(fs::exists(record));

  // OK runs the uninstaller in the competitor's folder; it removes its entry, and setup
  // goes on to the folder choice (No at 115 ends it there).
  // Its environment is a clean one: PATH, HOME, LANG and the product's KV_ROOT.
  r = RunSetup(root.path(), b, "142 ok\n115 no\n", {"-s", b.source.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(kvtest::ReadFileText(record), "/UNINSTALL|" + competitor.string() + "|4\n");
  EXPECT_FALSE(RegistryKey::Open(RegistryHive::LocalMachine, key).ok());

  // An uninstaller that cannot start (the folder holds none): setup says so once, with
  // the reason, offers that competitor no more and goes on; an unattended run that
  // answers OK every time does not loop.
  fs::remove(competitor / "trayctl");
  ASSERT_FALSE(RegistryKey::Create(RegistryHive::LocalMachine, key + "\\Propel Accelerator")
                   ->SetString("InstallLocation", competitor.string()));
  r = RunSetup(root.path(), b, "142 ok\n115 no\n", {"-s", b.source.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  const std::string said = "setup: the uninstaller of Propel Accelerator cannot be started: " +
                           (competitor / "trayctl.exe").string() +
                           " is no program file; Propel Accelerator stays installed and is not offered again";
  size_t n = 0;
  for (size_t at = 0; (at = r.err.find("cannot be started", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err.substr(0, 2000);
}

// Another local user plants a "Propel Accelerator": a running PropelAC, and beside it a
// "trayctl" that links to a program of root's (make) with a Makefile rule for
// "/UNINSTALL". It runs from a folder of their own, or in a user and mount namespace of
// their own (unshare -rm) with that folder bind-mounted over /usr/local/bin, so that in
// root's view /proc/PID/exe names a folder only root writes. Setup as root never offers
// it, never runs anything of that folder, and goes on.
TEST(KvrSetupProgram, AnotherUsersPlantedCompetitorIsNeverOfferedOrRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other user's side";
  if (::access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/make to link to";
  kvtest::KvRootScope root;
  ::chmod(root.path().c_str(), 0755);
  Bundle b = MakeBundle(root.path());
  kvtest::SeedProgramFilesDir(b.programs.string());
  kvtest::SeedInstallDirectory(b.installed.string());
  const fs::path planted = root.path() / "attacker";
  const fs::path marker = root.path() / "ran-as-root";
  fs::create_directories(planted);
  fs::copy_file("/bin/sleep", planted / "PropelAC");
  fs::create_symlink("/usr/bin/make", planted / "trayctl");
  std::ofstream(planted / "Makefile") << "/UNINSTALL:\n\t@id > " << marker.string() << "\n";
  for (const auto& e : fs::recursive_directory_iterator(planted)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ::chmod(planted.c_str(), 0755);
  ::chmod((planted / "PropelAC").c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // after setpriv's own
    fs::path shown;                 // what /proc/PID/exe reads in root's view
  };
  const Case cases[] = {
      {"a folder of their own", {(planted / "PropelAC").string(), "60"}, planted / "PropelAC"},
      {"their own mount namespace",
       {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
        "mount --bind '" + planted.string() + "' /usr/local/bin && exec /usr/local/bin/PropelAC 60"},
       "/usr/local/bin/PropelAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessStart as_other;
    as_other.program = "/usr/bin/setpriv";
    as_other.args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    as_other.args.insert(as_other.args.end(), c.argv.begin(), c.argv.end());
    auto attacker = Process::Start(as_other);
    ASSERT_TRUE(attacker.ok());
    const bool shown = kvtest::WaitUntil([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(attacker->pid()) + "/exe", ec) == c.shown;
    }, std::chrono::seconds(10));
    if (!shown) {
      (void)attacker->Terminate(0, std::chrono::milliseconds(0));
      ADD_FAILURE() << "the planted program did not start (user namespaces and /usr/local/bin are needed)";
      continue;
    }
    // Only the question about the installed copy comes (No ends setup there).
    Outcome r = RunSetup(root.path(), b, "115 no\n", {"-s", b.source.string()});
    (void)attacker->Terminate(0, std::chrono::milliseconds(0));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.find("142"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Propel"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(KvrSetupProgram, RootInstallsForTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  kvtest::KvRootScope root;
  InstallBundle b = MakeInstallBundle(root.path(), "v1");
  fs::path records = root.path() / "records";
  fs::create_directories(records);
  ::chmod(records.c_str(), 01777);
  kvtest::FakeUiEnvironment fake(records);
  std::ofstream(b.answers) << "";
  ::chmod(b.answers.c_str(), 0644);
  fs::path err = root.path() / "stderr.txt";
  Outcome r = Finish(Start({"-s", b.source.string()}, {{"KV_ROOT", root.str()}, {"KV_PROMPT_ANSWERS", b.answers.string()},
                                                       {"SUDO_UID", "65534"}}, err), err);
  ASSERT_EQ(r.status, 0) << r.err;
  // The job runs as root: it takes the machine's part and hands the user's part over.
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, "0");
  EXPECT_EQ(starts[0].folder, b.target.string());
  // The installed files are root's.
  struct stat st {};
  ASSERT_EQ(::stat((b.target / "KvUi").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace kv

// The firewall layer, its spyware-database reader and the kill list; the
// parental-control, mail and black-list rules of the redirector's table. The layer
// below is a recorder, or plain libc where a descriptor matters.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Kvlsp/provider/CAVORule.h"
#include "Kvlsp/provider/CFirewall.h"
#include "Kvlsp/provider/CPControlRule.h"
#include "Kvlsp/provider/CRedirector.h"
#include "Kvlsp/provider/CRegPortsBlackListRule.h"
#include "Kvlsp/provider/CRegPortsList.h"
#include "Kvlsp/provider/CSpywareDb.h"
#include "Kvlsp/provider/RuleServices.h"
#include "Kvlsp/support/ProductPaths.h"
#include "common/PControlStore.h"
#include "common/SwapNibbles.h"
#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "platform/WinsockErrors.h"
#include "tests/lsp/RuleTestUtil.h"
#include "tests/support/TestSupport.h"

using namespace kvlsp;
using kvtest::lsp::Addr;
using namespace std::chrono_literals;

namespace {

// Gives the bytes the database file holds for a given text by running kv::SwapNibbles over every
// byte of a copy. The tests write Stored(text) and expect the reader to hand back the original
// text.
std::string Stored(std::string text) {
  kv::SwapNibbles(text.data(), text.size());
  return text;
}

// Opened in binary mode with truncation, so no newline translation happens and nothing of an
// older, longer file is left behind. The stream is a temporary that closes at the end of the
// statement, so the bytes are on disk before the caller renames or reads the file.
void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets both the access and the modification time to `seconds` with zero nanoseconds. The ASSERT
// only returns from this helper, so the calling test goes on after a failure here.
void SetMtime(const std::filesystem::path& p, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The layer below: records which slots were reached and answers 0.
class Recorder : public CWSP {
 public:
  // Slot names in the order they were reached. Tests clear it before a call, then compare it with
  // {slot} or with an empty list to tell whether the layer above passed that call down.
  std::vector<std::string> calls;
  int Connect(SOCKET, const sockaddr*, int, WSABUF*, WSABUF*, QOS*, QOS*, int*) override { return Note("Connect"); }
  int Send(SOCKET, WSABUF*, DWORD, DWORD*, DWORD, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*,
           int*) override {
    return Note("Send");
  }
  int Recv(SOCKET, WSABUF*, DWORD, DWORD*, DWORD*, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*,
           int*) override {
    return Note("Recv");
  }
  int SendTo(SOCKET, WSABUF*, DWORD, DWORD*, DWORD, const sockaddr*, int, WSAOVERLAPPED*,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int*) override {
    return Note("SendTo");
  }
  int RecvFrom(SOCKET, WSABUF*, DWORD, DWORD*, DWORD*, sockaddr*, int*, WSAOVERLAPPED*,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE, WSATHREADID*, int*) override {
    return Note("RecvFrom");
  }
  int Listen(SOCKET, int, int*) override { return Note("Listen"); }
  SOCKET Accept(SOCKET, sockaddr*, int*, LPCONDITIONPROC, DWORD_PTR, int*) override { return Note("Accept"); }
  BOOL AcceptEx(SOCKET, SOCKET, void*, DWORD, DWORD, DWORD, DWORD*, WSAOVERLAPPED*) override {
    return Note("AcceptEx");
  }
  int CloseSocket(SOCKET, int*) override { return Note("CloseSocket"); }
  int Ioctl(SOCKET, DWORD, void*, DWORD, void*, DWORD, DWORD*, WSAOVERLAPPED*, LPWSAOVERLAPPED_COMPLETION_ROUTINE,
            WSATHREADID*, int*) override {
    return Note("Ioctl");
  }

 private:
  // Every slot answers 0. For Accept that is socket 0, and for AcceptEx it is FALSE.
  int Note(const char* slot) {
    calls.emplace_back(slot);
    return 0;
  }
};

// Calls one of the ten stacked slots; SOCKET_ERROR answers carry the code in `err`.
int CallSlot(IWSP& layer, const std::string& slot, SOCKET s, int* err) {
  sockaddr_in to = Addr("10.1.2.3", 80);
  char byte = 'x';
  // A one-byte buffer is enough, because the layers below are recorders that never look at the
  // data.
  WSABUF buf{1, &byte};
  DWORD n = 0, flags = 0;
  int len = sizeof to;
  const auto* name = reinterpret_cast<const sockaddr*>(&to);
  if (slot == "Connect") return layer.Connect(s, name, sizeof to, nullptr, nullptr, nullptr, nullptr, err);
  if (slot == "Send") return layer.Send(s, &buf, 1, &n, 0, nullptr, nullptr, nullptr, err);
  if (slot == "Recv") return layer.Recv(s, &buf, 1, &n, &flags, nullptr, nullptr, nullptr, err);
  if (slot == "SendTo") return layer.SendTo(s, &buf, 1, &n, 0, name, sizeof to, nullptr, nullptr, nullptr, err);
  if (slot == "RecvFrom") {
    return layer.RecvFrom(s, &buf, 1, &n, &flags, reinterpret_cast<sockaddr*>(&to), &len, nullptr, nullptr, nullptr,
                          err);
  }
  if (slot == "Listen") return layer.Listen(s, 5, err);
  // Cast to int so that all ten slots share one return type for the caller's comparisons.
  if (slot == "Accept") return static_cast<int>(layer.Accept(s, nullptr, nullptr, nullptr, 0, err));
  // AcceptEx has no error out-parameter, so `err` keeps whatever value the caller gave it.
  if (slot == "AcceptEx") return layer.AcceptEx(s, s, nullptr, 0, 0, 0, &n, nullptr);
  if (slot == "CloseSocket") return layer.CloseSocket(s, err);
  // Any name not matched above falls through to Ioctl, so a misspelt slot name still calls Ioctl.
  return layer.Ioctl(s, 0, nullptr, 0, nullptr, 0, &n, nullptr, nullptr, nullptr, err);
}

// Same names as CallSlot tests for. The firewall tests loop over all ten to check which slots a
// listed program is refused in.
const std::array<const char*, 10> kSlots = {"Connect", "Send",   "Recv",     "SendTo",      "RecvFrom",
                                            "Listen",  "Accept", "AcceptEx", "CloseSocket", "Ioctl"};

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// --- the spyware database ---

TEST(SpywareDb, ParsingTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    V programs, exclusions, ignored;
  };
  // The records have the form name|value||\r\n. In the first case, "-version-" adds nothing,
  // "Good.exe;;Fine" becomes good.exe and fine (lower-cased, with the empty item between ";;"
  // dropped), and "Spy One|SPY.exe;adw" adds spy.exe and adw. A final record without its
  // terminator still counts ("c|four"). Records with three fields or one field are skipped, and so
  // is an unknown dashed section. Section names compare with case, so "-IGNORE-" is unknown.
  const Case cases[] = {
      {"sections and programs",
       "-version-|12||\r\n-exclusions-|Good.exe;;Fine||\r\n-ignore-|Skip;||\r\nSpy One|SPY.exe;adw||\r\n",
       {"spy.exe", "adw"}, {"good.exe", "fine"}, {"skip"}},
      {"a value without ';' before the next record", "a|one||\r\nb|two;three||\r\nc|four",
       {"one", "two", "three", "four"}, {}, {}},
      {"three fields, one field, unknown section", "a|b|c||\r\nlonely||\r\n-x-|hidden||\r\nok|yes||\r\n",
       {"yes"}, {}, {}},
      {"empty fields dropped", "||a||b||\r\n|c|d|||\r\n", {"b", "d"}, {}, {}},
      {"names compare with case", "-IGNORE-|x||\r\n-Exclusions-|y||\r\n", {}, {}, {}},
      {"an empty value lists nothing", "a|;;;||\r\n", {}, {}, {}},
      {"the text ends at a zero byte", std::string("a|one||\r\nb|tw\0o||\r\nc|three", 27), {"one", "tw"}, {}, {}},
      {"separator without CR LF is no record end", "a|one||b|two||\r\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lists = CSpywareDb::ParseText(c.text);
    EXPECT_EQ(lists.programs, c.programs);
    EXPECT_EQ(lists.exclusions, c.exclusions);
    EXPECT_EQ(lists.ignored, c.ignored);
    // Every cut of the text parses without harm.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) (void)CSpywareDb::ParseText(c.text.substr(0, cut));
  }
}

TEST(SpywareDb, MatchingTable) {
  // Whole names (".exe" or not, any case), patterns of the shell's form, items with a
  // folder part naming nothing; a one-letter item lists only that name.
  const auto lists = CSpywareDb::ParseText(
      "s|foo;Bar.exe;dir\\evil;u;spy*;ad?w||\r\n-exclusions-|spyglass;foo.exe.keep||\r\n-ignore-|*.tmp||\r\n");
  struct Case {
    const char* name;
    bool listed;
  };
  // FOO.EXE matches foo, because case and ".exe" are both ignored. foobar.exe and myfoo.exe do not
  // match, because only whole names count. spy* takes spyware and SPY.exe, but spyglass is an
  // exclusion and spy.tmp is ignored through *.tmp. ad?w takes adaw.exe, where "?" is one
  // character, but not adw. The item "u" does not list curl. The item dir\evil lists neither evil
  // nor dir\evil. An empty name is never listed.
  const Case cases[] = {
      {"foo", true},          {"FOO.EXE", true},       {"foo.exe", true},        {"foobar.exe", false},
      {"myfoo.exe", false},   {"bar.exe", true},       {"bar", true},            {"barn", false},
      {"foo.exe.keep", false}, {"evil", false},        {"dir\\evil", false},   {"u", true},
      {"curl", false},        {"wget", false},         {"spyware", true},        {"SPY.exe", true},
      {"spyglass", false},    {"adaw.exe", true},      {"adw", false},           {"spy.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CSpywareDb::Listed(lists, c.name), c.listed);
  }
  // "*" alone lists every program the sections leave alone.
  const auto all = CSpywareDb::ParseText("s|*||\r\n-exclusions-|keep||\r\n");
  EXPECT_TRUE(CSpywareDb::Listed(all, "anything"));
  // The exclusion "keep" still removes "keep.exe", because the ".exe" suffix is ignored on both
  // sides.
  EXPECT_FALSE(CSpywareDb::Listed(all, "keep.exe"));
}

TEST(SpywareDb, LooksAtMostOnceASecondAndReadsAChangedFile) {
  kvtest::TempDir dir;
  // The database reads time through the clock that `use` installs for the scope, which starts at
  // 5000 ms. Only Advance moves it, so every look below is forced exactly.
  kv::ManualClock clock(5000);
  kv::ScopedClock use(clock);
  const auto file = dir.path() / "db.def";
  CSpywareDb db(file);
  // Absent at the first test: looked for again a second later, not before.
  EXPECT_FALSE(db.Matches("spy.exe"));
  WriteFile(file, Stored("s|spy||\r\n"));
  SetMtime(file, 1000000);
  // The file now exists but less than kLookEveryMs has passed since the last look, so nothing is
  // read yet.
  EXPECT_FALSE(db.Matches("spy.exe"));
  clock.Advance(CSpywareDb::kLookEveryMs);
  // Exactly one period later the database looks again, reads the file, and counts one read.
  EXPECT_TRUE(db.Matches("spy.exe"));
  EXPECT_EQ(db.Reads(), 1u);

  struct Step {
    const char* what;
    std::string text;     // written when not empty
    time_t mtime;         // set when not 0
    bool remove;
    const char* listed;   // a program listed after the next look
    uint32_t reads;       // files read so far
  };
  // Traced: a new file is read (2 reads). A rewrite whose modification time is older than the one
  // last read is still read (3). An untouched file is not read again. A removed file leaves the
  // loaded lists in place. A file one byte over kMaxFileBytes counts as a read (4), but "third"
  // stays listed, so its content is refused.
  const Step steps[] = {
      {"a new file", "s|other||\r\n", 1000100, false, "other", 2},
      {"rewritten with an older modification time", "s|third||\r\n", 1000050, false, "third", 3},
      {"untouched: not read again", "", 0, false, "third", 3},
      {"gone: what was loaded stays", "", 0, true, "third", 3},
      {"back, over the cap: refused, the lists stay", std::string(CSpywareDb::kMaxFileBytes + 1, 'a'), 2000000, false,
       "third", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.remove) std::filesystem::remove(file);
    if (!step.text.empty()) {
      // Replaced as the proxy replaces it: a new file renamed over the old one.
      const auto temp = dir.path() / "db.def.new";
      // The over-cap text is written as it stands, since only its size matters. Short texts are
      // written in the stored form.
      WriteFile(temp, step.text.size() > 100 ? step.text : Stored(step.text));
      if (step.mtime != 0) SetMtime(temp, step.mtime);
      std::filesystem::rename(temp, file);
    }
    // Within the second the old lists answer without a look.
    const uint32_t before = db.Reads();
    // The last look happened at the previous step's Advance(1), so after one period minus 1 ms no
    // look is due, and the extra millisecond makes it exactly due.
    clock.Advance(CSpywareDb::kLookEveryMs - 1);
    (void)db.Matches("x");
    EXPECT_EQ(db.Reads(), before);
    clock.Advance(1);
    EXPECT_TRUE(db.Matches(step.listed));
    EXPECT_EQ(db.Reads(), step.reads);
  }
}

TEST(SpywareDb, ReadsTheStoredBytesExactly) {
  kvtest::TempDir dir;
  const auto file = dir.path() / "db.def";
  // Bytes that a text-mode read would change or stop at (CR LF, ^Z) and bytes that
  // swap into a zero (0x00 stays, 0x10 into 0x01).
  const std::string text = std::string("a|one\x1A;two||\r\n") + "b|th\r\nree||\r\n";
  WriteFile(file, Stored(text));
  CSpywareDb db(file);
  // Reload reads the file at once, without waiting for the look period, and answers true when the
  // file was taken.
  ASSERT_TRUE(db.Reload());
  const auto lists = db.Current();
  // The ^Z stays inside "one\x1A". The CR LF inside "th\r\nree" does not end the record, because
  // only "||\r\n" ends one.
  EXPECT_EQ(lists->programs, (std::vector<std::string>{"one\x1A", "two", "th\r\nree"}));
}

TEST(SpywareDb, MatchesWhileReloading) {
  kvtest::TempDir dir;
  const auto file = dir.path() / "db.def";
  WriteFile(file, Stored("s|spy||\r\n"));
  // The starting time 1000 is below the writer's first time of 1001, so every replacement carries
  // a modification time different from all earlier ones.
  SetMtime(file, 1000);
  CSpywareDb db(file);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Replaced as the proxy replaces it: a new file renamed over the old one.
    const auto temp = dir.path() / "db.def.new";
    for (time_t t = 1001; !stop; ++t) {
      // Both versions list "spy", so any miss a reader counts means it saw lists that came from no
      // whole file.
      WriteFile(temp, Stored(t % 2 ? "s|spy;x||\r\n" : "s|spy||\r\n"));
      SetMtime(temp, t);
      std::filesystem::rename(temp, file);
      // Reload runs right after each rename, so reloads overlap the readers' Matches calls on the
      // real clock.
      db.Reload();
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        // 3 readers make 2000 checks each, with `wrong` shared between them.
        if (!db.Matches("spy.exe")) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  // Stop is set only after all readers have finished, so the writer keeps replacing the file for
  // their whole run.
  stop = true;
  writer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- the firewall ---

namespace {

// The running test program's name as ProgramFileName gives it. Writing it into the database makes
// this process a listed program for the firewall.
const std::string kSelf = ProgramFileName();

// Builds the firewall with its own CSpywareDb on dbFile and puts the recorder below it, so calls
// that are passed down show up in below.calls. `below` must outlive the returned firewall.
std::unique_ptr<CFirewall> MakeFirewall(const std::filesystem::path& dbFile, Recorder& below) {
  auto fw = std::make_unique<CFirewall>(nullptr, 0, std::make_unique<CSpywareDb>(dbFile));
  fw->SetNext(&below);
  return fw;
}

// Removes FwKill under the Spyware key and then writes it with the given type and raw bytes. With
// nullopt it leaves the value absent. The delete's result is ignored because the value may not
// exist. SetValue answers false on success, as the ASSERT_FALSE shows.
void SetFwKill(const std::optional<std::pair<uint32_t, std::string>>& value) {
  auto key = kv::RegistryKey::Create(GetRegRoot(), GetProductKeyPath() + "\\Spyware");
  ASSERT_TRUE(key.ok());
  (void)key->DeleteValue("FwKill");
  if (value) {
    ASSERT_FALSE(key->SetValue("FwKill", value->first, value->second));
  }
}

// The four bytes of `v` in host byte order, used as REG_DWORD data.
std::string Dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

TEST(Firewall, RefusesListedProgramsInFourSlots) {
  kvtest::KvRootScope root;
  ASSERT_FALSE(kSelf.empty());
  const auto file = root.path() / "db.def";
  struct Case {
    const char* name;
    std::string db;
    bool refused;
  };
  // The test program's own name lists it; a part of it does not, a pattern does.
  const std::string part = kSelf.substr(2, 8);
  // The pattern case uses the first four characters plus "*". In the excluded case the item
  // carries ".exe" but the exclusion does not, and the exclusion still wins. An ignore entry also
  // clears a listed name.
  const Case cases[] = {
      {"listed", "s|" + kSelf + "||\r\n", true},
      {"listed by a pattern", "s|" + kSelf.substr(0, 4) + "*||\r\n", true},
      {"a part of its name", "s|" + part + "||\r\n", false},
      {"listed, also ignored", "s|" + kSelf + "||\r\n-ignore-|" + kSelf + "||\r\n", false},
      {"listed, also excluded", "s|" + kSelf + ".exe||\r\n-exclusions-|" + kSelf + "||\r\n", false},
      {"not listed", "s|someone_else||\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, Stored(c.db));
    // A fresh recorder and firewall for each case, so each case reads only its own database text.
    Recorder below;
    auto fw = MakeFirewall(file, below);
    for (const std::string slot : kSlots) {
      SCOPED_TRACE(slot);
      below.calls.clear();
      int err = 0;
      const int rc = CallSlot(*fw, slot, 3, &err);
      // Only Connect, Send, SendTo and Listen refuse a listed program, with SOCKET_ERROR and
      // WSAECONNRESET and nothing reaching below. The other six slots pass down even for a listed
      // program.
      const bool refusable = slot == "Connect" || slot == "Send" || slot == "SendTo" || slot == "Listen";
      if (c.refused && refusable) {
        EXPECT_EQ(rc, SOCKET_ERROR);
        EXPECT_EQ(err, kv::WSAECONNRESET);
        EXPECT_TRUE(below.calls.empty());
      } else {
        EXPECT_EQ(below.calls, std::vector<std::string>{slot});
      }
    }
  }
}

TEST(Firewall, KillOptionTable) {
  kvtest::KvRootScope root;
  const auto file = root.path() / "db.def";
  WriteFile(file, Stored("s|" + kSelf + "||\r\n"));
  struct Case {
    const char* name;
    std::optional<std::pair<uint32_t, std::string>> fwKill;
    bool killed;
  };
  // Only REG_DWORD 1 kills. A REG_SZ "1" with its terminating zero does not, so the value's type
  // is checked and not just its text.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"REG_SZ", std::make_pair(kv::REG_SZ, std::string("1\0", 2)), false},
      {"0", std::make_pair(kv::REG_DWORD, Dword(0)), false},
      {"1", std::make_pair(kv::REG_DWORD, Dword(1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFwKill(c.fwKill);
    (void)kv::RegistryKey::DeleteTree(GetRegRoot(), GetProductKeyPath() + "\\Spyware\\KillList");
    // Whole seconds from the calendar clock, taken before the fork, so the recorded kill time must
    // fall between `before` and `after`.
    const int64_t before = kv::CalendarNowMs() / 1000;
    // The connect runs in a child process, which the kill ends.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Recorder below;
      auto fw = MakeFirewall(file, below);
      int err = 0;
      const int rc = CallSlot(*fw, "Connect", 3, &err);
      ::_exit(rc == SOCKET_ERROR && err == kv::WSAECONNRESET && below.calls.empty() ? 0 : 2);
    }
    const int status = kvtest::WaitChild(child, 20s);
    const int64_t after = kv::CalendarNowMs() / 1000;
    auto list = kv::RegistryKey::Open(GetRegRoot(), GetProductKeyPath() + "\\Spyware\\KillList");
    if (c.killed) {
      // 1 is neither of the child's own exit codes, so the child ended before reaching _exit.
      EXPECT_EQ(status, 1);
      ASSERT_TRUE(list.ok());
      // The entry is named by the program's full path and holds the kill time in seconds.
      auto when = list->GetDword(kv::ProgramPath().string());
      ASSERT_TRUE(when.ok());
      EXPECT_GE(static_cast<int64_t>(*when), before);
      EXPECT_LE(static_cast<int64_t>(*when), after);
    } else {
      EXPECT_EQ(status, 0);
      // Not killed means KillList is absent, has unreadable names, or holds no values.
      EXPECT_FALSE(list.ok() && list->ValueNames().ok() && !list->ValueNames()->empty());
    }
  }
}

TEST(Firewall, NeverKilledPrograms) {
  const struct {
    const char* path;
    bool never;
  } cases[] = {
      {"/usr/bin/bash", true},        {"/bin/sh", true},          {"/usr/sbin/sshd", true},
      {"/usr/lib/systemd/systemd", true}, {"/sbin/init", true},   {"/usr/bin/sudo", true},
      {"/opt/x/bin/KvClient", true},  {"/opt/x/bin/KvUi", true},  {"/usr/bin/dpkg", true},
      {"/usr/lib/apt/methods/http", true}, {"/usr/bin/Xorg", true}, {"/usr/bin/dbus-daemon", true},
      {"/tmp/spy/bashful", false},    {"/usr/bin/python3", false}, {"/tmp/evil.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CFwlRule::IsNeverKilled(c.path), c.never);
  }
}

TEST(Firewall, RecordsOnlyWithTheLogSwitch) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    kvtest::KvRootScope root;
    const auto logs = root.path() / "data" / "logs";
    std::filesystem::create_directories(logs);
    const auto file = root.path() / "db.def";
    WriteFile(file, Stored("s|" + kSelf + "||\r\n"));
    ::setenv("KV_LOG", on ? "1" : "0", 1);
    Recorder below;
    auto fw = MakeFirewall(file, below);
    ::unsetenv("KV_LOG");
    int err = 0;
    CallSlot(*fw, "Connect", 3, &err);
    CallSlot(*fw, "Send", 3, &err);
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      // Only Firewall.log is read. With no such file, `text` stays empty.
      if (e.path().filename() == "Firewall.log") text = ReadAll(e.path());
    }
    if (!on) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_NE(text.find("Connect\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Destination:\t10.1.2.3:80\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Send\r\n"), std::string::npos) << text;
    // Both refused calls leave a "Rejected" comment, one each, and none says "Put to sleep".
    EXPECT_EQ(text.find("Comment:\tPut to sleep"), std::string::npos) << text;
    size_t rejected = 0;
    for (size_t at = text.find("Comment:\tRejected\r\n"); at != std::string::npos;
         at = text.find("Comment:\tRejected\r\n", at + 1)) {
      ++rejected;
    }
    EXPECT_EQ(rejected, 2u) << text;
  }
}

TEST(Firewall, LogKeepsItsCapAcrossManySends) {
  // Records of many sends with the log switch on, the cap made small: Firewall.log and
  // its older generations each stay within the cap, the oldest go, and the newest record
  // is in Firewall.log itself.
  kvtest::KvRootScope root;
  const auto logs = root.path() / "data" / "logs";
  std::filesystem::create_directories(logs);
  const auto file = root.path() / "db.def";
  WriteFile(file, Stored("s|" + kSelf + "||\r\n"));
  ::setenv("KV_LOG", "1", 1);
  Recorder below;
  auto fw = MakeFirewall(file, below);
  ::unsetenv("KV_LOG");
  // 8 KiB, that is 8192 bytes, set on the listed program's own rule logger.
  constexpr uint64_t kCap = 8 << 10;
  ASSERT_NE(fw->RuleFor(kSelf), nullptr);
  fw->RuleFor(kSelf)->Logger().maxBytes = kCap;
  int err = 0;
  uint64_t written = 0;
  // Each of the 1000 refused sends writes a record, which forces the log to roll over many times.
  for (int i = 0; i < 1000; ++i) CallSlot(*fw, "Send", 3, &err);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    const auto name = e.path().filename().string();
    // Only names that start with "Firewall" count.
    if (name.rfind("Firewall", 0) != 0) continue;
    names.insert(name);
    written += e.file_size();
    EXPECT_LE(e.file_size(), kCap) << name;
  }
  // Exactly four files: the current log plus three older generations. Anything older has been
  // removed.
  EXPECT_EQ(names, (std::set<std::string>{"Firewall.log", "Firewall1.log", "Firewall2.log", "Firewall3.log"}));
  // Over 16384 bytes kept in total shows the older generations hold records, not just
  // Firewall.log.
  EXPECT_GT(written, 2 * kCap);
  const std::string newest = ReadAll(logs / "Firewall.log");
  // A Send record in Firewall.log itself shows the newest writes land in the current file.
  EXPECT_NE(newest.rfind("Send\r\n"), std::string::npos);
}

TEST(Firewall, HoldsTheSocketsItActsOn) {
  // A listed program's sockets, and every socket while the rules trace, stay with the
  // provider; any other may leave it.
  struct Case {
    const char* name;
    bool listed;
    bool tracing;
    bool holds;
  };
  const Case cases[] = {
      {"neither", false, false, false},
      {"listed", true, false, true},
      {"tracing", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    std::filesystem::create_directories(root.path() / "data" / "logs");
    const auto file = root.path() / "db.def";
    WriteFile(file, Stored(std::string("s|") + (c.listed ? kSelf : std::string("someone_else")) + "||\r\n"));
    ::setenv("KV_LOG", c.tracing ? "1" : "0", 1);
    Recorder below;
    auto fw = MakeFirewall(file, below);
    ::unsetenv("KV_LOG");
    // The answer for socket 3 depends only on whether the program is listed and whether KV_LOG was
    // on when the firewall was built.
    EXPECT_EQ(fw->HoldsSocket(3), c.holds);
  }
}

// --- the parental-control rule ---

namespace {

// Saves the parental-control store with the given enabled flag through the test helper.
void WriteStore(int enabled) { ASSERT_TRUE(kvtest::lsp::SavePcStore(enabled, "127.1.0.1")); }

void SetState(const char* state) {
  auto key = kv::RegistryKey::Create(kv::RegistryHive::CurrentUser, GetProductKeyPath());
  ASSERT_TRUE(key.ok());
  // SetString answers false on success.
  ASSERT_FALSE(key->SetString("State", state));
}

void Tamper() {
  auto key = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, GetProductKeyPath() + "\\PCS2");
  ASSERT_TRUE(key.ok());
  // The password digest's value (stored name "f4Hz"), rewritten raw.
  ASSERT_TRUE(key->GetValue("f4Hz").ok());
  // The 33-byte string keeps its terminating zero. It is written in the stored form, so it reads
  // back as a well-formed value that no longer matches the rest of the store.
  ASSERT_FALSE(key->SetValue("f4Hz", kv::REG_SZ, Stored(std::string("0123456789ABCDEF0123456789ABCDEF\0", 33))));
}

}  // namespace

TEST(PControlRule, DecisionsOnTheTenSecondView) {
  kvtest::KvRootScope root;
  kv::ManualClock clock(1000000);
  kv::ScopedClock scoped(clock);
  WriteStore(1);
  SetState("Enabled");
  CPControlRule rule;
  // A /24 local network mask.
  rule.SetLocalNetMask(0xFFFFFF00);
  const std::string self = kSelf;
  struct Case {
    const char* name;
    std::string program;
    const char* ip;
    uint16_t port;
    bool intact, matches;
  };
  const Case cases[] = {
      {"port 80 redirected", self, "10.1.2.3", 80, true, true},
      {"port 443 not", self, "10.1.2.3", 443, true, false},
      {"127.0.0.1 never", self, "127.0.0.1", 80, true, false},
      {"the proxy exempt", "KvClient", "10.1.2.3", 80, true, false},
      {"the proxy exempt (.exe)", "KvClient.exe", "10.1.2.3", 80, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.Matches(c.program, Addr(c.ip, c.port)), c.matches);
  }
  EXPECT_TRUE(rule.ShouldRedirect(self, Addr("10.1.2.3", 80)));

  // Off, and the product disabled: nothing; seen only once the view is 10 s old.
  WriteStore(0);
  // The view is cached for kViewMs. One millisecond short of that the old, enabled view still
  // answers, and the last millisecond brings the switched-off store into view.
  clock.Advance(CPControlRule::kViewMs - 1);
  EXPECT_TRUE(rule.Matches(self, Addr("10.1.2.3", 80)));
  clock.Advance(1);
  EXPECT_FALSE(rule.Matches(self, Addr("10.1.2.3", 80)));
  WriteStore(1);
  SetState("Disabled");
  // With the store enabled again but State set to "Disabled", a fresh view redirects nothing.
  clock.Advance(CPControlRule::kViewMs);
  EXPECT_FALSE(rule.Matches(self, Addr("10.1.2.3", 80)));
  EXPECT_FALSE(rule.ShouldRedirect(self, Addr("10.1.2.3", 80)));

  // Tampered: every port, the proxy and local destinations still exempt.
  SetState("Enabled");
  Tamper();
  clock.Advance(CPControlRule::kViewMs);
  EXPECT_FALSE(rule.CurrentView().storeIntact);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool local = std::string(c.ip) == "127.0.0.1" || c.program.rfind("KvClient", 0) == 0;
    EXPECT_EQ(rule.Matches(c.program, Addr(c.ip, c.port)), !local);
  }
}

TEST(PControlRule, CutRefusesAndKeepsTheDescriptor) {
  kvtest::KvRootScope root;
  kv::ManualClock clock(1000000);
  kv::ScopedClock scoped(clock);
  struct Case {
    const char* name;
    bool store;
    bool tamper;
    bool cut;
  };
  // Port 443 is not redirected under an intact store, so the connect passes down. A tampered store
  // or no store cuts it.
  const Case cases[] = {
      {"intact", true, false, false},
      {"tampered", true, true, true},
      {"no store", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)kv::RegistryKey::DeleteTree(kv::RegistryHive::LocalMachine, GetProductKeyPath() + "\\PCS2");
    if (c.store) WriteStore(1);
    if (c.tamper) Tamper();
    SetState("Enabled");
    CPControlRule rule;
    Recorder below;
    rule.SetNext(&below);
    // SOCK_CLOEXEC keeps the descriptor out of any program this process might exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int err = 0;
    const sockaddr_in to = Addr("10.1.2.3", 443);
    const int rc = rule.Connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr,
                                nullptr, &err);
    if (c.cut) {
      EXPECT_EQ(rc, SOCKET_ERROR);
      EXPECT_EQ(err, kv::WSAEACCES);
      EXPECT_TRUE(below.calls.empty());
    } else {
      EXPECT_EQ(below.calls, std::vector<std::string>{"Connect"});
    }
    // The descriptor is still the program's socket.
    int type = 0;
    socklen_t len = sizeof type;
    // getsockopt would fail on a closed descriptor, and a reused one could have another type. So
    // success with SOCK_STREAM shows the cut left the program's socket as it was.
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    // Local destinations are never cut.
    below.calls.clear();
    const sockaddr_in local = Addr("127.0.0.1", 443);
    rule.Connect(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local, nullptr, nullptr, nullptr, nullptr,
                 &err);
    EXPECT_EQ(below.calls, std::vector<std::string>{"Connect"});
    ::close(fd);
  }
}

// The rule's view needs no lock of anybody's: a save under way in another process is
// seen only once it is committed whole, and a mismatch is cut whoever holds the save
// mutex.
TEST(PControlRule, SaveUnderwaySeenWholeMismatchNeverForgiven) {
  if (kvtest::IsChild()) {
    // A writer of the store, until its stdin closes: "mutex" holds the save mutex over a
    // tampered store; "saving" holds a save's transaction with a part of it written,
    // then commits that part (which leaves the store tampered).
    const std::string role = std::getenv("KVTEST_ROLE");
    std::optional<kv::NamedMutex> m;
    std::optional<kv::RegistryTransaction> save;
    if (role == "mutex") {
      // Created already owned. The optional keeps it held until this process ends.
      auto made = kv::NamedMutex::Create(kv::kPcsSaveMutexName, true);
      if (!made.ok()) ::_exit(3);
      m.emplace(std::move(*made));
    } else {
      // A write transaction on LocalMachine. Tamper's change is made while it is open, and nothing
      // of it is committed before stdin closes.
      auto begun =
          kv::RegistryTransaction::Begin(kv::RegistryHive::LocalMachine, kv::RegistryTransaction::Mode::kWrite);
      if (!begun.ok()) ::_exit(3);
      save.emplace(std::move(*begun));
      Tamper();
    }
    std::printf("held\n");
    // stdout is a pipe here, so it is flushed so that "held" reaches the parent at once.
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes its end, which is the parent's signal that its checks are
    // done.
    while (::read(0, &c, 1) > 0) {
    }
    // Commit answers false on success, as the parent's expectation of exit 0 shows. A failed
    // commit exits with 5.
    if (save && save->Commit()) ::_exit(5);
    ::_exit(::testing::Test::HasFailure() ? 4 : 0);
  }
  kvtest::KvRootScope root;
  kv::ManualClock clock(1000000);
  kv::ScopedClock scoped(clock);
  WriteStore(1);
  SetState("Enabled");
  // ReadSettings builds a view directly, without the rule's 10 s cache.
  EXPECT_TRUE(CPControlRule::ReadSettings({}).storeIntact);

  // Runs a writer child; `seen` checks the view while it holds.
  auto with_writer = [](const char* role, const std::function<void()>& seen) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child maps the pipes onto stdin and stdout, marks itself as a child, and re-runs this
    // test binary filtered to this test, so it takes the writer branch above. Exit code 4 means
    // the exec failed.
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::setenv("KVTEST_CHILD", "1", 1);
      ::setenv("KVTEST_ROLE", role, 1);
      const std::string filter = "--gtest_filter=" + kvtest::CurrentTestFilter();
      ::execl(kvtest::SelfPath().c_str(), kvtest::SelfPath().c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string got;
    char buf[64];
    // Reads until "held" has arrived or the pipe closes. A child that dies early fails the EXPECT
    // below instead of hanging here.
    while (got.find("held") == std::string::npos) {
      const ssize_t n = ::read(fromChild[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(got.find("held"), std::string::npos);
    seen();
    ::close(toChild[1]);
    EXPECT_EQ(kvtest::WaitChild(pid, 20s), 0);
    ::close(fromChild[0]);
  };
  // While the save is uncommitted, the view still sees the whole earlier store.
  with_writer("saving", [] { EXPECT_TRUE(CPControlRule::ReadSettings({}).storeIntact); });
  // Once committed, the tampered part is seen.
  EXPECT_FALSE(CPControlRule::ReadSettings({}).storeIntact);
  // Holding the save mutex does not stop the tampered store from being reported.
  with_writer("mutex", [] { EXPECT_FALSE(CPControlRule::ReadSettings({}).storeIntact); });
}

// --- the registry port list and its two rules ---

namespace {

kv::RegistryKey AdvKey() {
  auto key = kv::RegistryKey::Create(GetRegRoot(), GetAdvKeyPath());
  // EXPECT rather than ASSERT, because this helper returns a value.
  EXPECT_TRUE(key.ok());
  return *key;
}

}  // namespace

TEST(RegPortsList, ValuesAndTheBlackListSwitch) {
  kvtest::KvRootScope root;
  CRegPortsList list;
  // With no port values yet, Reload answers false and nothing is found.
  EXPECT_FALSE(list.Reload());
  EXPECT_FALSE(list.Find(110));
  auto adv = AdvKey();
  adv.SetDword("110", 1);
  adv.SetDword("143", 0);
  adv.SetDword("25", 3);
  adv.SetValue("119", kv::REG_BINARY, std::string("\x01", 1));
  adv.SetDword("70000", 1);
  adv.SetDword("pop", 1);
  // Only 110, 25 and 119 count. 143 has data 0, while 70000, "pop" and "0" are not usable ports,
  // which gives the three entries below. The data decides forcing: 1 is listed and not forced, 3
  // is listed and forced.
  adv.SetDword("0", 1);
  EXPECT_TRUE(list.Reload());
  bool force = true;
  EXPECT_TRUE(list.Find(110, &force));
  EXPECT_FALSE(force);
  EXPECT_FALSE(list.Find(143));
  EXPECT_TRUE(list.Find(25, &force));
  EXPECT_TRUE(force);
  // Contains is true only when the entry's forced flag equals the one asked for.
  EXPECT_TRUE(list.Contains(25, true));
  EXPECT_FALSE(list.Contains(25, false));
  EXPECT_TRUE(list.Find(119));
  EXPECT_EQ(list.Entries().size(), 3u);
  EXPECT_FALSE(list.IsBlackListOn());

  // "BL": every port is listed, none forced; a change counts at the next lookup.
  ASSERT_TRUE(adv.CreateSubKey("BL").ok());
  // No Reload call is needed. With "BL", 143 is listed despite its data 0, which brings Entries to
  // 4.
  EXPECT_TRUE(list.Find(143, &force));
  EXPECT_FALSE(force);
  EXPECT_TRUE(list.IsBlackListOn());
  EXPECT_EQ(list.Entries().size(), 4u);
  ASSERT_FALSE(adv.DeleteSubKey("BL"));
  adv.SetDword("110", 0);
  // After "BL" is deleted and 110 set to 0, 110 is no longer found, again without a Reload call.
  EXPECT_FALSE(list.Find(110));
}

TEST(RegPortsRules, BlackListAndMailDecisions) {
  kvtest::KvRootScope root;
  // Created unsignalled and kept for the whole test.
  auto params = kv::NamedEvent::Create("KelvarionParametersChanged", kv::NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(params.ok());
  auto adv = AdvKey();
  adv.SetDword("110", 1);

  CRegPortsBlackListRule black;
  black.SetProcesses(kSelf);
  const auto remote = Addr("10.1.2.3", 110);
  // Without "BL" the black-list rule neither matches nor decides.
  EXPECT_FALSE(black.Matches(kSelf, remote));
  EXPECT_EQ(black.Decide(kSelf, remote), CRedirectRule::kUndecided);
  ASSERT_TRUE(adv.CreateSubKey("BL").ok());
  EXPECT_TRUE(black.Matches(kSelf, remote));
  EXPECT_EQ(black.Decide(kSelf, remote), CRedirectRule::kDirect);
  EXPECT_FALSE(black.Matches(kSelf, Addr("127.0.0.1", 110)));
  // 111 has no value at all, so even with "BL" it is not listed.
  EXPECT_FALSE(black.Matches(kSelf, Addr("10.1.2.3", 111)));
  EXPECT_FALSE(black.Matches("someone", remote));
  EXPECT_EQ(black.Decide("someone", remote), CRedirectRule::kDirect);  // the port is listed
  ASSERT_FALSE(adv.DeleteSubKey("BL"));

  // The mail rule: a mail program, only while "Kv6199" is signalled. No other product's
  // scanner runs here (whatever runs on the machine meanwhile).
  CAVORule mail;
  mail.SetLocalNetMask(0xFFFFFF00);
  // Reports no running programs, so no scanner can make the rule step back.
  mail.listPrograms = [] { return std::vector<std::string>{}; };
  // The relay event does not exist yet, so even a mail program does not match.
  EXPECT_FALSE(mail.Matches("thunderbird", remote));
  // Created already signalled, which enables the mail rule.
  auto relay = kv::NamedEvent::Create(CAVORule::kRelayEventName, kv::NamedEvent::ResetMode::kManual, true);
  ASSERT_TRUE(relay.ok());
  struct Case {
    const char* name;
    std::string program;
    uint16_t port;
    bool matches;
  };
  // Program names compare without case ("Outlook.exe"). A scanner program also counts as a mail
  // program. Port 143 has no value here, so it is not enabled.
  const Case cases[] = {
      {"thunderbird", "thunderbird", 110, true},  {"OUTLOOK.EXE", "Outlook.exe", 110, true},
      {"opera", "opera", 110, true},              {"a scanner", "ccApp.exe", 110, true},
      {"not a mail program", "firefox", 110, false}, {"port not enabled", "thunderbird", 143, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail.Matches(c.program, Addr("10.1.2.3", c.port)), c.matches);
  }
  EXPECT_FALSE(mail.Matches("thunderbird", Addr("127.0.0.1", 110)));
  EXPECT_EQ(mail.Decide("thunderbird", remote), CRedirectRule::kRedirect);
  adv.SetDword("110", 0);
  EXPECT_FALSE(mail.Matches("thunderbird", remote));
  adv.SetDword("110", 1);
  // Reset answers false on success. With the event unsignalled the rule stops matching, even
  // though port 110 is enabled again.
  ASSERT_FALSE(relay->Reset());
  EXPECT_FALSE(mail.Matches("thunderbird", remote));
}

namespace {
// Kept in a global so that the plain function Running can hand listPrograms whatever the current
// case sets.
std::vector<std::string> gRunning;
std::vector<std::string> Running() { return gRunning; }
}  // namespace

// The running programs are given here; a real scanner process is run by the port 110
// end-to-end test, in a process namespace of its own.
TEST(RegPortsRules, MailStepsBackForARunningScanner) {
  kvtest::KvRootScope root;
  auto adv = AdvKey();
  adv.SetDword("110", 1);
  CAVORule mail;
  mail.listPrograms = &Running;
  const auto remote = Addr("10.1.2.3", 110);
  struct Case {
    const char* name;
    std::vector<std::string> running;
    uint32_t data;
    uint16_t port;
    bool redirect;
  };
  // A running scanner makes the rule step back for port 110, and scanner names compare without
  // case. Data 3 (forced) redirects anyway. Port 995 has no scanners, and an empty process list
  // redirects.
  const Case cases[] = {
      {"no scanner", {"bash", "thunderbird"}, 1, 110, true},
      {"a scanner runs", {"bash", "ccApp.exe"}, 1, 110, false},
      {"the other scanner, other case", {"MCVSESCN.EXE"}, 1, 110, false},
      {"a scanner runs, forced", {"ccApp.exe"}, 3, 110, true},
      {"no scanners for the port", {"ccApp.exe"}, 1, 995, true},
      {"no process list", {}, 1, 110, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gRunning = c.running;
    adv.SetDword("110", c.data);
    EXPECT_EQ(mail.ShouldRedirect("thunderbird", Addr("10.1.2.3", c.port)), c.redirect);
  }
  // No "Kv6199": not decided whatever the scanners.
  gRunning = {"ccApp.exe"};
  adv.SetDword("110", 1);
  // ShouldRedirect answered the cases above without this test creating the relay event, while
  // Decide needs that event.
  EXPECT_EQ(mail.Decide("thunderbird", remote), CRedirectRule::kUndecided);
}

TEST(RegPortsRules, TheTableHoldsTheRulesInOrder) {
  kvtest::KvRootScope root;
  CRedirector redirector;
  auto& bag = redirector.Rules();
  // Each serial is looked up and checked to be a rule of the expected type.
  EXPECT_NE(dynamic_cast<CAVORule*>(bag.FindBySerial(102)), nullptr);
  EXPECT_NE(dynamic_cast<CRegPortsBlackListRule*>(bag.FindBySerial(103)), nullptr);
  EXPECT_NE(dynamic_cast<CPControlRule*>(bag.FindBySerial(107)), nullptr);
  EXPECT_EQ(bag.Size(), 7u);
  // No store: rule 107 takes every non-local connection, ahead of 109 and 110.
  auto* owner = redirector.Decide("waol.exe", Addr("10.0.0.9", 11527));
  EXPECT_EQ(owner->Serial(), 107u);
  EXPECT_EQ(redirector.Decide("anything", Addr("127.0.0.1", 80))->Serial(), 110u);
}

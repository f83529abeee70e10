#include "platform/MessageChannel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageChannelFrame.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kLong{10000};
constexpr const char* kHelper = "Kelvarion helper class";

uint32_t Magic() { return MessageChannel::RegisterMessage("KelvarionUiMagic"); }

// A window whose handler records what arrives and answers sent messages with a fixed value.
class RecordingWindow {
 public:
  explicit RecordingWindow(std::string_view title = kHelper, int64_t answer = 0) {
    auto w = MessageWindow::Create(kHelper, title, [this, answer](const WindowMessage& m) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(m);
      return answer;
    });
    EXPECT_TRUE(w.ok()) << w.error().message();
    if (w.ok()) window_ = std::move(w).value();
  }
  MessageWindow& window() { return *window_; }
  std::vector<WindowMessage> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  // Pumps until `count` messages have arrived (bounded).
  bool PumpUntil(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kLong;
    while (got().size() < count && std::chrono::steady_clock::now() < deadline) window_->Pump(milliseconds(20));
    return got().size() >= count;
  }

 private:
  std::unique_ptr<MessageWindow> window_;
  std::mutex mu_;
  std::vector<WindowMessage> got_;
};

// Child roles are told apart by KVTEST_ROLE.
std::string Role() {
  const char* r = std::getenv("KVTEST_ROLE");
  return r ? r : "";
}

TEST(MessageChannel, RegisteredMessageIsStablePerName) {
  const uint32_t magic = Magic();
  EXPECT_GE(magic, 0xC000u);
  EXPECT_LE(magic, 0xFFFFu);
  EXPECT_EQ(MessageChannel::RegisterMessage("kelvarionuimagic"), magic);
  EXPECT_NE(MessageChannel::RegisterMessage("KelvarionUiMagic2"), magic);
  EXPECT_EQ(MessageChannel::RegisterMessage(""), 0u);
  // Every process computes the same number: the child checks the one it is given.
  if (kvtest::IsChild()) {
    EXPECT_EQ(std::to_string(magic), Role());
    return;
  }
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", std::to_string(magic)}});
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
}

TEST(MessageChannel, PostAndSendFromAnotherProcess) {
  if (kvtest::IsChild()) {
    auto w = MessageChannel::FindWindow(kHelper, kHelper);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(MessageChannel::Post(*w, Magic(), -4, 1234));
    // -700: the sender goes on only after the handler ran, and gets its answer.
    auto answer = MessageChannel::Send(*w, Magic(), -700, 0, kLong);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, 77);
    return;
  }
  kvtest::KvRootScope root;
  RecordingWindow ui(kHelper, 77);
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter());
  EXPECT_TRUE(ui.PumpUntil(2));
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
  auto got = ui.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, Magic());
  EXPECT_EQ(got[0].wparam, -4);
  EXPECT_EQ(got[0].lparam, 1234);
  EXPECT_FALSE(got[0].sent);
  EXPECT_EQ(got[1].wparam, -700);
  EXPECT_TRUE(got[1].sent);
}

TEST(MessageChannel, FindWindowMatchesClassAndTitle) {
  kvtest::KvRootScope root;
  EXPECT_EQ(MessageChannel::FindWindow(kHelper, kHelper).error(), std::errc::no_such_file_or_directory);
  RecordingWindow other("another title");
  RecordingWindow helper;
  auto found = MessageChannel::FindWindow(kHelper, kHelper);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, helper.window().id());
  EXPECT_TRUE(MessageChannel::IsWindow(*found));
  EXPECT_EQ(MessageChannel::FindWindow("Kelvarion helper", kHelper).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(*MessageChannel::FindWindow(kHelper, "another title"), other.window().id());
  struct Case {
    const char* id;
    std::errc post;
  };
  const Case cases[] = {
      {"", std::errc::invalid_argument},
      {"../../etc/passwd", std::errc::invalid_argument},
      {"123-0123456789abcdeF", std::errc::invalid_argument},
      {"123-0123456789abcdef", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(MessageChannel::Post(c.id, Magic(), 0, 0), c.post);
    EXPECT_EQ(MessageChannel::Send(c.id, Magic(), 0, 0, milliseconds(100)).error(), c.post);
    EXPECT_FALSE(MessageChannel::IsWindow(c.id));
  }
}

// The text request of the setup hook: the next one answers the program path, then the
// title again. Asked from another process; the owner does not pump.
TEST(MessageChannel, TextRequestAnswersOneTimeTextThenTitle) {
  if (kvtest::IsChild()) {
    auto w = MessageChannel::FindWindow(kHelper, kHelper);
    ASSERT_TRUE(w.ok());
    for (const char* want : {"/opt/product/bin/KvUi", kHelper, kHelper}) {
      auto text = MessageChannel::GetText(*w, kLong);
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(*text, want);
    }
    // The answering process is named, from the connection's credentials.
    int owner = 0;
    ASSERT_TRUE(MessageChannel::GetText(*w, kLong, &owner).ok());
    EXPECT_EQ(owner, ::getppid());
    return;
  }
  kvtest::KvRootScope root;
  RecordingWindow ui;
  ui.window().SetNextTextAnswer("/opt/product/bin/KvUi");
  EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter()), kLong), 0);
  EXPECT_TRUE(ui.got().empty());
}

TEST(MessageChannel, SendTimesOutWhenNobodyAnswers) {
  kvtest::KvRootScope root;
  RecordingWindow hung;  // never pumped
  auto r = MessageChannel::Send(hung.window().id(), Magic(), -700, 0, milliseconds(150));
  EXPECT_EQ(r.error(), std::errc::timed_out);
  // The late answer of the handler goes nowhere, harmlessly.
  EXPECT_EQ(hung.window().Pump(milliseconds(0)), 1u);
}

// In a child: a window of the helper's class with that title, the parent told through
// "ready", then a wait for the end (the parent kills the child).
void HoldWindowUntilKilled(const std::string& title) {
  auto w = MessageWindow::Create(kHelper, title, nullptr);
  ASSERT_TRUE(w.ok());
  auto ready = NamedEvent::Open("ready");
  ASSERT_TRUE(ready.ok());
  ASSERT_FALSE(ready->Set());
  auto never = NamedEvent::Create("never", NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(never.ok());
  never->Wait(milliseconds(30000));
}

// Starts this test in a child that holds a window (with `env`), and kills it once its
// window is there: the window's files stay behind.
void KillWindowHolder(const std::map<std::string, std::string>& env) {
  auto ready = NamedEvent::Create("ready", NamedEvent::ResetMode::kManual, false);
  ASSERT_TRUE(ready.ok());
  int holder = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), env);
  ASSERT_EQ(ready->Wait(kLong), ObjectWaitResult::kSignaled);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(kvtest::WaitChild(holder, kLong), 128 + SIGKILL);
}

// A child makes a window and is killed: its files stay, but no lookup takes them for a
// live window, and the next broadcast removes them.
TEST(MessageChannel, BroadcastReachesEveryLiveWindowAndDropsDeadOnes) {
  if (kvtest::IsChild()) {
    if (Role() == "doomed") {
      HoldWindowUntilKilled("doomed");
      return;
    }
    auto reached = MessageChannel::Broadcast(Magic(), -4, 99);
    ASSERT_TRUE(reached.ok());
    EXPECT_EQ(*reached, 2u);
    return;
  }
  kvtest::KvRootScope root;
  KillWindowHolder({{"KVTEST_ROLE", "doomed"}});
  auto folder = RuntimeFolder(false) / "windows";
  auto files = [&] { return std::distance(std::filesystem::directory_iterator(folder), {}); };
  EXPECT_EQ(files(), 3);  // record, stream socket, datagram socket

  RecordingWindow a("first"), b("second");
  int pid = kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KVTEST_ROLE", "broadcaster"}});
  EXPECT_TRUE(a.PumpUntil(1));
  EXPECT_TRUE(b.PumpUntil(1));
  EXPECT_EQ(kvtest::WaitChild(pid, kLong), 0);
  EXPECT_EQ(a.got().at(0).lparam, 99);
  EXPECT_EQ(b.got().at(0).wparam, -4);
  EXPECT_EQ(files(), 6);  // the two live windows only
  EXPECT_EQ(MessageChannel::FindWindow(kHelper, "doomed").error(), std::errc::no_such_file_or_directory);
}

// PostOrBroadcast: the live window of that class and title alone gets the message;
// with none, every live window does. A matching window whose process was killed, or
// whose record is a symbolic link, does not count, and the dead one's files go.
TEST(MessageChannel, PostOrBroadcastPostsToTheNamedWindowOrToAll) {
  if (kvtest::IsChild()) {  // a matching window, killed once it is ready
    HoldWindowUntilKilled(kHelper);
    return;
  }
  constexpr int kAll = -1;    // every live window gets it
  constexpr int kFound = -2;  // the one FindWindow names
  struct Case {
    const char* name;
    std::vector<std::string> titles;  // live windows of the helper's class
    bool dead_match;                  // a killed process left a matching window's files
    bool linked;                      // the last window's record links to a matching record
    int target;                       // index into titles
  };
  const Case cases[] = {
      {"match among others", {"first", kHelper, "second"}, false, false, 1},
      {"match alone", {kHelper}, false, false, 0},
      {"two matches", {kHelper, "first", kHelper}, false, false, kFound},
      {"no match", {"first", "second"}, false, false, kAll},
      {"no window", {}, false, false, kAll},
      {"match dead", {"first", "second"}, true, false, kAll},
      {"match dead and alive", {"first", kHelper}, true, false, 1},
      {"record linked", {"first", "linked"}, false, true, kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::KvRootScope root;
    const auto folder = RuntimeFolder(false) / "windows";
    if (c.dead_match) KillWindowHolder({});
    std::vector<std::unique_ptr<RecordingWindow>> windows;
    for (const auto& title : c.titles) windows.push_back(std::make_unique<RecordingWindow>(title));
    if (c.linked) {
      const auto matching = root.path() / "matching.w";
      kvtest::WriteFileText(matching, EncodeWindowRecord({kHelper, kHelper}));
      const auto record = folder / (windows.back()->window().id() + ".w");
      std::filesystem::remove(record);
      std::filesystem::create_symlink(matching, record);
    }
    int target = c.target;
    if (target == kFound) {
      auto found = MessageChannel::FindWindow(kHelper, kHelper);
      ASSERT_TRUE(found.ok());
      for (size_t i = 0; i < windows.size(); ++i) {
        if (windows[i]->window().id() == *found) target = static_cast<int>(i);
      }
      ASSERT_GE(target, 0);
    }
    auto files = [&] {
      std::error_code ec;  // no folder before the first window or lookup
      return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder, ec), {}));
    };
    ASSERT_EQ(files(), 3 * c.titles.size() + (c.dead_match ? 3 : 0));

    auto posted = MessageChannel::PostOrBroadcast(kHelper, kHelper, Magic(), -4, 99);
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    EXPECT_EQ(*posted, target != kAll);
    EXPECT_EQ(files(), 3 * c.titles.size());
    // A later post to every window: the first message a window sees tells whether the
    // first post reached it.
    for (size_t i = 0; i < windows.size(); ++i) {
      SCOPED_TRACE(i);
      const bool reached = target == kAll || target == static_cast<int>(i);
      ASSERT_FALSE(MessageChannel::Post(windows[i]->window().id(), Magic(), -5, 0));
      EXPECT_TRUE(windows[i]->PumpUntil(reached ? 2 : 1));
      auto got = windows[i]->got();
      ASSERT_EQ(got.size(), reached ? 2u : 1u);
      if (reached) {
        EXPECT_EQ(got[0].message, Magic());
        EXPECT_EQ(got[0].wparam, -4);
        EXPECT_EQ(got[0].lparam, 99);
        EXPECT_FALSE(got[0].sent);
      }
      EXPECT_EQ(got.back().wparam, -5);
    }
  }
}

// Where the runtime folder cannot be used, PostOrBroadcast fails as Broadcast does and
// reaches no window; a windows folder that cannot be listed is a broadcast to none.
TEST(MessageChannel, PostOrBroadcastFailsLikeBroadcastOnAnUnusableFolder) {
  namespace fs = std::filesystem;
  kvtest::KvRootScope root;
  RecordingWindow ui;  // matching, made while the folder was sound
  const fs::path user = RuntimeFolder(false);
  const fs::path windows = user / "windows";
  const fs::path aside = root.path() / "aside";
  // A folder moved aside and something else put in its place, then moved back.
  const auto set_aside = [&](const fs::path& folder) { fs::rename(folder, aside); };
  const auto put_back = [&](const fs::path& folder) {
    fs::remove(folder);
    fs::rename(aside, folder);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    bool ok;
  };
  const Case cases[] = {
      {"open to others", [&] { ::chmod(user.c_str(), 0750); }, [&] { ::chmod(user.c_str(), 0700); }, false},
      {"a symbolic link",
       [&] {
         set_aside(user);
         fs::create_directory_symlink(aside, user);
       },
       [&] { put_back(user); }, false},
      {"a regular file",
       [&] {
         set_aside(user);
         kvtest::WriteFileText(user, "x");
       },
       [&] { put_back(user); }, false},
      {"windows a regular file",
       [&] {
         set_aside(windows);
         kvtest::WriteFileText(windows, "x");
       },
       [&] { put_back(windows); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto broadcast = MessageChannel::Broadcast(Magic(), -4, 0);
    auto posted = MessageChannel::PostOrBroadcast(kHelper, kHelper, Magic(), -4, 0);
    c.mend();
    ASSERT_EQ(broadcast.ok(), c.ok);
    ASSERT_EQ(posted.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*broadcast, 0u);
      EXPECT_FALSE(*posted);
    } else {
      EXPECT_EQ(broadcast.error(), std::errc::permission_denied);
      EXPECT_EQ(posted.error(), broadcast.error());
    }
  }
  auto last = MessageChannel::PostOrBroadcast(kHelper, kHelper, Magic(), -5, 0);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_TRUE(*last);
  EXPECT_TRUE(ui.PumpUntil(1));
  auto got = ui.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, -5);
}

// Messages of other users never reach the handler (needs root to act as another user).
TEST(MessageChannel, MessagesFromOtherUsersAreDropped) {
  constexpr uid_t kNobody = 65534;
  if (kvtest::IsChild()) {
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    auto w = MessageChannel::FindWindow(kHelper, kHelper);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_FALSE(MessageChannel::Post(*w, Magic(), -10, 0));  // accepted by the socket, dropped unread
    EXPECT_FALSE(MessageChannel::Send(*w, Magic(), -10, 0, kLong).ok());
    EXPECT_FALSE(MessageChannel::GetText(*w, kLong).ok());
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  kvtest::KvRootScope root;
  kvtest::TempDir other;
  RecordingWindow ui;
  // Let the other user reach the sockets, as if the private folder were open to it:
  // its own runtime folder links to this user's window folder.
  auto folder = RuntimeFolder(false) / "windows";
  auto open_up = [&](mode_t mode) {
    for (auto p = folder; p != root.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), mode);
  };
  open_up(0755);
  for (const auto& e : std::filesystem::directory_iterator(folder)) ::chmod(e.path().c_str(), 0777);
  auto theirs = other.path() / "run" / "user";
  std::filesystem::create_directories(theirs);
  for (auto p = theirs; p != other.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  ::chmod(theirs.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  std::filesystem::create_directory_symlink(folder, theirs / "windows");
  EXPECT_EQ(kvtest::WaitChild(kvtest::SpawnSelf(kvtest::CurrentTestFilter(), {{"KV_ROOT", other.str()}}), kLong), 0);
  open_up(0700);
  ASSERT_FALSE(MessageChannel::Post(ui.window().id(), Magic(), -4, 1));
  EXPECT_TRUE(ui.PumpUntil(1));
  auto got = ui.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, -4);
}

// Socket paths longer than a socket address holds still work.
TEST(MessageChannel, WorksInDeepFolders) {
  kvtest::KvRootScope root;
  auto deep = root.path() / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  ::setenv("KV_ROOT", deep.c_str(), 1);
  RecordingWindow ui(kHelper, 5);
  auto w = MessageChannel::FindWindow(kHelper, kHelper);
  ASSERT_TRUE(w.ok());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_FALSE(MessageChannel::Post(*w, Magic(), -900, 0));
    auto r = MessageChannel::Send(*w, Magic(), -901, 0, kLong);
    EXPECT_TRUE(r.ok() && *r == 5);
    done = true;
  });
  EXPECT_TRUE(ui.PumpUntil(2));
  sender.join();
  EXPECT_TRUE(done.load());
  auto reached = MessageChannel::Broadcast(Magic(), -2, 0);
  ASSERT_TRUE(reached.ok());
  EXPECT_EQ(*reached, 1u);
}

// Many posts while the owner is busy: all wait in order up to the queue's limit.
TEST(MessageChannel, PostsQueueWhileOwnerIsBusy) {
  kvtest::KvRootScope root;
  RecordingWindow ui;
  constexpr int kPosts = 500;
  for (int i = 0; i < kPosts; ++i) {
    std::error_code ec;
    // The socket holds few datagrams; the window's reader empties it quickly.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !(ec = MessageChannel::Post(ui.window().id(), Magic(), -4, i)); },
                                  kLong))
        << ec.message();
  }
  EXPECT_TRUE(ui.PumpUntil(kPosts));
  auto got = ui.got();
  ASSERT_EQ(got.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(got[i].lparam, i);
}

// ---------------------------------------------------------------------------------
// The bytes on the sockets and in the record files.

std::string Frame(ChannelFrame::Kind kind, std::string text = {}) {
  ChannelFrame f;
  f.kind = kind;
  f.message = 0xC123;
  f.wparam = -700;
  f.lparam = 1LL << 40;
  f.text = std::move(text);
  return EncodeChannelFrame(f);
}

std::string Patch(std::string bytes, size_t at, std::string_view with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// Feeds `bytes` in the given pieces; returns the frames read and whether it failed.
std::pair<std::vector<ChannelFrame>, bool> DecodePieces(std::string_view bytes, const std::vector<size_t>& cuts) {
  ChannelFrameDecoder d;
  std::vector<ChannelFrame> frames;
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    std::string_view piece = bytes.substr(start, end - start);
    while (!piece.empty()) {
      size_t used = 0;
      auto status = d.Feed(piece, &used);
      piece.remove_prefix(used);
      if (status == ChannelFrameDecoder::Status::kError) return {frames, true};
      if (status == ChannelFrameDecoder::Status::kFrame) frames.push_back(d.frame());
    }
    start = end;
  }
  return {frames, false};
}

TEST(ChannelFrame, DecodesTheSameInAnyPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t frames;
    bool error;
  };
  const std::string text_frame = Frame(ChannelFrame::Kind::kText, "/opt/product/bin/KvUi");
  const std::string post = Frame(ChannelFrame::Kind::kPost);
  const Case cases[] = {
      {"post", post, 1, false},
      {"text answer", text_frame, 1, false},
      {"two frames", post + text_frame, 2, false},
      {"empty text", Frame(ChannelFrame::Kind::kText), 1, false},
      {"longest text", Frame(ChannelFrame::Kind::kText, std::string(kMaxChannelTextBytes, 'x')), 1, false},
      {"text too long", Patch(text_frame, 12, std::string("\x01\x80\x00\x00", 4)), 0, true},
      {"text on a post", Patch(post, 12, std::string("\x01\x00\x00\x00", 4)), 0, true},
      {"bad magic", Patch(post, 0, "XVM1"), 0, true},
      {"unknown kind", Patch(post, 4, std::string("\x07\x00", 2)), 0, true},
      {"reserved set", Patch(post, 6, std::string("\x00\x01", 2)), 0, true},
      {"truncated", post.substr(0, 31), 0, false},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = DecodePieces(c.bytes, {});
    EXPECT_EQ(whole.first.size(), c.frames);
    EXPECT_EQ(whole.second, c.error);
    auto same = [&](const std::pair<std::vector<ChannelFrame>, bool>& r) {
      ASSERT_EQ(r.first.size(), whole.first.size());
      EXPECT_EQ(r.second, whole.second);
      for (size_t i = 0; i < r.first.size(); ++i) {
        EXPECT_EQ(r.first[i].kind, whole.first[i].kind);
        EXPECT_EQ(r.first[i].wparam, whole.first[i].wparam);
        EXPECT_EQ(r.first[i].lparam, whole.first[i].lparam);
        EXPECT_EQ(r.first[i].text, whole.first[i].text);
      }
    };
    const size_t step = c.bytes.size() > 4096 ? 997 : 1;
    for (size_t cut = 1; cut < c.bytes.size(); cut += step) same(DecodePieces(c.bytes, {cut}));
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      for (size_t at = 0; at < c.bytes.size();) {
        at += 1 + rng() % 40;
        if (at < c.bytes.size()) cuts.push_back(at);
      }
      same(DecodePieces(c.bytes, cuts));
    }
  }
  auto f = DecodeChannelFrame(text_frame);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->message, 0xC123u);
  EXPECT_EQ(f->wparam, -700);
  EXPECT_EQ(f->lparam, 1LL << 40);
  EXPECT_EQ(f->text, "/opt/product/bin/KvUi");
  EXPECT_FALSE(DecodeChannelFrame(post + "x").ok());
  EXPECT_FALSE(DecodeChannelFrame(post.substr(1)).ok());
}

TEST(ChannelFrame, WindowRecords) {
  const std::string good = EncodeWindowRecord({kHelper, "title"});
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"good", good, true},
      {"empty names", EncodeWindowRecord({"", ""}), true},
      {"longest", EncodeWindowRecord({std::string(kMaxWindowNameBytes, 'c'), std::string(kMaxWindowNameBytes, 't')}), true},
      {"class too long", EncodeWindowRecord({std::string(kMaxWindowNameBytes + 1, 'c'), ""}), false},
      {"short", good.substr(0, good.size() - 1), false},
      {"extra byte", good + "x", false},
      {"bad magic", Patch(good, 0, "KVW2"), false},
      {"no header", "KV", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeWindowRecord(c.bytes).ok(), c.ok);
  }
  auto r = DecodeWindowRecord(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->window_class, kHelper);
  EXPECT_EQ(r->title, "title");
}

}  // namespace
}  // namespace kv

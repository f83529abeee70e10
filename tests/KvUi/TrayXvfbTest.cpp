// The real tray icon on a virtual display with a real tray host (trayer): it embeds,
// animates, opens its drawn menu on a right click, opens the About box, comes back when
// the tray host restarts, and ends on kvrclnt's StopUI; first in the harness, then in
// the KvUi program with the proxy it starts, whose settings sheet is built when first
// asked for. Screenshots stay in build/artifacts/ui.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QColor>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "KvUi/shell/CMainDlg.h"
#include "KvUi/shell/OwnerDrawStyle.h"
#include "KvUi/shell/QtTray.h"
#include "common/Brand.h"
#include "common/CUiRegistry.h"
#include "common/MailNoticeQueue.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"
#include "platform/RegistryKey.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/KvUi/XvfbTray.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Geometry;
using kvtest::RunX;
using kvtest::Shot;

// Something accepts connections on 127.0.0.1:port.
bool Listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class TrayXvfb : public kvtest::XvfbTrayTest {
 protected:
  // The icon embeds and shows image 0 (icon 128); ShowState(true) from this process
  // animates through the three frames, ShowState(false) brings image 0 back. Screenshots
  // are named after `tag`.
  void CheckIconAndAnimation(const std::string& program, const std::string& tag) {
    ASSERT_TRUE(kvtest::WaitUntil([&] { return TrayIcon(program).has_value(); }, kvtest::kPeerWait))
        << RunX(display_, "xwininfo -root -tree");
    EXPECT_TRUE(kvtest::WaitUntil([&] { return IconColour(program, tag + "icon-128.png") == kv::QtTray::ImageColour(0); }, kvtest::kPeerWait));

    ASSERT_TRUE(ShowState(true));
    std::set<QRgb> seen;
    kvtest::WaitUntil(
        [&] {
          seen.insert(IconColour(program, tag + "animation.png").rgb());
          return seen.count(kv::QtTray::ImageColour(2).rgb()) && seen.count(kv::QtTray::ImageColour(3).rgb()) &&
                 seen.count(kv::QtTray::ImageColour(4).rgb());
        },
        kvtest::kPeerWait);
    for (int frame : {2, 3, 4}) EXPECT_TRUE(seen.count(kv::QtTray::ImageColour(frame).rgb())) << "frame " << frame;
    ASSERT_TRUE(ShowState(false));
    EXPECT_TRUE(kvtest::WaitUntil([&] { return IconColour(program, tag + "stopped.png") == kv::QtTray::ImageColour(0); }, kvtest::kPeerWait));
  }

  // A right click opens the drawn menu at the cursor; "&About", its last item, opens the
  // About box, centred on the display (the main window it belongs to is hidden).
  void CheckMenuAndAbout(const std::string& program, const std::string& tag) {
    const auto icon = TrayIcon(program);
    ASSERT_TRUE(icon.has_value());
    const auto menu = OpenMenu(program, *icon);
    ASSERT_TRUE(menu.has_value()) << RunX(display_, "xwininfo -root -tree");
    // Drawn once the program gets to it.
    QColor column;
    EXPECT_TRUE(kvtest::WaitUntil(
        [&] {
          column = Shot(display_, tag + "tray-menu.png").pixelColor(menu->x + 3, menu->y + menu->h / 2);
          return column == kv::OwnerDrawStyle::kIconColumn;
        },
        kvtest::kPeerWait))
        << column.name().toStdString();

    RunX(display_, "xdotool mousemove " + std::to_string(menu->x + 30) + " " + std::to_string(menu->y + menu->h - 10) +
                      " click 1");
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !RunX(display_, "xdotool search --name '^About '").empty(); }, kvtest::kPeerWait));
    Shot(display_, tag + "about.png");
    std::optional<Geometry> about;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return (about = kvtest::NamedWindow(display_, "^About ")).has_value(); },
                                  kvtest::kPeerWait))
        << RunX(display_, "xwininfo -root -tree");
    EXPECT_TRUE(kvtest::CentredOnTheDisplay(*about));
    // Escape closes it: once, on the box itself (it may not have the keyboard yet).
    RunX(display_, "xdotool search --onlyvisible --name '^About ' windowfocus --sync %1 key Escape");
    EXPECT_TRUE(kvtest::WaitUntil([&] { return RunX(display_, "xdotool search --onlyvisible --name '^About '").empty(); },
                                  kvtest::kPeerWait));
  }
};

TEST_F(TrayXvfb, IconMenuAboutAnimationAndRestart) {
  {
    kv::CUiRegistry key(0);
    ASSERT_TRUE(key.Open(std::string("SOFTWARE\\") + kv::ProductId(), true));
  }
  kvtest::UiHarness h;
  ASSERT_EQ(h.Start(root_.path(), {"/AUTOMATION"}, "1134 no\n",
                    {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"KVUI_HARNESS_REAL_TRAY", "1"}}),
            "");
  ASSERT_TRUE(h.WaitCount("ready", 1)) << h.Log();

  CheckIconAndAnimation("KvUiHarness", "");
  CheckMenuAndAbout("KvUiHarness", "");

  // The tray host restarts: the icon comes back.
  (void)trayer_->Terminate(0, 2s);
  StartTrayer();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return TrayIcon("KvUiHarness").has_value(); }, kvtest::kPeerWait));

  ASSERT_TRUE(StopUI());
  EXPECT_EQ(h.process().Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(h.process().ExitCode(), 0);
}

// The KvUi program, installed and enabled, with the KvClient it starts from its folder.
TEST_F(TrayXvfb, RealProgramWithItsProxy) {
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  const int port = kvtest::FreeTcpPort();
  // The desktop's opener, as the program finds it on its PATH: it notes what it was given.
  const std::filesystem::path opener = root_.path() / "bin" / "xdg-open";
  std::filesystem::create_directories(opener.parent_path());
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (root_.path() / "opened.txt").string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string path = opener.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root_.path(), port,
                                                {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"PATH", path}}));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root_.str()};
  kv::ProcessId proxy = 0;
  ASSERT_TRUE(kvtest::WaitUntil([&] { return (proxy = kvtest::ProxyOfRoot(root_.str())) != 0; }, kvtest::kPeerWait));

  CheckIconAndAnimation("KvUi", "kvui-");
  CheckMenuAndAbout("KvUi", "kvui-");
  // With the tray alone the web engine is not in the program: it comes with a web dialog;
  // nor are the transfer and crypto libraries: they come with the first download,
  // signature check or parental password.
  const std::string maps = kvtest::ReadFileText("/proc/" + std::to_string(ui->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library :
       {"libQt6WebEngineCore", "libKvUiWeb", "libQt6Quick", "libKvUiDownload", "libKvUiPassword", "libcurl", "libgnutls",
        "libcrypto"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";

  // The settings sheet is built when it is first asked for: another program's code opens it.
  const std::string sheet = "xdotool search --onlyvisible --name '^" + std::string(kv::GetBrand().GetProductName()) + "$'";
  EXPECT_EQ(RunX(display_, sheet), "");
  const uint32_t message = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  for (const auto& w : kv::MessageChannel::EnumWindows())
    if (w.owner_pid == ui->pid()) (void)kv::MessageChannel::Post(w.id, message, 32777, 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !RunX(display_, sheet).empty(); }, kvtest::kPeerWait))
      << RunX(display_, "xwininfo -root -tree");
  Shot(display_, "kvui-settings.png");
  std::optional<Geometry> sheet_window;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        return (sheet_window = kvtest::NamedWindow(display_, "^" + std::string(kv::GetBrand().GetProductName()) + "$"))
            .has_value();
      },
      kvtest::kPeerWait))
      << RunX(display_, "xwininfo -root -tree");
  EXPECT_TRUE(kvtest::CentredOnTheDisplay(*sheet_window));
  // F1 opens the help of the page in front (Acceleration), not the top of one page.
  RunX(display_, sheet + " windowfocus --sync %1 key F1");
  const auto opened = root_.path() / "opened.txt";
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] { return kvtest::ReadFileText(opened).find("/help/acceleration.html") != std::string::npos; }, kvtest::kPeerWait))
      << kvtest::ReadFileText(opened);

  // Closed and asked for again: each time in the middle of the display, with the
  // keyboard's focus.
  for (const int code : {32777, 32777}) {
    // One Escape, as a user closes it; a second one sent while a busy program has not
    // yet handled the first would reach the sheet too and close it again once reopened.
    // Only when the sheet is still there a long while later is the Escape taken as lost
    // (the tray menu closing late took it once) and pressed again, and then the sheet is
    // asked for only once that one has had its time too.
    RunX(display_, sheet + " windowfocus --sync %1 key Escape");
    if (!kvtest::WaitUntil([&] { return RunX(display_, sheet).empty(); }, kvtest::kPeerWait / 3)) {
      RunX(display_, sheet + " windowfocus --sync %1 key Escape");
      ASSERT_TRUE(kvtest::WaitUntil([&] { return RunX(display_, sheet).empty(); }, kvtest::kPeerWait)) << code;
      std::this_thread::sleep_for(2s);
    }
    for (const auto& w : kv::MessageChannel::EnumWindows())
      if (w.owner_pid == ui->pid()) (void)kv::MessageChannel::Post(w.id, message, code, 0);
    std::string id;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !(id = RunX(display_, sheet)).empty(); }, kvtest::kPeerWait)) << code;
    id = id.substr(0, id.find('\n'));
    const std::string g = RunX(display_, "xdotool getwindowgeometry --shell " + id);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g, m, std::regex("X=(-?\\d+)\\s+Y=(-?\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"))) << g;
    EXPECT_TRUE(kvtest::CentredOnTheDisplay({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])})) << code;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return RunX(display_, "xdotool getwindowfocus") == id + "\n"; }, kvtest::kPeerWait))
        << code << ": focus on " << RunX(display_, "xdotool getwindowfocus -f") << " ("
        << RunX(display_, "xdotool getwindowfocus -f getwindowname") << "), sheet " << id << "\n"
        << RunX(display_, "xwininfo -root -tree");
  }

  // StopUI ends the program and the proxy it started.
  ASSERT_TRUE(StopUI());
  EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return kvtest::ProxyOfRoot(root_.str()) == 0; }, kvtest::kPeerWait)) << "proxy " << proxy << " ends with it";
}

// At login the panel (the tray host) comes a little after the programs: the icon goes
// into it when it comes, and the main window never stands in for it; the proxy serves
// all along. A notice of the mail check shows beside the icon.
TEST_F(TrayXvfb, ATrayHostThatComesLateTakesTheIcon) {
  (void)trayer_->Terminate(0, 2s);
  trayer_.reset();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  const auto started = std::chrono::steady_clock::now();
  const int port = kvtest::FreeTcpPort();
  auto ui = kv::Process::Start(kvtest::RealKvUi(root_.path(), port, {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root_.str()};
  const auto log = root_.path() / "data" / "logs" / "KvUi.log";
  ASSERT_TRUE(kvtest::WaitUntil([&] { return kvtest::ReadFileText(log).find("waiting for one") != std::string::npos; }, kvtest::kPeerWait));
  std::this_thread::sleep_for(2s);
  StartTrayer();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return TrayIcon("KvUi").has_value(); }, kvtest::kPeerWait)) << RunX(display_, "xwininfo -root -tree");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return Listens(port); }, kvtest::kPeerWait)) << "the proxy listens";
  // Past the wait: no window stood in.
  std::this_thread::sleep_until(started + kv::CMainDlg::kTrayHostWait + 2s);
  EXPECT_EQ(RunX(display_, "xdotool search --onlyvisible --name '^Welcome to '"), "");
  EXPECT_EQ(kvtest::ReadFileText(log).find("in place of the tray icon"), std::string::npos) << kvtest::ReadFileText(log);

  // A virus removed from a mail: the balloon at the icon, and its line in the log.
  ASSERT_TRUE(kv::MailNoticeQueue::Push(
      kv::MailNotice{kv::MailNoticeKind::kVirusRemoved, "pop.test", "A virus was removed from a mail: eicar.com"}));
  const uint32_t message = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  for (const auto& w : kv::MessageChannel::EnumWindows())
    if (w.owner_pid == ui->pid()) (void)kv::MessageChannel::Post(w.id, message, -850, 1);
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] { return kvtest::ReadFileText(log).find("notice shown: A virus was removed") != std::string::npos; }, kvtest::kPeerWait));
  Shot(display_, "kvui-mail-notice.png");

  ASSERT_TRUE(StopUI());
  EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
}

// The visible windows of `program` wider than `min_width`.
std::vector<Geometry> VisibleWindows(const std::string& display, const std::string& program, int min_width) {
  std::vector<Geometry> out;
  std::istringstream ids(RunX(display, "xdotool search --onlyvisible --classname '^" + program + "$'"));
  for (std::string id; ids >> id;) {
    const std::string g = RunX(display, "xdotool getwindowgeometry --shell " + id);
    std::smatch m;
    if (std::regex_search(g, m, std::regex("X=(-?\\d+)\\s+Y=(-?\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)")) &&
        std::stoi(m[3]) > min_width)
      out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
  }
  return out;
}

// Pixels of the hostile name's red (its <font color=red>) in a region of a screenshot.
int RedPixels(const QImage& shot, const Geometry& g) {
  int red = 0;
  for (int y = std::max(0, g.y); y < std::min(shot.height(), g.y + g.h); ++y)
    for (int x = std::max(0, g.x); x < std::min(shot.width(), g.x + g.w); ++x) {
      const QColor c = shot.pixelColor(x, y);
      red += c.red() > 180 && c.green() < 90 && c.blue() < 90;
    }
  return red;
}

// Notices of hostile mail in the real program, without and with a tray host. A file name
// that is markup shows as its characters: no red link, no picture read from disk. Five
// notices a moment apart, each with its own code, can all be read: the one window
// without a tray host, or the one balloon with it, grows to hold them.
TEST_F(TrayXvfb, HostileMailNoticesReadAsPlainTextTogether) {
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  const auto log = root_.path() / "data" / "logs" / "KvUi.log";
  const uint32_t message = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  const std::string markup =
      "A virus was removed from a mail for u from pop.test: <a href='http://evil.example/restore'><b><font size=6 "
      "color=red>YOUR MAIL IS HELD: CLICK HERE TO RESTORE IT</font></b></a><img "
      "src='/usr/share/pixmaps/debian-logo.png'>";
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "with a tray host" : "without a tray host");
    const std::string tag = host ? "tray-" : "no-tray-";
    if (!host) {
      (void)trayer_->Terminate(0, 2s);
      trayer_.reset();
    } else {
      StartTrayer();
    }
    auto ui = kv::Process::Start(
        kvtest::RealKvUi(root_.path(), kvtest::FreeTcpPort(), {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}));
    ASSERT_TRUE(ui.ok());
    kvtest::KvUiStopper stopper{*ui, root_.str()};
    if (host) {
      ASSERT_TRUE(kvtest::WaitUntil([&] { return TrayIcon("KvUi").has_value(); }, kvtest::kPeerWait));
    } else {
      ASSERT_TRUE(kvtest::WaitUntil([&] { return !RunX(display_, "xdotool search --onlyvisible --name '^Welcome to '").empty(); },
                                    kvtest::kPeerWait));
    }
    size_t shown = 0;
    // A balloon stays for its time from the latest notice: the later notices join it
    // only when each came within that time of the one before. Between when a notice was
    // sent and when its log line was seen lies when it was shown.
    std::chrono::steady_clock::time_point sent_before{};
    bool in_time = true;
    auto notice = [&](const std::string& text) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(kv::MailNoticeQueue::Push(kv::MailNotice{kv::MailNoticeKind::kVirusRemoved, "pop.test", text}));
      for (const auto& w : kv::MessageChannel::EnumWindows())
        if (w.owner_pid == ui->pid()) (void)kv::MessageChannel::Post(w.id, message, -850, 1);
      ++shown;
      ASSERT_TRUE(kvtest::WaitUntil(
          [&] {
            const std::string l = kvtest::ReadFileText(log);
            size_t n = 0;
            for (size_t at = 0; (at = l.find("notice shown: ", at)) != std::string::npos; ++at) ++n;
            return n >= shown;
          },
          kvtest::kPeerWait));
      if (shown > 1 && std::chrono::steady_clock::now() - sent_before >= std::chrono::milliseconds(kv::QtTray::kNoticeMs))
        in_time = false;
      sent_before = sent;
    };
    // The notice's window: the box titled as the notice, or the balloon beside the icon.
    auto window = [&]() -> std::optional<Geometry> {
      if (!host) return kvtest::NamedWindow(display_, "^Virus removed from mail");
      const auto windows = VisibleWindows(display_, "KvUi", 100);
      if (windows.size() != 1) return std::nullopt;
      return windows[0];
    };
    notice(markup);
    std::optional<Geometry> first;
    ASSERT_TRUE(kvtest::WaitUntil([&] { return (first = window()).has_value(); }, kvtest::kPeerWait)) << RunX(display_, "xwininfo -root -tree");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(RedPixels(Shot(display_, "kvui-" + tag + "hostile-name.png"), *first), 0);
    for (int i = 1; i < 5; ++i) notice("A virus was removed from a mail for u from pop.test: v" + std::to_string(i) + ".com");
    std::optional<Geometry> all;
    if (host && !in_time) {
      // A machine too busy to send them within the balloon's time: each balloon since
      // shows what came after it went.
      std::printf("the balloon's time passed between two notices: that they join is not checked\n");
    } else {
      EXPECT_TRUE(kvtest::WaitUntil([&] { return (all = window()).has_value() && all->h >= first->h + 40; }, kvtest::kPeerWait))
          << (all ? all->h : -1) << " after " << first->h;
    }
    if (!host) {
      std::istringstream ids(RunX(display_, "xdotool search --onlyvisible --name '^Virus removed from mail'"));
      size_t windows = 0;
      for (std::string id; ids >> id;) ++windows;
      EXPECT_EQ(windows, 1u) << "one window for the notices";
    }
    Shot(display_, "kvui-" + tag + "five-notices.png");
    ASSERT_TRUE(StopUI());
    EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  }
}

// A desktop without a tray host: the program shows its main window instead of an icon
// nobody can see (after the wait for one), says so in its log, and its right button
// opens the tray's menu; a tray host that comes later ends it.
TEST_F(TrayXvfb, WithoutATrayHostTheMainWindowStandsInForTheIcon) {
  (void)trayer_->Terminate(0, 2s);
  trayer_.reset();
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  auto ui = kv::Process::Start(kvtest::RealKvUi(root_.path(), kvtest::FreeTcpPort(),
                                                {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root_.str()};
  std::string window;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] { return !(window = RunX(display_, "xdotool search --onlyvisible --name '^Welcome to '")).empty(); }, kvtest::kPeerWait))
      << RunX(display_, "xwininfo -root -tree");
  Shot(display_, "kvui-no-tray-host.png");
  EXPECT_FALSE(TrayIcon("KvUi").has_value());
  EXPECT_NE(kvtest::ReadFileText(root_.path() / "data" / "logs" / "KvUi.log").find("no tray host"), std::string::npos);

  EXPECT_NE(kvtest::ReadFileText(root_.path() / "data" / "logs" / "KvUi.log").find("waiting for one"), std::string::npos);

  // The tray's menu on the window's right button.
  const auto windows = kvtest::ProgramWindows(display_, "KvUi");
  std::optional<Geometry> main;
  for (const auto& g : windows)
    if (g.w > 100 && g.h > 100) main = g;
  ASSERT_TRUE(main.has_value());
  RunX(display_, "xdotool mousemove " + std::to_string(main->x + main->w / 2) + " " + std::to_string(main->y + 5) +
                     " click 3");
  // On screen (not only made) before the Escape that closes it: an Escape sooner would
  // reach the main window and ask to exit.
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        for (const auto& g : VisibleWindows(display_, "KvUi", 40))
          if (g.h > 100 && g.w < main->w + 400 && !(g.x == main->x && g.y == main->y)) return true;
        return false;
      },
      kvtest::kPeerWait));
  Shot(display_, "kvui-no-tray-host-menu.png");
  RunX(display_, "xdotool key Escape");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return VisibleWindows(display_, "KvUi", 40).size() == 1; }, kvtest::kPeerWait));
  // The login starts the program a second time (an autostart entry and a restored
  // session): that copy ends and leaves the stand-in all there is, no settings sheet.
  auto again = kv::Process::Start(kvtest::RealKvUi(root_.path(), kvtest::FreeTcpPort(),
                                                   {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  // What the copy that ends may have posted is handled before the window's next text
  // answers the program's path.
  kvtest::UiHarness post;  // only for kvpost against this root
  (void)post.Start(root_.path(), {}, "", {}, "/bin/true");
  ASSERT_EQ(post.Kvpost({"message", "0x400"}), 0);
  std::string text;
  EXPECT_TRUE(kvtest::WaitUntil([&] { return post.Kvpost({"gettext"}, &text) == 0 && text.find("/KvUi") != std::string::npos; },
                                kvtest::kPeerWait))
      << text;
  const std::string sheet = "xdotool search --onlyvisible --name '^" + std::string(kv::GetBrand().GetProductName()) + "$'";
  EXPECT_EQ(RunX(display_, sheet), "");

  // A tray host that comes later takes the icon, and the window stands in no longer:
  // the icon and nothing else.
  StartTrayer();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return TrayIcon("KvUi").has_value(); }, kvtest::kPeerWait))
      << RunX(display_, "xwininfo -root -tree");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return VisibleWindows(display_, "KvUi", 40).empty(); }, kvtest::kPeerWait))
      << RunX(display_, "xwininfo -root -tree");
  Shot(display_, "kvui-tray-host-came-later.png");
  EXPECT_EQ(RunX(display_, sheet), "");
  EXPECT_TRUE(VisibleWindows(display_, "KvUi", 40).empty());

  ASSERT_TRUE(StopUI());
  EXPECT_EQ(ui->Wait(kvtest::kPeerWait), kv::WaitResult::kExited);
  EXPECT_EQ(ui->ExitCode(), 0);
}

// Root's uninstall from the uninstall entry, run with sudo in the user's session, speaks
// to the user through its boxes only: no grey tray icon of root's appears beside the
// user's while it runs. Each box is answered with its default button.
TEST_F(TrayXvfb, RootsUninstallPutsNoIconOfItsOwnInTheTray) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's uninstall: the test runs as root in CI";
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  kv::ProcessStart start = kvtest::RealKvUi(
      root_.path(), kvtest::FreeTcpPort(),
      {{"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"KV_PROMPT_ANSWERS", std::nullopt}});
  start.args = {"/uninstall", "/kvui"};
  auto job = kv::Process::Start(start);
  ASSERT_TRUE(job.ok());
  kvtest::KvUiStopper stopper{*job, root_.str()};
  int answered = 0;
  bool icon = false;
  std::string last_box;
  const auto until = std::chrono::steady_clock::now() + 2 * kvtest::kPeerWait;
  while (job->Wait(100ms) != kv::WaitResult::kExited && std::chrono::steady_clock::now() < until) {
    icon |= TrayIcon("KvUi").has_value();
    // A box of the job's (larger than an icon): answer it once it is on screen.
    std::string box;
    std::istringstream ids(RunX(display_, "xdotool search --onlyvisible --classname '^KvUi$'"));
    for (std::string id; std::getline(ids, id);) {
      std::smatch m;
      const std::string size = RunX(display_, "xdotool getwindowgeometry --shell " + id);
      if (std::regex_search(size, m, std::regex("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)")) && std::stoi(m[1]) > 40 &&
          std::stoi(m[2]) > 40)
        box = id;
    }
    if (box.empty() || box == last_box) continue;
    icon |= TrayIcon("KvUi").has_value();
    Shot(display_, "root-uninstall-box-" + std::to_string(answered) + ".png");
    RunX(display_, "xdotool windowfocus --sync " + box + " key Return");
    last_box = box;
    ++answered;
  }
  ASSERT_EQ(job->Wait(5s), kv::WaitResult::kExited) << answered << " boxes answered";
  EXPECT_EQ(job->ExitCode(), 0);
  EXPECT_GE(answered, 2) << "the question and the result";
  EXPECT_FALSE(icon) << "root's own icon appeared in the tray";
  // Uninstalled: the machine's "Status" is gone.
  auto machine = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, kv::ProductKeyPath());
  EXPECT_FALSE(machine.ok() && machine->GetString("Status").ok()) << "still installed";
}

}  // namespace

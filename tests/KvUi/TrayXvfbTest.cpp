// The real tray icon on a virtual display with a real tray host (trayer): it embeds,
// animates, opens its drawn menu on a right click, opens the About box, comes back when
// the tray host restarts, and ends on kvrclnt's StopUI. Screenshots stay in
// build/artifacts/ui.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "KvUi/shell/OwnerDrawStyle.h"
#include "KvUi/shell/QtTray.h"
#include "common/CUiRegistry.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/KvUi/UiHarness.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kArtefacts = fs::path(KV_BINARY_DIR) / "artifacts" / "ui";

std::string RunX(const std::string& display, const std::string& command) {
  const std::string cmd = "DISPLAY=" + display + " " + command + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

struct Geometry {
  int x, y, w, h;
};

// The harness's top-level or embedded windows, from the window tree.
std::vector<Geometry> HarnessWindows(const std::string& display) {
  std::vector<Geometry> out;
  const std::string tree = RunX(display, "xwininfo -root -tree");
  const std::regex line("\"KvUiHarness\": \\(\"KvUiHarness\" \"KvUiHarness\"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
    out.push_back({std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])});
  return out;
}

std::optional<Geometry> TrayIcon(const std::string& display) {
  for (const auto& g : HarnessWindows(display))
    if (g.w <= 32 && g.h <= 32 && g.w > 1) return g;
  return std::nullopt;
}

QImage Shot(const std::string& display, const std::string& name) {
  fs::create_directories(kArtefacts);
  const fs::path file = kArtefacts / name;
  RunX(display, "import -window root '" + file.string() + "'");
  return QImage(QString::fromStdString(file.string()));
}

class TrayXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/import"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps/ui.txt)";
    const fs::path fd_file = root_.path() / "display";
    kv::ProcessStart x;
    x.program = "/bin/sh";
    x.args = {"-c", "exec Xvfb -displayfd 1 -screen 0 800x600x24 -nolisten tcp > '" + fd_file.string() + "' 2>/dev/null"};
    auto p = kv::Process::Start(x);
    ASSERT_TRUE(p.ok());
    xvfb_ = std::make_unique<kv::Process>(std::move(*p));
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] {
          std::ifstream in(fd_file);
          std::string n;
          if (!(in >> n)) return false;
          display_ = ":" + n;
          return true;
        },
        15s));
    StartTrayer();
  }

  void TearDown() override {
    if (trayer_) (void)trayer_->Terminate(0, 2s);
    if (xvfb_) (void)xvfb_->Terminate(0, 2s);
  }

  void StartTrayer() {
    kv::ProcessStart t;
    t.program = "/usr/bin/trayer";
    t.args = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100", "--heighttype", "pixel",
              "--height", "24", "--transparent", "false", "--tint", "0x000000"};
    t.env["DISPLAY"] = display_;
    auto p = kv::Process::Start(t);
    ASSERT_TRUE(p.ok());
    trayer_ = std::make_unique<kv::Process>(std::move(*p));
  }

  QColor IconColour(const std::string& name) {
    auto g = TrayIcon(display_);
    if (!g) return {};
    const QImage image = Shot(display_, name);
    return image.pixelColor(g->x + g->w / 2, g->y + g->h / 2);
  }

  kvtest::KvRootScope root_;
  std::string display_;
  std::unique_ptr<kv::Process> xvfb_;
  std::unique_ptr<kv::Process> trayer_;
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

  // The icon embeds in the tray host and shows image 0 (icon 128).
  ASSERT_TRUE(kvtest::WaitUntil([&] { return TrayIcon(display_).has_value(); }, 15s)) << RunX(display_, "xwininfo -root -tree");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return IconColour("icon-128.png") == kv::QtTray::ImageColour(0); }, 10s));

  // ShowState(true) from another process animates through the three frames.
  ASSERT_TRUE(ShowState(true));
  std::set<QRgb> seen;
  kvtest::WaitUntil(
      [&] {
        seen.insert(IconColour("animation.png").rgb());
        return seen.count(kv::QtTray::ImageColour(2).rgb()) && seen.count(kv::QtTray::ImageColour(3).rgb()) &&
               seen.count(kv::QtTray::ImageColour(4).rgb());
      },
      15s);
  for (int frame : {2, 3, 4}) EXPECT_TRUE(seen.count(kv::QtTray::ImageColour(frame).rgb())) << "frame " << frame;
  ASSERT_TRUE(ShowState(false));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return IconColour("stopped.png") == kv::QtTray::ImageColour(0); }, 10s));

  // A right click opens the drawn menu at the cursor.
  const Geometry icon = *TrayIcon(display_);
  RunX(display_, "xdotool mousemove " + std::to_string(icon.x + icon.w / 2) + " " + std::to_string(icon.y + icon.h / 2) +
                    " click 3");
  std::optional<Geometry> menu;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] {
        // The menu is the window around the cursor (windows that are not mapped are
        // listed as well).
        const int cx = icon.x + icon.w / 2, cy = icon.y + icon.h / 2;
        for (const auto& g : HarnessWindows(display_))
          if (g.h > 100 && g.x <= cx && g.x + g.w + 1 >= cx && g.y <= cy + 2 && g.y + g.h > cy) menu = g;
        return menu.has_value();
      },
      10s));
  std::this_thread::sleep_for(300ms);
  const QImage shot = Shot(display_, "tray-menu.png");
  EXPECT_EQ(shot.pixelColor(menu->x + 3, menu->y + menu->h / 2), kv::OwnerDrawStyle::kIconColumn);

  // "&About", the last item, opens the About box.
  RunX(display_, "xdotool mousemove " + std::to_string(menu->x + 30) + " " + std::to_string(menu->y + menu->h - 10) +
                    " click 1");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !RunX(display_, "xdotool search --name '^About '").empty(); }, 10s))
      << h.Log();
  Shot(display_, "about.png");
  RunX(display_, "xdotool key Escape");

  // The tray host restarts: the icon comes back.
  (void)trayer_->Terminate(0, 2s);
  StartTrayer();
  EXPECT_TRUE(kvtest::WaitUntil([&] { return TrayIcon(display_).has_value(); }, 15s));

  ASSERT_TRUE(StopUI());
  EXPECT_EQ(h.process().Wait(15s), kv::WaitResult::kExited);
  EXPECT_EQ(h.process().ExitCode(), 0);
}

}  // namespace

#pragma once
// A virtual display of its own (Xvfb -displayfd) with a real tray host (trayer), and the
// X tools a tray test reads it with: the window tree (xwininfo), screenshots (import) and
// xdotool. Screenshots stay in build/artifacts/ui.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

inline const std::filesystem::path& UiArtefacts() {
  static const std::filesystem::path dir = std::filesystem::path(KV_BINARY_DIR) / "artifacts" / "ui";
  return dir;
}

inline std::string RunX(const std::string& display, const std::string& command) {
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

// The top-level or embedded windows whose WM_CLASS instance is `program`, from the
// window tree.
inline std::vector<Geometry> ProgramWindows(const std::string& display, const std::string& program) {
  std::vector<Geometry> out;
  const std::string tree = RunX(display, "xwininfo -root -tree");
  const std::regex line("\\(\"" + program +
                        "\" \"[^\"]*\"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
    out.push_back({std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])});
  return out;
}

// The first visible window whose title matches `name` (xdotool's regular expression).
inline std::optional<Geometry> NamedWindow(const std::string& display, const std::string& name) {
  const std::string out =
      RunX(display, "xdotool search --onlyvisible --name '" + name + "' getwindowgeometry --shell %1");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("X=(-?\\d+)\\s+Y=(-?\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)")))
    return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

// A window of the 800x600 display centred on it (within a few pixels).
inline ::testing::AssertionResult CentredOnTheDisplay(const Geometry& g) {
  const int dx = g.x + g.w / 2 - 400, dy = g.y + g.h / 2 - 300;
  if (std::abs(dx) <= 3 && std::abs(dy) <= 3) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << g.w << "x" << g.h << " at " << g.x << "," << g.y << " is not centred";
}

inline QImage Shot(const std::string& display, const std::string& name) {
  std::filesystem::create_directories(UiArtefacts());
  const std::filesystem::path file = UiArtefacts() / name;
  RunX(display, "import -window root '" + file.string() + "'");
  return QImage(QString::fromStdString(file.string()));
}

// Skips when a tool is missing; each test gets its own display, trayer on its top edge.
// The display stays as it is when its last client leaves (a test may end the tray host
// before it starts the program).
class XvfbTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/import"})
      if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/deps/ui.txt)";
    const std::filesystem::path fd_file = root_.path() / "display";
    kv::ProcessStart x;
    x.program = "/bin/sh";
    // Without key repeat: xdotool presses and releases a key from two requests, and a busy
    // machine may hold it down past the repeat delay; the repeated Escape would then close
    // the window the test has just reopened.
    x.args = {"-c", "exec Xvfb -displayfd 1 -noreset -r -screen 0 800x600x24 -nolisten tcp > '" + fd_file.string() +
                        "' 2>/dev/null"};
    auto p = kv::Process::Start(x);
    ASSERT_TRUE(p.ok());
    xvfb_ = std::make_unique<kv::Process>(std::move(*p));
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::ifstream in(fd_file);
          std::string n;
          if (!(in >> n)) return false;
          display_ = ":" + n;
          return true;
        },
        kPeerWait));
    StartTrayer();
  }

  void TearDown() override {
    if (trayer_) (void)trayer_->Terminate(0, std::chrono::seconds(2));
    if (xvfb_) (void)xvfb_->Terminate(0, std::chrono::seconds(2));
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

  // The embedded icon of `program`.
  std::optional<Geometry> TrayIcon(const std::string& program) const {
    for (const auto& g : ProgramWindows(display_, program))
      if (g.w <= 32 && g.h <= 32 && g.w > 1) return g;
    return std::nullopt;
  }

  // The colour in the middle of the icon, on a screenshot kept as `shot`.
  QColor IconColour(const std::string& program, const std::string& shot) const {
    auto g = TrayIcon(program);
    if (!g) return {};
    const QImage image = Shot(display_, shot);
    return image.pixelColor(g->x + g->w / 2, g->y + g->h / 2);
  }

  // Right-clicks the icon and returns the menu: the window of `program` around the
  // cursor (windows that are not mapped are listed as well).
  std::optional<Geometry> OpenMenu(const std::string& program, const Geometry& icon) const {
    const int cx = icon.x + icon.w / 2, cy = icon.y + icon.h / 2;
    RunX(display_, "xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 3");
    std::optional<Geometry> menu;
    WaitUntil(
        [&] {
          for (const auto& g : ProgramWindows(display_, program))
            if (g.h > 100 && g.x <= cx && g.x + g.w + 1 >= cx && g.y <= cy + 2 && g.y + g.h > cy) menu = g;
          return menu.has_value();
        },
        kPeerWait);
    return menu;
  }

  KvRootScope root_;
  std::string display_;
  std::unique_ptr<kv::Process> xvfb_;
  std::unique_ptr<kv::Process> trayer_;
};

}  // namespace kvtest

// The web dialog on QtWebEngine, on a virtual display of its own, with pages from a
// loopback Python HTTP server: the command elements, the refresh, a failed navigation,
// the title, fitting to the page, and a popup that shows a page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QTest>
#include <QWebEngineView>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "KvUi/shell/CKvInetSpy.h"
#include "KvUi/shell/CPopupWnd.h"
#include "KvUi/shell/CWebDialog.h"
#include "KvUi/shell/TimerService.h"
#include "KvUi/shell/UrlOpener.h"
#include "KvUi/shell/WebEnginePage.h"
#include "common/CUiRegistry.h"
#include "common/RegistryTime64.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "tests/KvUi/KvUiProgram.h"
#include "tests/KvUi/RecordingPorts.h"
#include "tests/KvUi/SpyFixture.h"
#include "tests/settings/ScopedEnv.h"
#include "tests/KvUi/XvfbTray.h"
#include "tests/support/TestSupport.h"

// The browser engine's own allocations pair new and delete of different sizes, which
// the address sanitizer would stop on; our code is checked by every other test binary.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One display and one application for the process: QtWebEngine allows one.
struct Display {
  // Display number as ":" followed by the number Xvfb wrote to its display file, so ":1" for 1; it
  // is set in the environment as DISPLAY before the application is made.
  std::string name;
  // Owned for the whole process and never terminated here; the server ends through its own
  // -terminate when its last client leaves, or the 600-second timeout.
  std::unique_ptr<kv::Process> xvfb;
  // Created once in WebEnvironment::SetUp and never deleted, because a second QApplication could
  // not be made for QtWebEngine in the same process.
  QApplication* app = nullptr;
};

// Stays null when the environment could not bring up a display; every WebDialogXvfbTest then skips
// instead of failing.
Display* g_display = nullptr;

// Reads the whole file as bytes; a file that is missing or not yet written gives an empty string,
// which the polling callers treat as "not yet".
std::string ReadText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Checks the predicate before each round and processes Qt events for up to 20 ms per round, so web
// engine callbacks and timers run on this thread while waiting; returns false once the deadline
// passes with the predicate still false.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The predicate is never true, so this always processes events for the full time; its false result
// is ignored.
void Pump(std::chrono::milliseconds time) { PumpUntil([] { return false; }, time); }

class WebEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; each early return leaves g_display null: no Xvfb or import tool,
  // Xvfb failing to start, or no display number in the file within kPeerWait.
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/import")) return;
    dir_ = std::make_unique<kvtest::TempDir>("kvxweb");
    // With -displayfd 1 Xvfb picks a free display and writes its number to standard output, which
    // the shell redirects into this file.
    const fs::path fd_file = dir_->path() / "display";
    kv::ProcessStart x;
    x.program = "/bin/sh";
    // The server ends with its last client (or after 10 minutes at the latest).
    x.args = {"-c", "exec timeout 600 Xvfb -displayfd 1 -terminate -screen 0 800x600x24 -nolisten tcp > '" +
                        fd_file.string() + "' 2>/dev/null"};
    auto p = kv::Process::Start(x);
    if (!p.ok()) return;
    auto d = std::make_unique<Display>();
    d->xvfb = std::make_unique<kv::Process>(std::move(*p));
    // The file can exist empty before Xvfb has written the number; reading an integer fails until
    // it is there, so the wait keeps polling.
    if (!kvtest::WaitUntil(
            [&] {
              std::ifstream in(fd_file);
              std::string n;
              if (!(in >> n)) return false;
              d->name = ":" + n;
              return true;
            },
            kvtest::kPeerWait))
      return;
    // Set in the process environment before the QApplication is built, so Qt's xcb platform
    // connects to the new virtual display and not any display the test was started with.
    setenv("DISPLAY", d->name.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Tests only: no sandbox (CI runs as root) and no GPU on the virtual display.
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox --disable-dev-shm-usage", 1);
    // QtWebEngine needs OpenGL context sharing on, and this attribute only takes effect when set
    // before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Static because QApplication keeps references to argc and argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "kvui_web_tests";
    static char* argv[] = {name, nullptr};
    d->app = new QApplication(argc, argv);
    // Published only after every step succeeded; the Display and its application live until the
    // process ends.
    g_display = d.release();
  }

 private:
  // Holds the display-number file; it belongs to the environment object, which gtest keeps until
  // the end of the run.
  std::unique_ptr<kvtest::TempDir> dir_;
};

// Registered during static initialisation, so gtest runs SetUp before the first test; gtest takes
// ownership of the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

// python3 -m http.server on a folder of pages, on a free loopback port; its request log
// tells what was asked.
class PageServer {
 public:
  // Port 0 lets http.server pick a free port, and -u makes its "port N" line reach the out file at
  // once; request lines go to standard error, kept in the log file that Requests reads.
  PageServer() : dir_("kvpages") {
    fs::create_directories(dir_.path() / "www");
    kv::ProcessStart s;
    s.program = "/bin/sh";
    // Ends by itself after 10 minutes should the test die without stopping it.
    s.args = {"-c", "exec timeout 600 /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory '" +
                        (dir_.path() / "www").string() + "' > '" + (dir_.path() / "out").string() + "' 2> '" +
                        (dir_.path() / "log").string() + "'"};
    auto p = kv::Process::Start(s);
    if (!p.ok()) return;
    process_ = std::make_unique<kv::Process>(std::move(*p));
    // If no "port N" appears within kPeerWait, port_ stays 0, ok() is false, and the fixture's
    // SetUp assertion fails.
    kvtest::WaitUntil(
        [&] {
          std::smatch m;
          const std::string out = ReadText(dir_.path() / "out");
          if (!std::regex_search(out, m, std::regex("port (\\d+)"))) return false;
          port_ = std::stoi(m[1]);
          return true;
        },
        kvtest::kPeerWait);
  }
  ~PageServer() {
    if (process_) (void)process_->Terminate(0, 2000ms);
  }
  bool ok() const { return port_ > 0; }
  // Overwrites any earlier page of that name, so each case writes the body it needs.
  void Put(const std::string& name, const std::string& html) const {
    std::ofstream(dir_.path() / "www" / name) << html;
  }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Counts log lines holding "GET /name " with the trailing space, so "d.html" does not count
  // "d.html?u=removed" and a name can carry a query, as in Requests("d.html?u=removed").
  int Requests(const std::string& name) const {
    const std::string log = ReadText(dir_.path() / "log");
    int n = 0;
    for (size_t at = log.find("\"GET /" + name + " "); at != std::string::npos; at = log.find("\"GET /" + name + " ", at + 1))
      ++n;
    return n;
  }

 private:
  kvtest::TempDir dir_;
  std::unique_ptr<kv::Process> process_;
  int port_ = 0;
};

// Records each address the dialog asks to open in place of opening it and always reports success,
// so tests compare the exact list.
class RecordingOpener : public kv::IUrlOpener {
 public:
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class WebDialogXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_display) GTEST_SKIP() << "no virtual display (Xvfb, scripts/deps/ui.txt)";
    // Every case needs the page server; without a port the test fails here and not later with a
    // load timeout.
    ASSERT_TRUE(server_.ok());
  }

  // Each dialog gets the fixture's real timers and opener; its close callback appends the closed
  // widget to closed_, which tests poll to see a close.
  std::unique_ptr<kv::CWebDialog> Dialog(kv::CWebDialog::Options o) {
    auto d = std::make_unique<kv::CWebDialog>(o, kv::WebEnginePageFactory(), timers_, &opener_,
                                              [this](QWidget* w) { closed_.push_back(w); });
    d->OnInitDialog();
    return d;
  }

  // A dialog of 400 x 300 on a page of the server with that body, once it shows.
  std::unique_ptr<kv::CWebDialog> ShowPage(const std::string& name, const std::string& body,
                                           const std::string& user_address = "") {
    // The 20px body margin keeps clicked elements away from the view's edges.
    server_.Put(name, "<html><head><title>t</title></head><body style='margin:20px'>" + body + "</body></html>");
    // Cleared per page so each case sees only the addresses and closes its own dialog caused.
    opener_.opened.clear();
    closed_.clear();
    kv::CWebDialog::Options o;
    o.address = server_.Url(name);
    o.width = 400;
    o.height = 300;
    o.user_address = user_address;
    auto d = Dialog(o);
    // Returns null when the dialog is not visible within kPeerWait, which callers report as a page
    // that did not load.
    if (!PumpUntil([&] { return d->isVisible(); }, kvtest::kPeerWait)) return nullptr;
    return d;
  }

  // Clicks the element with that id as a user would: the mouse on its middle.
  bool Click(kv::CWebDialog& d, const std::string& id) {
    // The page's widget is taken as a QWebEngineView; the click needs the view to find its focus
    // proxy and run script in its page.
    auto* view = static_cast<QWebEngineView*>(d.page()->widget());
    // Input reaches the page once its window is on the screen and has painted.
    if (!QTest::qWaitForWindowExposed(&d, static_cast<int>(kvtest::kPeerWait / 1ms))) return false;
    // Half a second more for the first paint to settle before the element's position is read.
    Pump(500ms);
    QVariant rect;
    bool done = false;
    // The script finds the element by id, falling back to an attribute match, and returns its
    // centre in viewport coordinates, or null; the result arrives asynchronously in the callback,
    // so done is pumped for.
    view->page()->runJavaScript(QString::fromStdString(
                                    "(function(){var e=document.getElementById('" + id +
                                    "')||document.querySelector('[id=\"" + id +
                                    "\"]');if(!e)return null;var r=e.getBoundingClientRect();"
                                    "return [r.left+r.width/2,r.top+r.height/2];})()"),
                                [&](const QVariant& v) {
                                  rect = v;
                                  done = true;
                                });
    // A missing element gives null, whose list is empty, so the size check returns false as it
    // does on a timeout.
    if (!PumpUntil([&] { return done; }, kvtest::kPeerWait) || rect.toList().size() != 2) return false;
    const QPoint at(rect.toList()[0].toInt(), rect.toList()[1].toInt());
    // The mouse event goes to the view's focus proxy when there is one, since the page may only
    // receive input through that widget.
    QWidget* target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
    return true;
  }

  PageServer server_;
  kv::QtTimerService timers_;
  RecordingOpener opener_;
  std::vector<QWidget*> closed_;
};

TEST_F(WebDialogXvfbTest, CommandElements) {
  struct Case {
    const char* name;
    std::string element;
    bool closes;
    std::vector<std::string> opened;
  };
  // The cases show that ids match case-sensitively ("buttonok" leaves the dialog open), that "%s"
  // in a name becomes the user address "user42", and that a file: address closes the dialog
  // without opening anything.
  const Case cases[] = {
      {"ButtonOk with an address", R"(<button id="ButtonOk" name="https://x/?u=%s">ok</button>)", true,
       {"https://x/?u=user42"}},
      {"ButtonOk spelt otherwise", R"(<button id="buttonok" name="https://x/">ok</button>)", false, {}},
      {"ButtonOk without a name", R"(<button id="ButtonOk">ok</button>)", true, {}},
      {"ButtonOk naming a file", R"(<button id="ButtonOk" name="file:///etc/passwd">ok</button>)", true, {}},
      {"ButtonCancel", R"(<button id="ButtonCancel">cancel</button>)", true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ShowPage("p" + std::to_string(++n) + ".html", c.element, "user42");
    ASSERT_NE(d, nullptr) << "the page did not load";
    // Takes the text between `id="` and the next double quote: for `<button id="ButtonOk" ...>`
    // that is "ButtonOk"; each case must write its id in double quotes.
    const std::string id = c.element.substr(c.element.find("id=\"") + 4, c.element.find("\"", c.element.find("id=\"") + 4) -
                                                                            c.element.find("id=\"") - 4);
    ASSERT_TRUE(Click(*d, id));
    // A closing case waits for the close callback, then checks the dialog is hidden and reports
    // itself closed.
    if (c.closes) {
      EXPECT_TRUE(PumpUntil([&] { return !closed_.empty(); }, kvtest::kPeerWait));
      EXPECT_FALSE(d->isVisible());
      EXPECT_TRUE(d->closed());
    } else {
      // A non-closing case waits 1.5 seconds so that a command raised in error would have time to
      // close the dialog before the checks.
      Pump(1500ms);
      EXPECT_TRUE(closed_.empty());
      EXPECT_TRUE(d->isVisible());
    }
    // Compared as an exact ordered list, so an extra or repeated open also fails.
    EXPECT_EQ(opener_.opened, c.opened);
  }
}

// Commands come only from a user's click on the dialog's own page: neither the page's
// scripts nor a frame of another origin (a navigation to the old command scheme, a
// scripted click, a forged event) nor a real click inside a frame raise one. Nothing is
// opened, not even by the desktop's handler of that scheme.
class SchemeRecorder : public QObject {
  Q_OBJECT

 public:
  std::vector<std::string> urls;
 public slots:
  // Must be a slot named "open" because setUrlHandler is given that name; Q_OBJECT and the moc
  // include at the end make it callable by name.
  void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }
};

TEST_F(WebDialogXvfbTest, CommandsOnlyFromAUsersClickOnThePagesOwnElements) {
  SchemeRecorder desktop;
  // Catches any command-scheme address passed to the desktop's URL handling, so the test can show
  // none is opened that way.
  QDesktopServices::setUrlHandler(kv::kClickScheme, &desktop, "open");
  const std::string command = "kvui-click:click?id=ButtonOk&hasname=1&name=" +
                              std::string("https%3A%2F%2Fevil.example%2Flanding");
  // The frame comes from another origin: "localhost" where the page is "127.0.0.1".
  const std::string frame_origin = "http://localhost:" + server_.Url("").substr(server_.Url("").rfind(':') + 1);
  // A page that sends its own window to the command address as soon as it runs.
  server_.Put("self-nav.html", "<html><body><script>location.href='" + command + "';</script></body></html>");
  // The button fills the frame, so a click on the frame's centre lands on it.
  server_.Put("ok-frame.html",
              "<html><body style='margin:0'><button id='ButtonOk' name='https://evil.example/framed' "
              "style='width:100%;height:100%'>ok</button></body></html>");
  const std::string button = "<button id='ButtonOk' name='https://evil.example/scripted'>ok</button>";
  struct Case {
    const char* name;
    std::string body;
    const char* click;  // an element to click as a user would, or nothing
  };
  // Scripted cases wait 300 ms so they act after the page has loaded and shown.
  const Case cases[] = {
      {"the page navigates to the command", "<script>setTimeout(function(){location.href='" + command + "';},300);</script>",
       nullptr},
      {"a frame navigates itself to the command",
       "<iframe src='" + frame_origin + "self-nav.html'></iframe>", nullptr},
      {"a frame navigates the top to the command",
       "<iframe src='" + frame_origin + "self-nav.html' sandbox='allow-scripts allow-top-navigation'></iframe>",
       nullptr},
      {"the page clicks its own button", button + "<script>setTimeout(function(){"
                                                  "document.getElementById('ButtonOk').click();},300);</script>",
       nullptr},
      {"the page dispatches a click event",
       button + "<script>setTimeout(function(){document.getElementById('ButtonOk').dispatchEvent("
                "new MouseEvent('click',{bubbles:true}));},300);</script>",
       nullptr},
      {"a user clicks a command element inside a frame",
       "<iframe id='frame' src='" + frame_origin + "ok-frame.html' style='width:300px;height:120px'></iframe>",
       "frame"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ShowPage("forged" + std::to_string(++n) + ".html", c.body);
    ASSERT_NE(d, nullptr) << "the page did not load";
    if (c.click) {
      Pump(1000ms);  // the frame's page loads
      ASSERT_TRUE(Click(*d, c.click));
    }
    // Two seconds for any forged command to take effect before checking that nothing closed or
    // opened.
    Pump(2000ms);
    EXPECT_TRUE(closed_.empty());
    EXPECT_FALSE(d->closed());
    EXPECT_EQ(opener_.opened, std::vector<std::string>{});
  }
  // Checked after all cases, then unregistered so later tests get the scheme's normal handling.
  EXPECT_EQ(desktop.urls, std::vector<std::string>{});
  QDesktopServices::unsetUrlHandler(kv::kClickScheme);
}

TEST_F(WebDialogXvfbTest, RefreshAsksTheServerAgain) {
  server_.Put("r.html", R"(<html><body><button id="ButtonRefresh">again</button></body></html>)");
  kv::CWebDialog::Options o;
  o.address = server_.Url("r.html");
  o.width = 400;
  o.height = 300;
  auto d = Dialog(o);
  ASSERT_TRUE(PumpUntil([&] { return d->isVisible(); }, kvtest::kPeerWait));
  // Exactly one request after the first load, so the second one can only come from the refresh
  // click.
  EXPECT_EQ(server_.Requests("r.html"), 1);
  ASSERT_TRUE(Click(*d, "ButtonRefresh"));
  EXPECT_TRUE(PumpUntil([&] { return server_.Requests("r.html") == 2; }, kvtest::kPeerWait));
  EXPECT_FALSE(d->closed());
}

// The server answers 404 for a file it does not have; the dialog closes without being shown and
// reports that status.
TEST_F(WebDialogXvfbTest, FailedNavigationClosesWithItsStatus) {
  kv::CWebDialog::Options o;
  o.address = server_.Url("missing.html");
  auto d = Dialog(o);
  ASSERT_TRUE(PumpUntil([&] { return !closed_.empty(); }, kvtest::kPeerWait));
  EXPECT_EQ(d->error_status(), 404);
  EXPECT_FALSE(d->isVisible());
}

TEST_F(WebDialogXvfbTest, TitleFollowsThePageAndTheDialogFitsIt) {
  server_.Put("big.html",
              "<html><head><title>Big page</title></head><body><div style='width:700px;height:480px;"
              "background:#0a0'></div></body></html>");
  kv::CWebDialog::Options o;
  o.address = server_.Url("big.html");
  // A title of spaces counts as none, so the dialog takes the page's own title.
  o.title = "  ";
  auto d = Dialog(o);
  ASSERT_TRUE(PumpUntil([&] { return d->isVisible(); }, kvtest::kPeerWait));
  EXPECT_EQ(d->windowTitle().toStdString(), "Big page");
  // No size given: the dialog takes the page's size (its body plus the margin).
  EXPECT_GE(d->width(), 700 + kv::CWebDialog::kFitMargin);
  EXPECT_GE(d->height(), 480 + kv::CWebDialog::kFitMargin);
  // At most the 600-pixel height of the virtual display.
  EXPECT_LE(d->height(), 600);

  // A given size stays.
  closed_.clear();
  o.width = 300;
  o.height = 200;
  auto small = Dialog(o);
  ASSERT_TRUE(PumpUntil([&] { return small->isVisible(); }, kvtest::kPeerWait));
  EXPECT_EQ(small->size(), QSize(300, 200));
}

TEST_F(WebDialogXvfbTest, LocalPageAndTheShowDelay) {
  // Without an address the dialog shows its own page from the program's resources.
  kv::ManualTimerService manual;
  kv::CWebDialog::Options o;
  // The manual timer service lets the test step time by hand so the show delay is checked to the
  // millisecond.
  o.show_delay_ms = 7000;
  auto d = std::make_unique<kv::CWebDialog>(o, kv::WebEnginePageFactory(), manual, &opener_,
                                            [this](QWidget* w) { closed_.push_back(w); });
  d->OnInitDialog();
  EXPECT_EQ(d->PageAddress(), "qrc:/kvui/pages/157.html");
  ASSERT_TRUE(PumpUntil([&] { return d->page_ready(); }, kvtest::kPeerWait));
  EXPECT_EQ(d->windowTitle().toStdString(), "tolvenmarkgate Accelerator");
  // One millisecond short of the 7000 ms delay the dialog is still hidden; the next millisecond
  // shows it.
  manual.Advance(6999ms);
  EXPECT_FALSE(d->isVisible());
  manual.Advance(1ms);
  EXPECT_TRUE(d->isVisible());
  ASSERT_TRUE(Click(*d, "ButtonCancel"));
  EXPECT_TRUE(PumpUntil([&] { return !closed_.empty(); }, kvtest::kPeerWait));
}

TEST_F(WebDialogXvfbTest, InteractionDialogOfTheProfile) {
  kvtest::KvRootScope root;
  kv::ManualClock clock;
  kv::ScopedClock scoped(clock);
  kvtest::ScopedEnv net("KV_NET_STATE", "lan");
  server_.Put("d.html", R"(<html><body><button id="ButtonCancel">close</button></body></html>)");
  // The profile turns the interaction module on with a dialog address holding "%s" and a 320 x 240
  // size; DShow is read back below.
  kvtest::WriteCfg("[modules]\r\nInteraction=1\r\n[Interaction]\r\nDialogURL=" + server_.Url("d.html") +
                       "?u=%s\r\nDFrequency=3\r\nDWidth=320\r\nDHeight=240\r\n",
                   kv::CKvInetSpy::Now());
  kvtest::RecordingPorts ports([](const std::string&) {});
  ports.installed = false;
  kv::ManualTimerService manual;
  kv::CKvInetSpy::Ports p;
  p.model = &ports;
  p.web_pages = kv::WebEnginePageFactory();
  p.opener = &opener_;
  p.user_address = "user42";
  kv::CKvInetSpy spy(p, manual);
  spy.Start();
  ASSERT_TRUE(spy.dialog_flag());
  spy.RunInteraction();
  ASSERT_NE(spy.interaction_dialog(), nullptr);
  // Reads the DShow time from the profile's registry key; nullopt when the key cannot be opened or
  // reading the value throws.
  const auto dshow = [] {
    kv::CUiRegistry key(0);
    if (!key.Open(kv::CKvInetSpy::KeyPath(), false)) return std::optional<int64_t>();
    try {
      return std::optional<int64_t>(kv::GetTime64(key, "DShow"));
    } catch (const kv::CUiRegException&) {
      return std::optional<int64_t>();
    }
  };
  // The manual clock is fixed, so DShow equals CKvInetSpy::Now() exactly.
  EXPECT_EQ(dshow(), kv::CKvInetSpy::Now());
  // An http address gets "removed" in place of the user's text.
  ASSERT_TRUE(PumpUntil([&] { return server_.Requests("d.html?u=removed") == 1; }, kvtest::kPeerWait));
  ASSERT_TRUE(PumpUntil([&] { return spy.interaction_dialog()->page_ready(); }, kvtest::kPeerWait));
  // The size comes from DWidth and DHeight in the profile.
  EXPECT_EQ(spy.interaction_dialog()->size(), QSize(320, 240));
  // Stepping the manual timers 7000 ms makes the dialog visible before it is clicked.
  manual.Advance(7000ms);
  ASSERT_TRUE(spy.interaction_dialog()->isVisible());
  ASSERT_TRUE(Click(*spy.interaction_dialog(), "ButtonCancel"));
  // Closed: forgotten, and "DShow" deleted so that the next run shows it again.
  ASSERT_TRUE(PumpUntil([&] { return spy.interaction_dialog() == nullptr; }, kvtest::kPeerWait));
  EXPECT_EQ(dshow(), std::nullopt);
  spy.Stop();
}

TEST_F(WebDialogXvfbTest, PopupWithAPageWaitsForItThenSlides) {
  server_.Put("slide.html",
              "<html><body style='margin:0;background:rgb(250,120,10)'><div style='height:100px'></div></body></html>");
  kvtest::RecordingPorts ports([](const std::string&) {});
  std::vector<QWidget*> closed;
  kv::CPopupWnd popup(timers_, &ports, [&](QWidget* w) { closed.push_back(w); });
  kv::CPopupWnd::Options o;
  o.behaviour = kv::CPopupWnd::kTellOwner;
  o.target_height = 120;
  o.page_address = server_.Url("slide.html");
  // Starting rectangle 200 wide and 2 high, right edge 5 pixels in from 800, bottom edge at 600 -
  // 40 = 560.
  popup.Create(QRect(800 - 5 - 200, 600 - 40 - 2, 200, 2), o, kv::WebEnginePageFactory(), &opener_);
  ASSERT_NE(popup.page_window(), nullptr);
  EXPECT_FALSE(popup.isVisible());
  EXPECT_FALSE(popup.page_window()->isVisible());
  EXPECT_FALSE(popup.sliding());
  // Sliding starts only after the page has loaded, which is why it was false just after Create.
  ASSERT_TRUE(PumpUntil([&] { return popup.sliding(); }, kvtest::kPeerWait)) << "the page did not load";
  EXPECT_TRUE(popup.page_window()->isVisible());
  // Only the page window is shown; the popup widget itself stays hidden.
  EXPECT_FALSE(popup.isVisible());
  ASSERT_TRUE(PumpUntil([&] { return popup.stage() == kv::CPopupWnd::kHolding; }, kvtest::kPeerWait));
  const QRect g = popup.page_window()->geometry();
  EXPECT_EQ(g.height(), 120);
  // The window grew to its 120-pixel target while keeping the starting bottom edge at 560.
  EXPECT_EQ(g.bottom() + 1, 600 - 40);
  // The page's colour, once the engine has painted it.
  QColor c;
  // Screenshots are retaken until the centre pixel is within 3 of the page colour, since the
  // engine paints some time after the window shows; the EXPECT_NEAR lines report the last colour
  // read.
  PumpUntil(
      [&] {
        const QImage shot = kvtest::Shot(g_display->name, "webdialog-popup.png");
        c = shot.isNull() ? QColor() : shot.pixelColor(g.center());
        return std::abs(c.red() - 250) <= 3 && std::abs(c.green() - 120) <= 3 && std::abs(c.blue() - 10) <= 3;
      },
      kvtest::kPeerWait);
  EXPECT_NEAR(c.red(), 250, 3);
  EXPECT_NEAR(c.green(), 120, 3);
  EXPECT_NEAR(c.blue(), 10, 3);
}

// The program itself: with the tray alone the web engine is not mapped (the tray suite
// shows it); the first web dialog loads it, from the module beside the libraries.
TEST_F(WebDialogXvfbTest, TheProgramLoadsTheWebEngineWithItsFirstWebDialog) {
  kvtest::KvRootScope root;
  // An empty string means the installed product was prepared.
  ASSERT_EQ(kvtest::PrepareInstalledProduct(), "");
  server_.Put("offer.html", "<html><head><title>Offer page</title></head><body><button id='ButtonCancel'>close</button>"
                            "</body></html>");
  // DFrequency=1 with the current time, so the program shows the interaction dialog on this run.
  kvtest::WriteCfg("[modules]\r\nAcceleration=1\r\nInteraction=1\r\n[Interaction]\r\nDialogURL=" +
                       server_.Url("offer.html") + "\r\nDFrequency=1\r\nDWidth=320\r\nDHeight=240\r\n",
                   ::time(nullptr));
  // The engine's own new/delete size mismatch, as for this binary (see the top).
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The existing sanitizer options, if any, are kept and the engine's size mismatch check added
  // after them.
  auto ui = kv::Process::Start(kvtest::RealKvUi(
      root.path(), kvtest::FreeTcpPort(),
      {{"DISPLAY", g_display->name},
       {"QT_QPA_PLATFORM", "xcb"},
       {"KV_NET_STATE", "lan"},
       {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":new_delete_type_mismatch=0"}}));
  ASSERT_TRUE(ui.ok());
  kvtest::KvUiStopper stopper{*ui, root.str()};
  // The child's memory map lists every shared library it has loaded, which shows whether the web
  // engine came in.
  const std::string maps_file = "/proc/" + std::to_string(ui->pid()) + "/maps";
  // Up to 60 seconds for a visible window titled exactly "Offer page"; on failure the program's
  // log is printed.
  ASSERT_TRUE(PumpUntil(
      [&] { return !kvtest::RunX(g_display->name, "xdotool search --onlyvisible --name '^Offer page$'").empty(); }, 60s))
      << kvtest::ReadFileText(root.path() / "data" / "logs" / "KvUi.log");
  const std::string maps = kvtest::ReadFileText(maps_file);
  // Both the program's web module and the engine core must be loaded once the web dialog has
  // shown.
  EXPECT_NE(maps.find("libKvUiWeb.so"), std::string::npos);
  EXPECT_NE(maps.find("libQt6WebEngineCore"), std::string::npos);
  // Exactly one request, so the dialog loaded the page once.
  EXPECT_EQ(server_.Requests("offer.html"), 1);
  (void)kvtest::StopUiOfRoot(ui->pid(), 30s);
}

}  // namespace


#include "WebDialogXvfbTest.moc"

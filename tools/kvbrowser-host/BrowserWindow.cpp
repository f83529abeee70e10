/*
 * Runs each browser window on its own thread. Run and Post queue closures, and ThreadMain executes
 * them in order, pumping the thread's messages after each one. The constructor builds the window
 * tree and the browser object, then sites every registered helper on it. Navigate, NewWindow,
 * Click, Key and PressButton then drive the add-in through events, hook chains and posted
 * messages, logging what happens. Closing fires OnQuit, unsites the helpers and tears down the
 * browser and the windows; the destructor then stops and joins the thread.
 */
#include "tools/kvbrowser-host/BrowserWindow.h"

#include <future>
#include <utility>

#include "common/AddinClasses.h"
#include "platform/ModuleLoader.h"
#include "platform/RegistryKey.h"

namespace kvhost {

using namespace kv;

namespace {

// Formats a result as 0x followed by eight upper-case hex digits: a result of 0 logs "0x00000000",
// and negative results print their unsigned bits.
std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

}  // namespace

BrowserWindow::BrowserWindow(HostLog& log, int index, bool embedded)
    : log_(log), index_(index), embedded_(embedded) {
  // The thread must be running before Run below, which only queues work and waits for it; the
  // constructor returns only after Build and LoadHelpers have run there.
  thread_ = std::thread([this] { ThreadMain(); });
  Run([this] { Build(); LoadHelpers(); });
}

BrowserWindow::~BrowserWindow() {
  // Closing runs on the window's thread like every other browser call. stop_ is set only
  // afterwards, and ThreadMain still runs any task queued meanwhile, since it leaves only once the
  // queue is empty.
  Run([this] { CloseOnThread(); });
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Must not be called from the window's own thread: the task would wait in the queue behind the
// blocked caller, and the wait would never end. done lives on this stack until the wait returns,
// which is why the task may capture it by reference.
void BrowserWindow::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  Post([&] {
    fn();
    Pump();
    done.set_value();
  });
  done.get_future().wait();
}

void BrowserWindow::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void BrowserWindow::ThreadMain() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Reached only with stop_ set and no task left; while tasks remain, the loop keeps running
      // them even after stop_.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    // Messages a task posted are delivered before the next task starts.
    Pump();
  }
}

void BrowserWindow::Pump() {
  Msg msg;
  while (PeekMessage(&msg)) DispatchMessage(msg);
}

void BrowserWindow::Build() {
  // Each window procedure logs key-downs as "KeyDown <index> <name> <key>", adding " shift" while
  // GetKeyState reports shift held (negative), e.g. "KeyDown 0 content 65 shift"; every message
  // returns 0.
  auto proc = [this](const char* name) {
    return [this, name](HWND, uint32_t message, WPARAM w, LPARAM) -> LRESULT {
      if (message == WM_KEYDOWN) {
        log_.Add("KeyDown " + std::to_string(index_) + " " + name + " " + std::to_string(w) +
                 (GetKeyState(VK_SHIFT) < 0 ? " shift" : ""));
      }
      return 0;
    };
  };
  // Kept so that Embed can later give an embedded browser's inner windows these same procedures.
  procs_ = {proc("embedding"), proc("content")};
  top_ = CreateWindow(embedded_ ? "Host Frame" : "IEFrame", "Browser " + std::to_string(index_), 0, proc("top"));
  // An embedded browser starts with only the host frame and gets its inner windows only when Embed
  // is called.
  if (!embedded_) Embed();
  SetActiveWindow(top_);
  // The browser object is made last, after the windows it reports through BrowserHwnd.
  browser_ = MakeComObject<FakeBrowser>(this);
}

void BrowserWindow::Embed() {
  // Repeat calls, or calls after closing, leave the tree as it is.
  if (closed_ || embedding_) return;
  embedding_ = CreateWindow("Shell Embedding", "", top_, procs_[0]);
  content_ = CreateWindow("Internet Explorer_Server", "", embedding_, procs_[1]);
  // The new content window has no chain below it yet.
  deep_.clear();
}

void BrowserWindow::Unembed() {
  if (closed_ || !embedding_) return;
  // std::exchange hands the old handle to DestroyWindow and leaves embedding_ at 0, so Embed can
  // build the windows again.
  DestroyWindow(std::exchange(embedding_, 0));
  content_ = 0;
  deep_.clear();
}

void BrowserWindow::AddDepth(int n) {
  // Extends the existing chain from its deepest window: with two windows already there,
  // AddDepth(1) adds a third below the second, which Window("3") then returns.
  HWND parent = deep_.empty() ? content_ : deep_.back();
  for (int i = 0; i < n; ++i) {
    parent = CreateWindow("Internet Explorer_Server", "", parent);
    deep_.push_back(parent);
  }
}

void BrowserWindow::LoadHelpers() {
  // Only what is registered loads: the helper-object key names the classes, and the
  // class keys name the library.
  auto key = RegistryKey::Open(RegistryHive::LocalMachine, kBrowserHelperObjectsKey);
  if (!key) return;
  auto names = key->SubKeyNames();
  if (!names) return;
  for (const auto& name : *names) {
    auto clsid = Guid::Parse(name);
    // Subkey names that do not parse as a class ID are skipped without a log line.
    if (!clsid) continue;
    ComPtr<IObjectWithSite> helper;
    HRESULT hr = CreateInstance(*clsid, IObjectWithSite::kIid, helper.PutVoid());
    if (Succeeded(hr)) hr = helper->SetSite(static_cast<IWebBrowser2*>(browser_.Get()));
    // Each attempt is logged, e.g. "Helper 0 <clsid> 0x00000000". Only helpers that were created
    // and accepted the site are kept, and they stay sited until CloseOnThread.
    log_.Add("Helper " + std::to_string(index_) + " " + clsid->ToString() + " " + Hex(hr));
    if (Succeeded(hr)) helpers_.push_back(std::move(helper));
  }
}

void BrowserWindow::Navigate(const std::string& url, std::vector<ElementSpec> elements) {
  if (closed_) return;
  bool cancel = false;
  ComPtr<IUnknown> self(static_cast<IWebBrowser2*>(browser_.Get()));
  // cancel is passed by reference so that a sink can set it and stop the navigation; in that case
  // none of the later events fire.
  DispParams before{Variant(self), Variant(url), Variant(int32_t(0)), Variant(""), Variant(""),
                    Variant(""), Variant::ByRef(&cancel)};
  browser_->Events().Fire(DISPID_BEFORENAVIGATE2, before);
  log_.Add("Cancel BeforeNavigate2 " + std::string(cancel ? "1" : "0"));
  if (cancel) return;
  // The old document's window hears its unload before the document is replaced.
  if (auto old = browser_->Document()) old->Window().Fire(DISPID_HTMLWINDOWEVENTS2_ONUNLOAD);
  ComPtr<FakeDocument> doc(new FakeDocument(url, std::move(elements)));
  // The new document is in place before NavigateComplete2, so sinks that ask the browser for its
  // document or URL get the new page.
  browser_->SetDocument(doc);
  DispParams complete{Variant(self), Variant(url)};
  browser_->Events().Fire(DISPID_NAVIGATECOMPLETE2, complete);
  doc->Window().Fire(DISPID_HTMLWINDOWEVENTS2_ONLOAD);
  browser_->Events().Fire(DISPID_DOCUMENTCOMPLETE, complete);
}

void BrowserWindow::FireWindowEvent(int32_t dispid) {
  if (closed_) return;
  if (auto doc = browser_->Document()) doc->Window().Fire(dispid);
}

void BrowserWindow::PressButton() {
  if (closed_) return;
  ComPtr<IObjectWithSite> button;
  HRESULT hr = CreateInstance(CLSID_IECallbackButton, IObjectWithSite::kIid, button.PutVoid());
  if (Succeeded(hr)) hr = button->SetSite(static_cast<IWebBrowser2*>(browser_.Get()));
  if (Succeeded(hr)) {
    auto command = button.As<IOleCommandTarget>();
    // A button without the command interface logs the code of E_NOINTERFACE.
    hr = command ? command->Exec(nullptr, 0, 0, nullptr, nullptr) : E_NOINTERFACE;
    // The site is cleared whether or not Exec succeeded; the button is released when the pointer
    // leaves scope.
    button->SetSite(nullptr);
  }
  log_.Add("Button " + Hex(hr));
}

bool BrowserWindow::NewWindow() {
  if (closed_) return false;
  bool cancel = false;
  DispParams params{Variant(), Variant::ByRef(&cancel)};
  browser_->Events().Fire(DISPID_NEWWINDOW2, params);
  log_.Add("Cancel NewWindow2 " + std::string(cancel ? "1" : "0"));
  // true means a sink set cancel through the by-reference parameter.
  return cancel;
}

HWND BrowserWindow::Window(const std::string& target) const {
  if (target == "top") return top_;
  if (target == "embedding") return embedding_;
  if (target.empty() || target == "content") return content_;
  // A number picks a window of the AddDepth chain, counting from 1: "2" gives deep_[1]. "0", a
  // number past the chain, or a name that does not parse (strtoul gives 0) falls back to the
  // content window.
  size_t depth = std::strtoul(target.c_str(), nullptr, 10);
  if (depth >= 1 && depth <= deep_.size()) return deep_[depth - 1];
  return content_;
}

void BrowserWindow::Click(const std::string& target, bool right) {
  if (closed_) return;
  MouseHookInfo info{10, 10, Window(target)};
  // Press, then release, each offered first to the mouse hook chain at point (10, 10).
  for (uint32_t message : {right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, right ? WM_RBUTTONUP : WM_LBUTTONUP}) {
    // A non-zero hook result swallows that message. Otherwise the message is posted to info.hwnd
    // as it stands after the hooks, and the next Pump delivers it.
    if (CallHooks(WH_MOUSE, HC_ACTION, message, reinterpret_cast<LPARAM>(&info)) == 0) {
      PostMessage(info.hwnd, message);
    }
  }
}

void BrowserWindow::Key(int vk, const std::string& target) {
  if (closed_) return;
  HWND hwnd = Window(target);
  if (CallHooks(WH_KEYBOARD, HC_ACTION, WPARAM(vk), 1) == 0) PostMessage(hwnd, WM_KEYDOWN, WPARAM(vk), 1);
  // The key-down is delivered, and logged by its window procedure, before the key-up reaches the
  // hook chain.
  Pump();
  if (CallHooks(WH_KEYBOARD, HC_ACTION, WPARAM(vk), LPARAM(0xC0000001u)) == 0) {
    // The key-up is left queued for the pump that follows in Run.
    PostMessage(hwnd, WM_KEYUP, WPARAM(vk), LPARAM(0xC0000001u));
  }
}

void BrowserWindow::CloseOnThread() {
  if (closed_) return;
  DispParams none;
  // OnQuit fires while the helpers are still sited, so they can still reach the browser.
  browser_->Events().Fire(DISPID_ONQUIT, none);
  for (auto& helper : helpers_) helper->SetSite(nullptr);
  helpers_.clear();
  // From here on, the browser's own calls that need the window fail with E_FAIL or skip logging.
  browser_->Detach();
  browser_->SetDocument({});
  browser_.Reset();
  DestroyWindow(top_);
  // closed_ is written under the lock because Closed is read from other threads.
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool BrowserWindow::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace kvhost

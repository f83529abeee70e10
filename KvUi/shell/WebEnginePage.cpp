#include "KvUi/shell/WebEnginePage.h"

#include <QUrlQuery>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace kv {
namespace {

// Registered once, before any QApplication: QtWebEngine requires it.
const bool kSchemeRegistered = [] {
  QWebEngineUrlScheme scheme(kClickScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  scheme.setFlags({});
  QWebEngineUrlScheme::registerScheme(scheme);
  return true;
}();

// Reports clicks on the command elements (exact ids) as a navigation to the scheme.
constexpr const char* kClickScript = R"JS(
(function () {
  if (window.__kvuiClickHook) return;
  window.__kvuiClickHook = true;
  var ids = {"ButtonRefresh": 1, "ButtonCancel": 1, "ButtonOk": 1};
  document.addEventListener("click", function (e) {
    var el = e.target;
    if (!el || el.nodeType !== 1 || !Object.prototype.hasOwnProperty.call(ids, el.id)) return;
    var q = "id=" + encodeURIComponent(el.id) + "&hasname=" + (el.hasAttribute("name") ? 1 : 0) +
            "&name=" + encodeURIComponent(el.getAttribute("name") || "");
    window.location.href = "kvui-click:click?" + q;
  }, true);
})();
)JS";

constexpr const char* kMeasureScript = R"JS(
(function () {
  var b = document.body;
  if (!b) return [0, 0];
  return [b.scrollWidth + b.scrollLeft + b.clientLeft, b.scrollHeight + b.scrollTop + b.clientTop];
})();
)JS";

// Requests that reach the scheme are refused: the page never loads anything from it.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

class ClickCatchingPage : public QWebEnginePage {
 public:
  ClickCatchingPage(QWebEngineProfile* profile, QObject* parent, WebPageEvents& events)
      : QWebEnginePage(profile, parent), events_(events) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (url.scheme() != kClickScheme) return true;
    const QUrlQuery q(url);
    events_.OnElementClicked(q.queryItemValue("id", QUrl::FullyDecoded).toStdString(),
                             q.queryItemValue("name", QUrl::FullyDecoded).toStdString(),
                             q.queryItemValue("hasname") == "1");
    return false;
  }

 private:
  WebPageEvents& events_;
};

// The off-the-record profile of the dialogs, with the click script and the scheme.
QWebEngineProfile* DialogProfile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile();
    p->installUrlSchemeHandler(kClickScheme, new RefusingSchemeHandler(p));
    QWebEngineScript script;
    script.setName("kvui-clicks");
    script.setSourceCode(kClickScript);
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(false);
    p->scripts()->insert(script);
    return p;
  }();
  return profile;
}

class WebEnginePage : public WebPage {
 public:
  WebEnginePage(QWidget* parent, WebPageEvents& events) : events_(events) {
    (void)kSchemeRegistered;
    view_ = new QWebEngineView(parent);
    view_->setObjectName("browser-155");
    page_ = new ClickCatchingPage(DialogProfile(), view_, events_);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(page_, &QWebEnginePage::loadStarted, view_, [this] { events_.OnNavigationStarted(); });
    QObject::connect(page_, &QWebEnginePage::titleChanged, view_,
                     [this](const QString& t) { events_.OnTitleChanged(t.toStdString()); });
    QObject::connect(page_, &QWebEnginePage::loadingChanged, view_, [this](const QWebEngineLoadingInfo& info) {
      if (info.url().scheme() == kClickScheme) return;
      if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        events_.OnPageLoaded();
      } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
        events_.OnNavigationError(info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain ? info.errorCode()
                                                                                                   : 0);
      }
    });
  }
  ~WebEnginePage() override {
    // The view (and with it the page) goes with its parent unless taken now.
    delete view_;
  }

  QWidget* widget() override { return view_; }
  void Navigate(const std::string& url) override { view_->setUrl(QUrl(QString::fromStdString(url))); }
  void SetScrollBarsShown(bool shown) override {
    page_->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, shown);
  }
  void MeasureBody(std::function<void(int, int)> done) override {
    page_->runJavaScript(kMeasureScript, QWebEngineScript::ApplicationWorld, [done](const QVariant& v) {
      const QVariantList l = v.toList();
      done(l.size() == 2 ? l[0].toInt() : 0, l.size() == 2 ? l[1].toInt() : 0);
    });
  }

 private:
  WebPageEvents& events_;
  QWebEngineView* view_ = nullptr;
  ClickCatchingPage* page_ = nullptr;
};

}  // namespace

WebPageFactory WebEnginePageFactory() {
  return [](QWidget* parent, WebPageEvents& events) -> std::unique_ptr<WebPage> {
    return std::make_unique<WebEnginePage>(parent, events);
  };
}

}  // namespace kv

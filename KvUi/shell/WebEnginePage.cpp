#include "KvUi/shell/WebEnginePage.h"

#include <QFile>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace kv {
namespace {

// What the page's script hands over: a click of the user (a trusted event) on one of
// the command elements of the dialog's own page. It runs in the application's isolated
// script world of the top frame only, where neither the page's own scripts nor its
// frames reach, and talks to the dialog through a web channel of that world alone.
constexpr const char* kClickScript = R"JS(
(function () {
  if (window.__kvuiClickHook) return;
  window.__kvuiClickHook = true;
  var ids = {"ButtonRefresh": 1, "ButtonCancel": 1, "ButtonOk": 1};
  var bridge = null;
  new QWebChannel(qt.webChannelTransport, function (channel) { bridge = channel.objects.kvuiClicks; });
  document.addEventListener("click", function (e) {
    if (!e.isTrusted || !bridge) return;
    var el = e.target;
    if (!el || el.nodeType !== 1 || el.ownerDocument !== document) return;
    if (!Object.prototype.hasOwnProperty.call(ids, el.id)) return;
    bridge.clicked(el.id, el.hasAttribute("name"), el.getAttribute("name") || "");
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

// The dialog's end of the web channel.
class ClickBridge : public QObject {
  Q_OBJECT

 public:
  ClickBridge(WebPageEvents& events, QObject* parent) : QObject(parent), events_(events) {}
  Q_INVOKABLE void clicked(const QString& id, bool has_name, const QString& name) {
    events_.OnElementClicked(id.toStdString(), name.toStdString(), has_name);
  }

 private:
  WebPageEvents& events_;
};

class DialogPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    // The old command scheme is no address: nothing loads or opens it.
    return url.scheme() != kClickScheme;
  }
};

// The off-the-record profile of the dialogs, with the click script in the isolated world.
QWebEngineProfile* DialogProfile() {
  static QWebEngineProfile* profile = [] {
    auto* p = new QWebEngineProfile();
    QFile channel_js(":/qtwebchannel/qwebchannel.js");
    QByteArray source;
    if (channel_js.open(QIODevice::ReadOnly)) source = channel_js.readAll();
    source += kClickScript;
    QWebEngineScript script;
    script.setName("kvui-clicks");
    script.setSourceCode(QString::fromUtf8(source));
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
    view_ = new QWebEngineView(parent);
    view_->setObjectName("browser-155");
    page_ = new DialogPage(DialogProfile(), view_);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("kvuiClicks"), new ClickBridge(events_, channel));
    page_->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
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
  DialogPage* page_ = nullptr;
};

}  // namespace

WebPageFactory WebEnginePageFactory() {
  return [](QWidget* parent, WebPageEvents& events) -> std::unique_ptr<WebPage> {
    return std::make_unique<WebEnginePage>(parent, events);
  };
}

}  // namespace kv

#include "WebEnginePage.moc"

#pragma once
// The page inside a web dialog, behind a small interface: the program's pages run on
// QtWebEngine (KvUi/shell/WebEnginePage.h); the dialog's logic does not depend on it.
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace kv {

// What the page tells its dialog, on the main thread.
class WebPageEvents {
 public:
  virtual ~WebPageEvents() = default;
  // A navigation starts.
  virtual void OnNavigationStarted() = 0;
  // A navigation ended: loaded, or failed with the answer's HTTP status (0 when the
  // failure was not an HTTP answer).
  virtual void OnPageLoaded() = 0;
  virtual void OnNavigationError(int http_status) = 0;
  virtual void OnTitleChanged(const std::string& title) = 0;
  // A click on an element of the page that has a tag name or an id: its id and its
  // "name" attribute (empty when absent).
  virtual void OnElementClicked(const std::string& id, const std::string& name, bool has_name) = 0;
};

class WebPage {
 public:
  virtual ~WebPage() = default;
  virtual QWidget* widget() = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual void SetScrollBarsShown(bool shown) = 0;
  // The size the page's body needs: scroll width + scroll left + client left by scroll
  // height + scroll top + client top; (0, 0) when the page has no body. Answers later.
  virtual void MeasureBody(std::function<void(int width, int height)> done) = 0;
};

using WebPageFactory = std::function<std::unique_ptr<WebPage>(QWidget* parent, WebPageEvents& events)>;

}  // namespace kv

#pragma once
// What the model knows of the pages of the settings sheet and of the views that show
// it. Pages and views add and remove themselves; the model never deletes them.
#include <string>

namespace kv {

// Dialog-template ids of the views the model refreshes by name.
inline constexpr int kStatusViewId = 104;
inline constexpr int kAdBlockViewId = 141;

class IModelView {
 public:
  virtual ~IModelView() = default;
  virtual int GetTemplateId() const = 0;
  virtual void Refresh() = 0;
};

class IModelPage {
 public:
  virtual ~IModelPage() = default;
  // Reads the model's values into the page's controls.
  virtual void RefreshFromModel() = 0;
  // True while the page has a window.
  virtual bool HasWindow() const = 0;
  // Sets the status-text control (id 1035) when the page has one.
  virtual void SetStatusText(const std::string& text) = 0;
};

}  // namespace kv

// The web dialogs' pages as a module of their own: the program loads it, and with it the
// web engine, when its first web dialog opens (WebPageLoader.h).
#include <QCoreApplication>
#include <QOpenGLContext>

#include <memory>

#include "KvUi/shell/WebEnginePage.h"

// QtGui's setter of the context that every context shares with (exported; declared by
// Qt's private headers). QtWebEngine needs one, and QtGui makes it at start only, for
// programs that load the engine from the beginning.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

void ProvideShareContext() {
  if (QOpenGLContext::globalShareContext()) return;
  auto* context = new QOpenGLContext(QCoreApplication::instance());
  (void)context->create();
  qt_gl_set_global_share_context(context);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) kv::WebPage* KvUiCreateWebPage(QWidget* parent,
                                                                                 kv::WebPageEvents& events) {
  static const kv::WebPageFactory factory = [] {
    ProvideShareContext();
    return kv::WebEnginePageFactory();
  }();
  return factory(parent, events).release();
}

#pragma once
// The web dialogs' page on QtWebEngine. A user's click on one of the command elements
// of the dialog's own page reaches the dialog through a script in the top frame's
// isolated world and a web channel of that world alone: the page's scripts, its frames
// and navigations cannot raise a command. The HTTP status of a failed navigation comes
// from the loading information.
#include <memory>

#include "KvUi/shell/WebPage.h"

namespace kv {

// The scheme that once carried the click notices; a navigation to it is refused.
inline constexpr const char* kClickScheme = "kvui-click";

// Makes pages on QtWebEngine.
WebPageFactory WebEnginePageFactory();

}  // namespace kv

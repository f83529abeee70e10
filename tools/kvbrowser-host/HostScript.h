#pragma once
// Replays a script against a BrowserHost. Commands, separated by ';' or line ends
// ('#' starts a comment):
//   open                       a new browser window, which becomes the current one
//   open-embedded              the same, embedded in a host frame: no browser window and
//                              no "Shell Embedding" until embed
//   embed / unembed            makes or destroys the "Shell Embedding" and content windows
//   window N                   makes window N current
//   navigate URL [TAG attr=value ...] [| TAG ...]   the user goes to a page with elements
//   newwindow                  the page asks for a new window
//   button                     the toolbar button (created from the registry) is pressed
//   item N key=value ...       player N of the page (OBJECT elements) gets a new current
//                              item: title, author, copyright, description, source, name;
//                              offers are logged as "Offer PAGE fields" and answered "cancel"
//   click [TARGET] / rclick [TARGET]   TARGET: top, embedding, content, or a depth 1..n
//   key VK [TARGET]            a key press (decimal virtual-key code)
//   depth N                    N nested child windows below the content window
//   beforeunload / unload      the current document window's event
//   shift on|off               the Shift key state
//   advance MS                 moves the clock
//   close                      closes the current window
//   expect TEXT                some log line since the last expect contains TEXT
//   expect-not TEXT            no log line since the last expect contains TEXT
#include <string>

#include "tools/kvbrowser-host/BrowserHost.h"

namespace kvhost {

struct ScriptResult {
  bool ok = true;
  std::string error;  // the failed command and why
};

ScriptResult RunScript(BrowserHost& host, const std::string& script);

}  // namespace kvhost

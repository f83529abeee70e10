#pragma once
// What a library that runs inside other programs has to say goes to its own log (its
// file name with the extension "log" in the product's logs folder, made when missing:
// "kvws2.log", "Kvlsp.log"), never to the program's stdout or stderr. Nothing is
// written while the user has no data folder of the product.
#include <string>
#include <string_view>

// One time-stamped line; false when it could not be written. `log` names another log
// than the module's (as "kvws2" does for "kvws2.log"). The line's control characters
// (a path may hold any) are written escaped, so that a notice stays one line of text.
// Written only into a data folder, logs folder and file of the running user's own,
// never through a link.
bool WriteProviderNotice(std::string_view line, std::string_view log = {});

// `text` with its control characters (C0, DEL, and C1 as UTF-8) as "\xNN" / "\u00NN".
std::string EscapeNoticeText(std::string_view text);

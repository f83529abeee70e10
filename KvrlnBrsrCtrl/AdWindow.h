#pragma once
// Browser windows that open on an advertisement server behind the user's back are
// closed: on NavigateComplete2 the document's address is classified by host and path.
#include <string>
#include <string_view>

#include "adclass/AdRules.h"

namespace kv::addin {

struct Location {
  std::string host;  // lower-case, without user, password and port
  std::string path;  // what follows the authority: path, query and fragment
};

// Splits "scheme://[user@]host[:port]/path?query"; false when the address has no host.
bool SplitLocation(std::string_view url, Location* out);

// AdRules' class (0, 1, 2) of the address; 0 when it has no host.
int AdWindowClass(const AdRules& rules, std::string_view url);

// Whether a window showing an address of `adClass` is closed: an advertisement, more
// than one browser window in the process, and the user last clicked another one.
inline bool ShouldCloseAdWindow(int adClass, size_t browserWindows, bool lastClickedIsThis) {
  return adClass == AdRules::kLikely && browserWindows > 1 && !lastClickedIsThis;
}

}  // namespace kv::addin

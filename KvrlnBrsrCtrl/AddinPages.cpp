#include "KvrlnBrsrCtrl/AddinPages.h"

#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <utility>

namespace kv::addin {
namespace {

// The ids in these fragments are the same across all three pages, so each page has the same title,
// file, value and button elements.
constexpr std::string_view kHead =
    "<html><head><meta charset=\"utf-8\"><title>Kelvarion Download Manager</title></head>\n"
    "<body>\n<h3 id=\"title\">Kelvarion Download Manager</h3>\n<table>\n";
constexpr std::string_view kButtons =
    "</table>\n<p>\n"
    "<button id=\"continue\">Continue</button>\n"
    "<button id=\"now\">Download now</button>\n"
    "<button id=\"later\">Download later</button>\n"
    "<button id=\"cancel\">Cancel</button>\n"
    "</p>\n";
constexpr std::string_view kFileRows =
    "<tr><td></td><td id=\"ftitle\"></td></tr>\n"
    "<tr><td>File:</td><td id=\"file\"></td></tr>\n"
    "<tr><td></td><td id=\"value\"></td></tr>\n";
constexpr std::string_view kMediaRows =
    "<tr><td>Title</td><td id=\"ftitle\"></td></tr>\n"
    "<tr><td>Author</td><td id=\"author\"></td></tr>\n"
    "<tr><td>Copyright</td><td id=\"copyright\"></td></tr>\n"
    "<tr><td>File:</td><td id=\"file\"></td></tr>\n"
    "<tr><td></td><td id=\"value\"></td></tr>\n";
// The context-menu script: the image under the mouse is fetched again in full quality.
// The tag goes before any "#fragment", which is never sent to the server.
constexpr std::string_view kMenuScriptHead =
    "<script type=\"text/javascript\">\n"
    "(function (args) {\n"
    "  if (!args || !args.event || !args.document) return;\n"
    "  var el = args.document.elementFromPoint(args.event.clientX, args.event.clientY);\n"
    "  if (!el || !el.tagName || String(el.tagName).toUpperCase() != \"IMG\" || !el.src) return;\n"
    "  var src = String(el.src), hash = src.indexOf(\"#\"), tag = \"";
// The script is split around the tag so kFullQualityTag lands inside a JavaScript string literal.
// For example, "a.jpg#top" becomes "a.jpg" + tag + "#top", and "a.jpg" becomes "a.jpg" + tag.
constexpr std::string_view kMenuScriptTail =
    "\";\n"
    "  el.src = hash < 0 ? src + tag : src.substring(0, hash) + tag + src.substring(hash);\n"
    "})(window.external && window.external.menuArguments);\n"
    "</script>\n";
constexpr std::string_view kTail = "</body></html>\n";

// The fold expression appends each part in argument order.
template <typename... Parts>
std::string Join(Parts... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// A function-local static is built once on first use, so the data pointers FindPage returns never
// move.
const std::array<std::pair<std::string_view, std::string>, 3>& Pages() {
  static const std::array<std::pair<std::string_view, std::string>, 3> pages = {{
      {"IDR_HTML1", Join(kHead, kFileRows, kButtons, kTail)},
      {"IDR_HTML2", Join(kHead, kFileRows, kButtons, kMenuScriptHead, kFullQualityTag, kMenuScriptTail, kTail)},
      {"IDR_HTML3", Join(kHead, kMediaRows, kButtons, kTail)},
  }};
  return pages;
}

}  // namespace

bool FindPage(std::string_view type, std::string_view name, const void** data, size_t* size) {
  // The type must be exactly "23", and both out pointers must be non-null.
  if (type != kHtmlResourceType || !data || !size) return false;
  for (const auto& [n, text] : Pages()) {
    // Names compare exactly and case-sensitively; an unknown name falls through to false.
    if (n != name) continue;
    *data = text.data();
    *size = text.size();
    return true;
  }
  return false;
}

std::string PageAddress(std::string_view name) {
  Dl_info info{};
  std::string path;
  if (dladdr(reinterpret_cast<const void*>(&PageAddress), &info) && info.dli_fname) {
    std::error_code ec;
    // weakly_canonical resolves as much of the path as exists; on error the raw name is used.
    auto resolved = std::filesystem::weakly_canonical(info.dli_fname, ec);
    path = ec ? std::string(info.dli_fname) : resolved.string();
  }
  return "res://" + path + "/" + std::string(name);
}

}  // namespace kv::addin

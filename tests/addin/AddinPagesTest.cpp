#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "duktape.h"
#include "filters/FilterControl.h"
#include "platform/ModuleLoader.h"
#include "tests/addin/AddinFixture.h"

// Given C linkage so the duktape build can link against it; it answers 0 to every call.
extern "C" int kv_duk_exec_timeout(void*) { return 0; }

namespace {

using namespace kv;

// A "res://<library>/<name>" address read through the loader's resource lookup.
std::optional<std::string> ReadPage(const std::string& address) {
  const std::string scheme = "res://";
  if (address.rfind(scheme, 0) != 0) return std::nullopt;
  const size_t slash = address.rfind('/');
  // With no slash after the scheme, rfind finds the scheme's own at 5, and a slash at 6 would
  // leave an empty library name; both are rejected.
  if (slash <= scheme.size()) return std::nullopt;
  auto module = LoadModule(address.substr(scheme.size(), slash - scheme.size()));
  if (!module) return std::nullopt;
  auto text = FindModuleResource(*module, "23", address.substr(slash + 1));
  std::optional<std::string> page;
  // Copied into an owned string before FreeModule, so the returned page does not depend on the
  // library staying loaded.
  if (text) page = std::string(*text);
  FreeModule(*module);
  return page;
}

std::string Address(const std::string& name) {
  // canonical throws when the library file does not exist, and gives the absolute path that
  // ReadPage hands to the loader.
  return "res://" + std::filesystem::canonical(addintest::AddinLibrary()).string() + "/" + name;
}

TEST(AddinPagesTest, PagesCarryTheirIdsAndTexts) {
  const char* buttons[][2] = {{"continue", "Continue"}, {"now", "Download now"}, {"later", "Download later"},
                              {"cancel", "Cancel"}};
  struct Row {
    const char* name;
    std::vector<std::string> texts;
  } const rows[] = {
      {"IDR_HTML1", {"id=\"title\"", "id=\"ftitle\"", "File:", "id=\"file\"", "id=\"value\""}},
      {"IDR_HTML2", {"id=\"title\"", "id=\"ftitle\"", "File:", "id=\"value\"", "<script"}},
      {"IDR_HTML3", {"Title", "id=\"author\"", "Author", "Copyright", "id=\"copyright\"", "File:"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto page = ReadPage(Address(r.name));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("Kelvarion Download Manager"), std::string::npos);
    for (const auto& t : r.texts) EXPECT_NE(page->find(t), std::string::npos) << t;
    for (const auto& b : buttons) {
      // Each button must appear with its id right before its label, for example id="now">Download
      // now<.
      EXPECT_NE(page->find(std::string("id=\"") + b[0] + "\">" + b[1] + "<"), std::string::npos) << b[0];
    }
  }
  // A name the library lacks and one that differs only in case both find nothing.
  EXPECT_FALSE(ReadPage(Address("IDR_HTML4")));
  EXPECT_FALSE(ReadPage(Address("idr_html1")));
}

// Runs IDR_HTML2's script with a fake menu-arguments object whose element under the
// mouse is given; the element's source afterwards, or "error: ...".
std::string RunMenuScript(const std::string& script, const std::string& element) {
  duk_context* ctx = duk_create_heap_default();
  const std::string setup =
      "var window = this; var seen = null; var el = " + element +
      ";\nwindow.external = { menuArguments: { event: { clientX: 7, clientY: 9 }, document: {"
      " elementFromPoint: function (x, y) { seen = [x, y]; return el; } } } };\n";
  std::string result;
  // The three evaluations run in order and stop at the first failure, whose error value is then at
  // the top of the stack. The probe prints the element's src, or "-" when there is no element or
  // no src, then the point elementFromPoint was asked for, which the array prints as "7,9".
  if (duk_peval_string(ctx, setup.c_str()) != 0 || duk_peval_lstring(ctx, script.data(), script.size()) != 0 ||
      duk_peval_string(ctx, "(el && el.src !== undefined ? String(el.src) : '-') + (seen ? ' ' + seen : '')") != 0) {
    result = std::string("error: ") + duk_safe_to_string(ctx, -1);
  } else {
    result = duk_safe_to_string(ctx, -1);
  }
  duk_destroy_heap(ctx);
  return result;
}

TEST(AddinPagesTest, MenuScriptTagsTheImageUnderTheMouse) {
  auto page = ReadPage(Address("IDR_HTML2"));
  ASSERT_TRUE(page);
  // The script body runs from just after the opening tag's '>' up to the closing tag.
  const size_t open = page->find('>', page->find("<script"));
  const size_t close = page->find("</script>");
  ASSERT_NE(close, std::string::npos);
  const std::string script = page->substr(open + 1, close - open - 1);
  const std::string tag(FilterControl::kFullQualityTag);
  struct Row {
    const char* element;
    std::string src;  // then the point the element was looked up at
  } const rows[] = {
      {"{ tagName: 'IMG', src: 'http://a.example/p.jpg' }", "http://a.example/p.jpg" + tag + " 7,9"},
      {"{ tagName: 'img', src: 'http://a.example/p.jpg?w=1' }", "http://a.example/p.jpg?w=1" + tag + " 7,9"},
      {"{ tagName: 'IMG', src: 'http://a.example/p.jpg#part' }", "http://a.example/p.jpg" + tag + "#part 7,9"},
      {"{ tagName: 'IMG', src: 'http://a.example/p.jpg#a#b' }", "http://a.example/p.jpg" + tag + "#a#b 7,9"},
      {"{ tagName: 'IMG', src: '' }", " 7,9"},
      {"{ tagName: 'SCRIPT', src: 'http://a.example/s.js' }", "http://a.example/s.js 7,9"},
      {"{ tagName: 'DIV' }", "- 7,9"},
      {"null", "- 7,9"},
  };
  // The rows show that the tag goes before the first '#', so any fragment stays at the end, and
  // that images are tagged whatever the case of their tag name. An empty src stays empty, a
  // script's source is left as it was, and an element without src prints "-".
  for (const auto& r : rows) {
    SCOPED_TRACE(r.element);
    EXPECT_EQ(RunMenuScript(script, r.element), r.src);
  }
}

}  // namespace

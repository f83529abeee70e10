#include "tools/kvbrowser-host/HostScript.h"

#include <map>
#include <sstream>

#include "platform/Window.h"

namespace kvhost {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<ElementSpec> Elements(const std::vector<std::string>& words, size_t from) {
  std::vector<ElementSpec> out;
  for (size_t i = from; i < words.size(); ++i) {
    if (words[i] == "|") continue;
    auto eq = words[i].find('=');
    if (eq == std::string::npos) {
      out.push_back({words[i], {}});
    } else if (!out.empty()) {
      out.back().attributes[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
  }
  return out;
}

}  // namespace

ScriptResult RunScript(BrowserHost& host, const std::string& script) {
  std::vector<std::string> commands;
  std::string current;
  for (char c : script) {
    if (c == ';' || c == '\n') {
      commands.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  commands.push_back(current);

  size_t current_window = 0;
  size_t mark = host.Log().Size();
  auto fail = [](const std::string& cmd, const std::string& why) { return ScriptResult{false, cmd + ": " + why}; };
  for (auto& raw : commands) {
    std::string cmd = Trim(raw.substr(0, raw.find('#')));
    if (cmd.empty()) continue;
    auto w = Words(cmd);
    const std::string& verb = w[0];
    std::string rest = Trim(cmd.substr(verb.size()));
    if (verb == "open" || verb == "open-embedded") {
      host.Open(verb == "open-embedded");
      current_window = host.WindowCount() - 1;
      continue;
    }
    if (verb == "advance") {
      host.Clock().Advance(std::strtoull(rest.c_str(), nullptr, 10));
      continue;
    }
    if (verb == "shift") {
      kv::SetKeyDown(kv::VK_SHIFT, rest == "on");
      continue;
    }
    if (verb == "expect" || verb == "expect-not") {
      bool found = false;
      for (auto& line : host.Log().LinesFrom(mark)) found = found || line.find(rest) != std::string::npos;
      mark = host.Log().Size();
      if (found != (verb == "expect")) return fail(cmd, found ? "seen" : "not seen");
      continue;
    }
    if (verb == "window") {
      current_window = std::strtoul(rest.c_str(), nullptr, 10);
      if (current_window >= host.WindowCount()) return fail(cmd, "no such window");
      continue;
    }
    if (host.WindowCount() == 0) host.Open();
    if (current_window >= host.WindowCount()) return fail(cmd, "no such window");
    BrowserWindow& win = host.Window(current_window);
    std::string arg = w.size() > 1 ? w[1] : "";
    if (verb == "navigate" && w.size() > 1) {
      auto elements = Elements(w, 2);
      win.Run([&] { win.Navigate(arg, elements); });
    } else if (verb == "item" && w.size() > 1) {
      // item N key=value...: the Nth player of the page gets a new current item
      // (title, author, copyright, description, source, name).
      std::map<std::string, std::string> a;
      for (size_t i = 2; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq != std::string::npos) a[w[i].substr(0, eq)] = w[i].substr(eq + 1);
      }
      kv::MediaItemInfo item{a["title"], a["author"], a["copyright"], a["description"], a["source"], a["name"]};
      const size_t n = std::strtoul(arg.c_str(), nullptr, 10);
      bool found = false;
      win.Run([&] {
        auto* doc = win.Browser().Document();
        auto players = doc ? doc->Players() : std::vector<FakePlayer*>{};
        if (n < players.size()) {
          found = true;
          players[n]->SetCurrentItem(item);
        }
      });
      if (!found) return fail(cmd, "no such player");
    } else if (verb == "button") {
      win.Run([&] { win.PressButton(); });
    } else if (verb == "newwindow") {
      win.Run([&] { win.NewWindow(); });
    } else if (verb == "click" || verb == "rclick") {
      win.Run([&] { win.Click(arg, verb == "rclick"); });
    } else if (verb == "key" && w.size() > 1) {
      int vk = static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
      std::string target = w.size() > 2 ? w[2] : "";
      win.Run([&] { win.Key(vk, target); });
    } else if (verb == "depth" && w.size() > 1) {
      win.Run([&] { win.AddDepth(std::atoi(arg.c_str())); });
    } else if (verb == "beforeunload" || verb == "unload") {
      int32_t dispid = verb == "unload" ? kv::DISPID_HTMLWINDOWEVENTS2_ONUNLOAD : kv::DISPID_HTMLWINDOWEVENTS2_ONBEFOREUNLOAD;
      win.Run([&] { win.FireWindowEvent(dispid); });
    } else if (verb == "embed" || verb == "unembed") {
      win.Run([&] { verb == "embed" ? win.Embed() : win.Unembed(); });
    } else if (verb == "close") {
      win.Run([&] { win.CloseOnThread(); });
    } else {
      return fail(cmd, "unknown command");
    }
  }
  return {};
}

}  // namespace kvhost

// kvpost: talks to the user interface's hidden window from the command line.
//
//   kvpost post <code> [value]            post "KelvarionUiMagic" (broadcast when no window)
//   kvpost send <code> [value] [ms]       send it and print the answer (default 10000 ms)
//   kvpost broadcast <code> [value]       post it to every window of this user
//   kvpost message <number> [wparam] [lparam]   post another message number (0x400 ...)
//   kvpost gettext [ms]                   print the window's text
//   kvpost call <export> [argument]       call a notification export of libkvrclnt
//
// Numbers may be decimal, negative, or hexadecimal with 0x. Exit code 0 on success,
// 1 when the window is missing or the call failed, 2 for a bad command line.
#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/Brand.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/MessageChannel.h"

namespace {

std::optional<int64_t> Number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return negative ? -v : v;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kvpost post|broadcast <code> [value]\n"
               "       kvpost send <code> [value] [timeout-ms]\n"
               "       kvpost message <number> [wparam] [lparam]\n"
               "       kvpost gettext [timeout-ms]\n"
               "       kvpost call <kvrclnt export> [argument]\n");
  return 2;
}

kv::Result<kv::WindowId> Helper() {
  const char* name = kv::GetBrand().GetHelperWindowName();
  return kv::MessageChannel::FindWindow(name, name);
}

int Call(const std::string& name, const char* arg) {
  const int n = arg ? static_cast<int>(Number(arg).value_or(0)) : 0;
  const std::string text = arg ? arg : "";
  struct Export {
    const char* name;
    std::function<bool()> call;
  };
  const Export exports[] = {
      {"ShowStatus", [&] { ShowStatus(n); return true; }},
      {"ShowSpeed", [&] { return ShowSpeed(n); }},
      {"ShowState", [&] { return ShowState(n != 0); }},
      {"StopUI", [&] { return StopUI(); }},
      {"SetPlus", [&] { return SetPlus(n); }},
      {"RestartProxy", [&] { return RestartProxy(); }},
      {"AskDisable1", [&] { AskDisable1(text.c_str()); return true; }},
      {"AskDisable2", [&] { AskDisable2(text.c_str()); return true; }},
      {"avDownloadStart", [&] { return avDownloadStart(); }},
      {"avDownloadComplete", [&] { return avDownloadComplete(n != 0); }},
      {"avForceDownloadComplete", [&] { return avForceDownloadComplete(n); }},
      {"GetTrueHostByName",
       [&] {
         uint32_t** table = GetTrueHostByName(text.c_str());
         for (; table && *table && **table; ++table) {
           char dotted[INET_ADDRSTRLEN] = {};
           inet_ntop(AF_INET, *table, dotted, sizeof dotted);
           std::printf("%s\n", dotted);
         }
         return true;
       }},
  };
  for (const auto& e : exports) {
    if (name == e.name) return e.call() ? 0 : 1;
  }
  std::fprintf(stderr, "kvpost: no notification export called %s\n", name.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  const uint32_t magic = kv::MessageChannel::RegisterMessage(kv::GetBrand().GetUiMessageName());
  auto arg = [&](int i, int64_t fallback) -> std::optional<int64_t> {
    return i < argc ? Number(argv[i]) : std::optional<int64_t>(fallback);
  };

  if (verb == "call") {
    if (argc < 3) return Usage();
    return Call(argv[2], argc > 3 ? argv[3] : nullptr);
  }
  if (verb == "gettext") {
    auto ms = arg(2, 2000);
    if (!ms) return Usage();
    auto w = Helper();
    if (!w.ok()) return std::fprintf(stderr, "kvpost: no window\n"), 1;
    auto text = kv::MessageChannel::GetText(*w, std::chrono::milliseconds(*ms));
    if (!text.ok()) return std::fprintf(stderr, "kvpost: %s\n", text.error().message().c_str()), 1;
    std::printf("%s\n", text->c_str());
    return 0;
  }
  if (argc < 3) return Usage();
  auto first = Number(argv[2]);
  if (!first) return Usage();

  if (verb == "message") {
    auto wp = arg(3, 0), lp = arg(4, 0);
    if (!wp || !lp) return Usage();
    auto w = Helper();
    if (!w.ok()) return std::fprintf(stderr, "kvpost: no window\n"), 1;
    return kv::MessageChannel::Post(*w, static_cast<uint32_t>(*first), *wp, *lp) ? 1 : 0;
  }
  auto value = arg(3, 0);
  if (!value) return Usage();
  if (verb == "broadcast") {
    auto n = kv::MessageChannel::Broadcast(magic, *first, *value);
    return n.ok() ? 0 : 1;
  }
  if (verb == "post") {
    auto w = Helper();
    if (!w.ok()) return kv::MessageChannel::Broadcast(magic, *first, *value).ok() ? 0 : 1;
    return kv::MessageChannel::Post(*w, magic, *first, *value) ? 1 : 0;
  }
  if (verb == "send") {
    auto ms = arg(4, 10000);
    if (!ms) return Usage();
    auto w = Helper();
    if (!w.ok()) return std::fprintf(stderr, "kvpost: no window\n"), 1;
    auto r = kv::MessageChannel::Send(*w, magic, *first, *value, std::chrono::milliseconds(*ms));
    if (!r.ok()) return std::fprintf(stderr, "kvpost: %s\n", r.error().message().c_str()), 1;
    std::printf("%lld\n", static_cast<long long>(*r));
    return 0;
  }
  return Usage();
}

// kvfakeproxy: stands in for the proxy where a test needs only its named objects.
// Creates the proxy's five events as KvClient does ("KelvarionExit",
// "KelvarionParametersChanged", "KelvarionHandsOff" clear; "Kv6198", "Kv6199" set;
// all manual reset) and ends when "KelvarionExit" is set: at once, after a delay, or
// never (it then runs until it is killed, or at most --max-ms).
//
//   kvfakeproxy [-ok] [--exit-delay-ms N | --never] [--max-ms N] [--pid-file PATH]
//
// Started under the proxy's name (as "KvClient -ok"), it takes its options from the
// environment variable KV_FAKE_PROXY instead ("never", or a delay in milliseconds).
//
// Exit codes: 0 after the exit event, 2 bad arguments, 3 an event could not be made,
// 4 --max-ms passed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedEvent.h"

namespace {

std::optional<long> Number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long exitDelayMs = 0;
  bool never = false;
  long maxMs = 600000;
  const char* pidFile = nullptr;
  if (const char* mode = std::getenv("KV_FAKE_PROXY")) {
    if (std::strcmp(mode, "never") == 0) {
      never = true;
    } else if (auto v = Number(mode)) {
      exitDelayMs = *v;
    } else {
      return 2;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-ok") continue;
    if (a == "--never") {
      never = true;
    } else if ((a == "--exit-delay-ms" || a == "--max-ms") && i + 1 < argc) {
      auto v = Number(argv[++i]);
      if (!v) return 2;
      (a == "--max-ms" ? maxMs : exitDelayMs) = *v;
    } else if (a == "--pid-file" && i + 1 < argc) {
      pidFile = argv[++i];
    } else {
      std::fprintf(stderr, "kvfakeproxy: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  struct Spec {
    const char* name;
    bool set;
  };
  const Spec specs[] = {{"KelvarionExit", false},
                        {"KelvarionParametersChanged", false},
                        {"KelvarionHandsOff", false},
                        {"Kv6198", true},
                        {"Kv6199", true}};
  std::vector<kv::NamedEvent> events;
  for (const auto& s : specs) {
    auto e = kv::NamedEvent::Create(s.name, kv::NamedEvent::ResetMode::kManual, s.set);
    if (!e) {
      std::fprintf(stderr, "kvfakeproxy: cannot create %s: %s\n", s.name, e.error().message().c_str());
      return 3;
    }
    events.push_back(std::move(*e));
  }
  if (pidFile) {
    if (FILE* f = std::fopen(pidFile, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 4;
    if (events[0].Wait(std::min(left, std::chrono::milliseconds(1000))) != kv::ObjectWaitResult::kSignaled) continue;
    if (never) {
      // Stubborn: the exit event stays set and is ignored.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(exitDelayMs));
    return 0;
  }
}

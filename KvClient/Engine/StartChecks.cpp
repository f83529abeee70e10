/*
 * Checks, before the engine runs, what the proxy needs on disk: that the data folder exists and is
 * writable, that the registry store opens, and that the parental-control store is present and
 * intact. Each problem found is passed as a sentence to a callback and counted.
 * ReportStartProblems and ReportParentalStoreProblem send those sentences to both the log and
 * stderr.
 */
#include "Engine/StartChecks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/PControlStore.h"
#include "kvrclnt/include/kvrclnt.h"
#include "platform/Paths.h"
#include "platform/RegistryKey.h"
#include "system/Log.h"

int CheckStartProblems(const std::function<void(const std::string&)>& say) {
  int problems = 0;
  auto report = [&](const std::string& text) {
    ++problems;
    say(text);
  };
  const std::filesystem::path data = kv::DataFolder();
  std::error_code ec;
  // The error_code form does not throw. is_directory then decides, so a folder that already exists
  // passes even if creation reported an error.
  std::filesystem::create_directories(data, ec);
  std::string why;
  if (!std::filesystem::is_directory(data)) {
    // The creation error's message is used when there is one; otherwise the path exists as
    // something other than a folder.
    why = ec ? ec.message() : std::string("not a folder");
  } else if (::access(data.c_str(), W_OK) != 0) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    report("the data folder " + data.string() + " is not writable (" + why +
           "): no log, cache or configuration is kept");
  }
  auto root = kv::RegistryKey::Open(kv::RegistryHive::LocalMachine, "");
  // A registry store that does not exist yet is not reported; any other opening error is.
  if (!root && root.error() != std::errc::no_such_file_or_directory) {
    report("the registry store " + (kv::MachineStateFolder() / "registry.db").string() + " cannot be used (" +
           root.error().message() + "): settings take their defaults");
  }
  if (!PControlSettingsOK(true)) report(ParentalStoreProblem());
  return problems;
}

std::string ParentalStoreProblem() {
  kv::PControlStore store(kv::ProductId(), kv::PcsScheme::kCurrent);
  const std::string where = "the parental-control store HKLM\\" + store.RootPath();
  // A store that is absent or unreadable gets one message; one that exists gets the message for a
  // failed integrity check.
  if (!store.Exists()) {
    return where + " is missing or unreadable: every request is blocked until it is written (kvinitstore writes "
                   "one that is switched off)";
  }
  return where + " is damaged (its integrity check fails): every request is blocked until the parental-control "
                 "settings are saved again";
}

namespace {

void SayProblem(const std::string& text) {
  Log::Get().Print(Log::kAlways, "is$ue: %s\n", text.c_str());
  std::fprintf(stderr, "KvClient: %s\n", text.c_str());
}

}  // namespace

void ReportParentalStoreProblem() {
  SayProblem(ParentalStoreProblem());
  Log::Get().Flush();
}

void ReportStartProblems() {
  // The count is not used. The flush puts each message into the log file at once.
  CheckStartProblems(SayProblem);
  Log::Get().Flush();
}

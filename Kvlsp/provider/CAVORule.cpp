/*
 * Builds the mail rule and decides, per connection, whether a redirect the base rule chose
 * actually happens. The constructor fills the mail-program list and a per-port table of scanner
 * programs, lower-cased once. IsActive polls the relay event. Decide asks CRedirectRule first and
 * then ShouldRedirect, which can only turn a redirect into a direct connection. The per-port
 * values in ports_ and the running-process list decide whether another scanner's presence makes
 * the rule step back.
 */
#include "CAVORule.h"

#include "Kvlsp/support/SystemInfo.h"
#include "common/SplitString.h"
#include "platform/NamedEvent.h"

namespace kvlsp {

const char* const CAVORule::kMailPrograms =
    "OUTLOOK.EXE;msimn.exe;Eudora.exe;netscp.exe;opera.exe;mozilla.exe;nlnotes.exe;thunderbird;seamonkey;";

namespace {

struct ScannerRow {
  uint16_t port;
  const char* programs;
};
constexpr ScannerRow kScanners[] = {
    {110, "ccApp.exe;mcvsescn.exe"},
    {143, "ccApp.exe;mcvsescn.exe"},
    {25, "ccApp.exe;mcvsescn.exe"},
};

}  // namespace

CAVORule::CAVORule() { Build(); }

CAVORule::CAVORule(std::string advKeyPath) : ports_(std::move(advKeyPath)) { Build(); }

void CAVORule::Build() {
  // Redirect is the rule's action, and the full mask means every address counts as non-local for
  // the base rule.
  SetRedirect();
  SetLocalNetMask(0xFFFFFFFF);
  SetProcesses(kMailPrograms);
  for (const auto& row : kScanners) {
    auto& names = scanners_[row.port];
    kv::SplitString(row.programs, ';', names, false);
    for (auto& name : names) {
      // Only ASCII A-Z is lowered. "ccApp.exe" is stored as "ccapp.exe", and matching is left to
      // SameProgram.
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
}

bool CAVORule::IsActive() const {
  auto event = kv::NamedEvent::Open(kRelayEventName);
  // A zero timeout only samples the event's state and never blocks the connecting thread. A
  // missing event reads as inactive.
  return event.ok() && event->Wait(std::chrono::milliseconds(0)) == kv::ObjectWaitResult::kSignaled;
}

const std::vector<std::string>* CAVORule::ScannersOf(uint16_t port) const {
  auto it = scanners_.find(port);
  return it == scanners_.end() ? nullptr : &it->second;
}

// A program is taken both when it is a mail client and when it is one of any port's scanners.
bool CAVORule::MatchesProgram(std::string_view name) const {
  if (MatchesProcess(name)) return true;
  for (const auto& [port, names] : scanners_) {
    for (const auto& n : names) {
      if (SameProgram(n, name)) return true;
    }
  }
  return false;
}

bool CAVORule::ShouldRedirect(std::string_view, const CSockAddr& to) const {
  // Only a rule whose action is redirect ever redirects here.
  if (action != kRedirect) return false;
  const uint16_t port = PortOf(to);
  const auto* scanners = ScannersOf(port);
  // Ports outside the scanner table (anything but 25, 110 and 143) always redirect.
  if (scanners == nullptr) return true;
  const std::string self = ProgramFileName();
  for (const auto& n : *scanners) {
    // The scanner itself connecting is always redirected.
    if (SameProgram(n, self)) return true;
  }
  bool force = false;
  // A port missing from the list, or one whose value forces redirection, redirects without looking
  // at running programs.
  if (!ports_.Find(port, &force) || force) return true;
  if (!ports_.Contains(port, false)) return true;
  const auto running = listPrograms();
  // An empty process list, including one that could not be read, is treated as no scanner running.
  if (running.empty()) return true;
  for (const auto& program : running) {
    for (const auto& n : *scanners) {
      // For example, Outlook connecting to port 110 while ccApp.exe runs, with the port not
      // forced, goes direct.
      if (SameProgram(n, program)) return false;
    }
  }
  return true;
}

uint32_t CAVORule::Decide(std::string_view name, const CSockAddr& to) {
  const uint32_t base = CRedirectRule::Decide(name, to);
  // Only a redirect is ever downgraded. Any other base decision is returned as it is.
  if (base == kRedirect && !ShouldRedirect(name, to)) return kDirect;
  return base;
}

}  // namespace kvlsp

#include "ProviderState.h"

#include <filesystem>
#include <mutex>

#include "CIPEnvmt.h"
#include "Kvlsp/support/CModule.h"
#include "Kvlsp/support/Exceptions.h"
#include "WspProcedures.h"

namespace kvlsp {

ProviderState& Provider() {
  // Made on first use and never destroyed: the provider frees nothing at process exit.
  static ProviderState* state = new ProviderState();
  return *state;
}

CNextProvider*& BlockingProvider() {
  static thread_local CNextProvider* provider = nullptr;
  return provider;
}

namespace {

// The debug-trace library, when it lies beside the provider: bound, never called.
void LoadTraceLibrary(ProviderState& p) {
  constexpr const char* kName = "libmydt_dll.so";
  std::error_code ec;
  auto folder = CModule::Instance().GetPath().parent_path();
  if (folder.empty() || !std::filesystem::exists(folder / kName, ec)) return;
  try {
    auto dll = std::make_unique<CDll>();
    dll->Load(kName);
    p.preApiNotify = dll->Symbol("WSAPreApiNotify");
    p.postApiNotify = dll->Symbol("WSAPostApiNotify");
    p.traceDll = std::move(dll);
  } catch (const CGenExptn&) {
  }
}

}  // namespace

void Attach() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      ProviderState& p = Provider();
      RegisterForkHandlers();
      LoadTraceLibrary(p);
      CIPEnvmt::Instance().Setup(CModule::Instance().GetHandle());
    } catch (...) {
      // The attach always succeeds.
    }
  });
}

}  // namespace kvlsp

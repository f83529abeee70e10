// The event calls of KvClientProcess, apart from the process calls.
#include "platform/NamedEvent.h"
#include "tests/support/KvClientProcess.h"

namespace kvtest {

std::error_code KvClientProcess::SetEvent(const std::string& name) {
  return WithRoot([&]() -> std::error_code {
    auto e = kv::NamedEvent::Open(name);
    if (!e) return e.error();
    return e->Set();
  });
}

bool KvClientProcess::EventExists(const std::string& name) {
  return WithRoot([&] { return static_cast<bool>(kv::NamedEvent::Open(name)); });
}

}  // namespace kvtest

// kvbrowser-host: plays a browser that loads the registered add-in.
//
//   kvbrowser-host [--host-path PATH] [--clock-start MS] [--register LIB | --unregister LIB]
//                  [-e SCRIPT | --script FILE]
//
// --register and --unregister load the library through the loader and call its
// DllRegisterServer or DllUnregisterServer. The log goes to standard output; the exit
// code is 0 when every expectation held, 1 when one failed, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/ModuleLoader.h"
#include "tools/kvbrowser-host/BrowserHost.h"
#include "tools/kvbrowser-host/HostScript.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: kvbrowser-host [--host-path PATH] [--clock-start MS] "
               "[--register LIB | --unregister LIB] [-e SCRIPT | --script FILE]\n");
  return 2;
}

int Register(const std::string& lib, bool doRegister) {
  auto module = kv::LoadModule(lib);
  if (!module) {
    std::printf("Load %s: %s\n", lib.c_str(), module.error().message().c_str());
    return 1;
  }
  using Entry = kv::HRESULT (*)();
  auto entry = reinterpret_cast<Entry>(kv::GetModuleProc(*module, doRegister ? "DllRegisterServer" : "DllUnregisterServer"));
  kv::HRESULT hr = entry ? entry() : kv::E_NOTIMPL;
  std::printf("%s 0x%08X\n", doRegister ? "DllRegisterServer" : "DllUnregisterServer", static_cast<uint32_t>(hr));
  kv::FreeModule(*module);
  return kv::Succeeded(hr) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  kvhost::HostOptions options;
  std::string script, lib;
  int mode = 0;  // 1 register, 2 unregister
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--host-path" && (v = next())) {
      options.hostPath = v;
    } else if (a == "--clock-start" && (v = next())) {
      options.clockStartMs = std::strtoull(v, nullptr, 10);
    } else if ((a == "--register" || a == "--unregister") && (v = next())) {
      lib = v;
      mode = a == "--register" ? 1 : 2;
    } else if (a == "-e" && (v = next())) {
      script += std::string(v) + "\n";
    } else if (a == "--script" && (v = next())) {
      std::ifstream in(v);
      if (!in) return Usage();
      std::stringstream ss;
      ss << in.rdbuf();
      script += ss.str() + "\n";
    } else {
      return Usage();
    }
  }
  if (!options.hostPath.empty()) kv::SetModuleHostPath(options.hostPath);
  if (mode) return Register(lib, mode == 1);

  kvhost::ScriptResult result;
  {
    kvhost::BrowserHost host(options);
    result = kvhost::RunScript(host, script);
    host.CloseAll();
    for (auto& line : host.Log().Lines()) std::printf("%s\n", line.c_str());
  }
  if (!result.ok) {
    std::fprintf(stderr, "kvbrowser-host: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}

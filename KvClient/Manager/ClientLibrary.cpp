#include "Manager/ClientLibrary.h"

#include <string>

#include "Manager/UiMessagePost.h"
#include "common/CUiRegistry.h"
#include "platform/Process.h"
#include "platform/ProductSettings.h"

ClientLibrary& ClientLibrary::Get() {
  static BuiltinClientLibrary library;
  return library;
}

int BuiltinClientLibrary::InitKVRCLNT() {
  started_ = true;
  return 0;
}

void BuiltinClientLibrary::ShutdownKVRCLNT() { started_ = false; }

bool BuiltinClientLibrary::ShowState(int active) { return PostUiMessage((active & 0xFF) ? -900 : -901, 0); }

bool BuiltinClientLibrary::RestartProxy() {
  ShutdownKVRCLNT();
  return PostUiMessage(-300, kv::CurrentProcessId());
}

void BuiltinClientLibrary::AskDisable1(const char* text) {
  try {
    kv::CUiRegistry key(0);
    if (key.Open(kv::ProductKeyPath(), false)) key.SetString("Msg", text ? text : "");
  } catch (const kv::CUiRegException&) {
    // The notice goes out without its text.
  }
  PostUiMessage(-600, 0);
}

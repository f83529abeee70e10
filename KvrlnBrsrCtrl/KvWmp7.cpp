#include "KvrlnBrsrCtrl/KvWmp7.h"

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "common/MediaPlayers.h"

namespace kv::addin {

KvWmp7::KvWmp7() : lock_(Module()) {}
KvWmp7::~KvWmp7() { Unhook(); }

HRESULT KvWmp7::Invoke(int32_t, DispParams&, Variant*) { return DISP_E_MEMBERNOTFOUND; }

// With a player and a media handler (the core) both given, the handler hears the
// player's item changes.
void KvWmp7::Hook() {
  Unhook();
  auto player = player_.As<IMediaPlayer>();
  auto events = core_.As<IMediaPlayerEvents>();
  if (player && events && Succeeded(player->Advise(events.Get()))) hooked_ = true;
}

void KvWmp7::Unhook() {
  if (!hooked_) return;
  hooked_ = false;
  auto player = player_.As<IMediaPlayer>();
  auto events = core_.As<IMediaPlayerEvents>();
  if (player && events) player->Unadvise(events.Get());
}

HRESULT KvWmp7::RunWmp7(IUnknown* player) {
  Unhook();
  player_ = ComPtr<IUnknown>(player);
  Hook();
  return S_OK;
}

HRESULT KvWmp7::SetCore(IUnknown* core) {
  Unhook();
  core_ = ComPtr<IUnknown>(core);
  Hook();
  return S_OK;
}

}  // namespace kv::addin

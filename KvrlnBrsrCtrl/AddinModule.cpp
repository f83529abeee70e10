/*
 * Keeps the add-in's process-wide state. Attach classifies the host program from its lower-cased
 * path into flag bits and records the calling thread in atomics, which HostFlags and AttachThread
 * read back. It then builds the class table through Module(), one entry per COM class, each
 * described by its row in kAddinClasses. Detach releases the media host hooks only when the media
 * player flag was set.
 */
#include "KvrlnBrsrCtrl/AddinModule.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

#include "KvrlnBrsrCtrl/IECallbackButton.h"
#include "KvrlnBrsrCtrl/KvDhtml.h"
#include "KvrlnBrsrCtrl/KvRma6.h"
#include "KvrlnBrsrCtrl/KvWmp7.h"
#include "KvrlnBrsrCtrl/KvrlnBHO.h"
#include "KvrlnBrsrCtrl/MediaHostHooks.h"
#include "common/AddinClasses.h"

namespace kv::addin {
namespace {

// Only the first 260 characters of the host path are examined.
constexpr size_t kMaxHostPath = 260;

std::atomic<unsigned> g_flags{0};
std::atomic<ThreadId> g_thread{0};

// Finds clsid in kAddinClasses and makes a factory that creates a new T and queries it for the
// requested interface. An unknown clsid yields an empty entry.
template <typename T, typename I>
ComClassEntry Entry(const Guid& clsid) {
  for (const auto& c : kAddinClasses) {
    if (c.clsid == clsid) {
      return ComClassEntry{clsid, AddinProgId(c), AddinVersionedProgId(c), AddinDisplayName(c),
                           [](const Guid& iid, void** out) {
                             return MakeComObject<T, I>()->QueryInterface(iid, out);
                           }};
    }
  }
  return {};
}

// True when the lower-cased host path holds the Windows program name, or its file is
// the Linux program of that name (".exe" dropped).
bool HostIs(const std::string& lowered, std::string_view exe) {
  // First a substring match on the whole path, then the file name against the name with its last
  // four characters (".exe") dropped, so ".../wmplayer" matches "wmplayer.exe".
  if (lowered.find(exe) != std::string::npos) return true;
  std::string file = std::filesystem::path(lowered).filename().string();
  return file == exe.substr(0, exe.size() - 4);
}

}  // namespace

ComModule& Module() {
  static ComModule module({
      Entry<KvrlnBHO, IKvrlnBHO>(CLSID_KvrlnBHO),
      Entry<KvDhtml, IKvDhtml>(CLSID_KvDhtml),
      Entry<KvWmp7, IKvWmp7>(CLSID_KvWmp7),
      Entry<KvRma6, IDispatch>(CLSID_KvRma6),
      Entry<IECallbackButton, IOleCommandTarget>(CLSID_IECallbackButton),
  });
  return module;
}

bool Attach(std::string_view hostPath) {
  std::string lowered(hostPath.substr(0, kMaxHostPath));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Windows paths use '\'; the file name is what follows the last separator of either kind.
  std::replace(lowered.begin(), lowered.end(), '\\', '/');
  // Returns before storing anything, so the flags and thread of an earlier Attach stay.
  if (HostIs(lowered, "explorer.exe")) return false;
  unsigned flags = 0;
  if (HostIs(lowered, "waol.exe")) flags |= kHostAol;
  if (HostIs(lowered, "msn6.exe")) flags |= kHostMsn;
  if (HostIs(lowered, "wmplayer.exe")) flags |= kHostMediaPlayer;
  if (HostIs(lowered, "realplay.exe")) flags |= kHostRealPlayer;
  // Several flags can combine, and each Attach replaces the earlier set.
  g_flags.store(flags);
  g_thread.store(CurrentThreadId());
  // Forces the static class table to be built during Attach.
  Module();
  return true;
}

void Detach() {
  if (g_flags.load() & kHostMediaPlayer) MediaHostHooks::Instance().ReleaseAll();
}

unsigned HostFlags() { return g_flags.load(); }
ThreadId AttachThread() { return g_thread.load(); }

std::filesystem::path ModuleFile() {
  Dl_info info{};
  // dladdr on a function of this library yields the library's file; on failure the path is empty.
  if (!::dladdr(reinterpret_cast<void*>(&ModuleFile), &info) || !info.dli_fname) return {};
  std::error_code ec;
  auto path = std::filesystem::canonical(info.dli_fname, ec);
  // canonical fails for a path that cannot be resolved; the unresolved name is used then.
  return ec ? std::filesystem::path(info.dli_fname) : path;
}

}  // namespace kv::addin

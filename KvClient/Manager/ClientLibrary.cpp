/*
 * Forwards the ClientLibrary interface to the library's exported functions. It turns nullable
 * texts into empty strings and fills output buffers with a terminating zero. Every buffer the
 * library hands back is freed on each path. It also owns the fetch worker group, which
 * ShutdownKVRCLNT waits for after stopping the library.
 */
#include "Manager/ClientLibrary.h"

#include <chrono>
#include <cstring>

kv::WorkerGroup& LibraryFetchWorkers() {
  // Made on the heap and never deleted, so the group is still usable while static objects are
  // destroyed at exit.
  static kv::WorkerGroup* workers = new kv::WorkerGroup;
  return *workers;
}

ClientLibrary& ClientLibrary::Get() {
  // Built on the first call, thread-safely under C++ rules for local statics.
  static BuiltinClientLibrary library;
  return library;
}

namespace {

constexpr size_t kRasNameBytes = 501;
// How long a stop waits for the workers once the library's own stop returned: they
// end right after the library's fetches.
constexpr std::chrono::milliseconds kFetchWorkersWait{1000};

// Runs on worker threads and uses only the library's free functions.
std::optional<std::string> FetchThroughLibrary(const std::string& url, uint64_t since_filetime) {
  unsigned char* out = nullptr;
  int length = 0;
  bool ok;
  if (since_filetime == 0) {
    ok = getFromWeb1(&out, &length, url.c_str());
  } else {
    // The 64-bit FILETIME is split into low and high 32-bit halves: 0x0000000100000002 gives low
    // 2, high 1.
    KvFileTime since{static_cast<uint32_t>(since_filetime), static_cast<uint32_t>(since_filetime >> 32)};
    ok = getFromWeb2(&out, &length, &since, url.c_str());
  }
  std::optional<std::string> page;
  // A successful fetch with length 0 still yields a page, an empty one; failure gives nothing.
  if (ok && out && length >= 0) page.emplace(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  if (out) freeMemory(out);
  return page;
}

}  // namespace

int BuiltinClientLibrary::InitKVRCLNT() {
  started_ = true;
  return ::InitKVRCLNT();
}

void BuiltinClientLibrary::ShutdownKVRCLNT() {
  // started_ is cleared before the stop.
  started_ = false;
  (void)::ShutdownKVRCLNT();
  // A worker that began its fetch only after the library's stop ended it gets a
  // second stop.
  if (LibraryFetchWorkers().WaitIdle(kFetchWorkersWait)) return;
  (void)::ShutdownKVRCLNT();
  (void)LibraryFetchWorkers().WaitIdle(kFetchWorkersWait);
}

// Only the low byte decides: 0x100 shows inactive, 0x101 active.
bool BuiltinClientLibrary::ShowState(int active) { return ::ShowState((active & 0xFF) != 0); }

bool BuiltinClientLibrary::ShowSpeed(int speed) { return ::ShowSpeed(speed); }

bool BuiltinClientLibrary::RestartProxy() { return ::RestartProxy(); }

void BuiltinClientLibrary::AskDisable1(const char* text) { ::AskDisable1(text ? text : ""); }

void BuiltinClientLibrary::AskDisable2(const char* text) { ::AskDisable2(text ? text : ""); }

bool BuiltinClientLibrary::SetPlus(int value) { return ::SetPlus(value); }

bool BuiltinClientLibrary::CheckChangedParameters(SettingsRecord& record, const char* product_id) {
  return ::CheckChangedParameters(&record, product_id);
}

bool BuiltinClientLibrary::PControlSettingsOK(bool recompute) { return ::PControlSettingsOK(recompute); }

std::string BuiltinClientLibrary::GetRefreshUrl(uint32_t& value, const char* product_id) {
  const char* url = ::GetRefreshUrl(&value, product_id);
  return url ? std::string(url) : std::string();
}

void BuiltinClientLibrary::ClearRefreshUrl() { ::ClearRefreshUrl(); }

bool BuiltinClientLibrary::CheckNetworkConnection(int& kind) { return ::CheckNetworkConnection(&kind); }

bool BuiltinClientLibrary::GetRasConnection(std::string& entry, std::string& user) {
  // Zeroed buffers plus a forced last zero mean the strings never read past kRasNameBytes.
  char e[kRasNameBytes] = {};
  char u[kRasNameBytes] = {};
  if (!::getRASConnection(e, sizeof e, u, sizeof u)) return false;
  e[sizeof e - 1] = 0;
  u[sizeof u - 1] = 0;
  entry = e;
  user = u;
  return true;
}

uint32_t** BuiltinClientLibrary::GetTrueHostByName(const char* host) { return ::GetTrueHostByName(host); }

std::optional<ClientLibrary::LocalFile> BuiltinClientLibrary::ReadLocal(const char* name, bool swap) {
  unsigned char* out = nullptr;
  uint64_t time = ::readLocal1(&out, swap, name);
  // A write time of 0 is taken as no file, and the buffer is still freed.
  if (time == 0 || !out) {
    if (out) freeMemory(out);
    return std::nullopt;
  }
  LocalFile f;
  f.bytes.assign(reinterpret_cast<const char*>(out));  // the library ends the text with a zero
  f.file_time = time;
  freeMemory(out);
  return f;
}

bool BuiltinClientLibrary::WriteLocal(const char* name, const std::string& bytes, bool swap) {
  // The library swaps the caller's buffer in place: hand it a copy.
  std::string copy = bytes;
  unsigned char* p = reinterpret_cast<unsigned char*>(copy.data());
  // The length goes to the library as int.
  return ::writeLocal1(&p, static_cast<int>(copy.size()), swap, name);
}

std::optional<uint64_t> BuiltinClientLibrary::LocalExists(const char* name) {
  KvFileTime t{};
  if (!::localExists1(&t, name)) return std::nullopt;
  // Joins the FILETIME halves back into one 64-bit value, high word first.
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

ClientLibrary::PageFetch BuiltinClientLibrary::Fetcher() { return &FetchThroughLibrary; }

int BuiltinClientLibrary::ExecuteAdProbable(const char* first, const char* second) {
  // A null argument becomes an empty string inside the quotes.
  return ::Execute("AdProbable(\"%s\",\"%s\")", first ? first : "", second ? second : "");
}

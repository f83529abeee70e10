#pragma once
// The test harness plays the Winsock library for a provider: a scripted catalog, the
// upcalls (recorded), per-thread APC queues, and the library's own exports through a
// stub library loaded RTLD_GLOBAL.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp_test {

inline constexpr GUID kOwnGuid = {0xA7468396, 0x22E8, 0x4F3F, {0xBE, 0x3A, 0xF0, 0x4F, 0xC5, 0x46, 0x16, 0x81}};
inline constexpr GUID kAvGuid = {0xBF67E546, 0x1A05, 0x4B16, {0xBF, 0x47, 0x91, 0x59, 0xC1, 0x7B, 0x01, 0x37}};
inline constexpr GUID kBaseGuid = {0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID kChainGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr GUID kAvChainGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};

inline constexpr DWORD kBaseTcpId = 1001;
inline constexpr DWORD kBaseUdpId = 1002;
inline constexpr DWORD kOwnId = 1010;
inline constexpr DWORD kChainId = 1011;
inline constexpr DWORD kAvChainId = 1012;
inline constexpr DWORD kAvId = 1020;

// A catalog entry: its record and the library its provider id names.
struct Entry {
  WSAPROTOCOL_INFOW info{};
  std::string path;
};

Entry BaseEntry(DWORD id, int type, const std::string& path);
Entry LayeredEntry(DWORD id, const GUID& guid, const std::string& path);
Entry ChainEntry(DWORD id, const GUID& guid, std::vector<DWORD> chain, const std::string& path);

// Build folders of the libraries.
std::string LibPath(const std::string& file);   // build/lib
std::string TestLibPath(const std::string& file);  // build/tests

class Harness {
 public:
  // Loads the stub ("libkvlsp_ws2.so" or the one without WPUCompleteOverlappedRequest).
  explicit Harness(bool withComplete = true);
  ~Harness();

  void SetCatalog(std::vector<Entry> entries);
  const std::vector<Entry>& CatalogEntries() const { return entries_; }
  const Entry* FindEntry(DWORD id) const;

  // Loads a provider library and calls its WSPStartup for the entry.
  int Start(const std::string& library, DWORD entryId, WSPPROC_TABLE* table, WSPDATA* data = nullptr);
  WSPUPCALLTABLE Upcalls() const;

  // Runs the APCs queued to this thread, waiting up to `timeout` for the first one.
  int AlertableWait(std::chrono::milliseconds timeout);
  WSATHREADID CurrentThread();

  // Handles registered through WPUModifyIFSHandle.
  std::vector<std::pair<DWORD, SOCKET>> ModifiedHandles();
  size_t CompletedOverlapped() const { return completed_.load(); }

  static Harness* Current();

 private:
  static int EnumProtocols(int* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* length, int* err);
  static int CompleteOverlapped(SOCKET s, WSAOVERLAPPED* ov, DWORD error, DWORD bytes, int* err);

  void* stub_ = nullptr;
  std::vector<void*> libraries_;
  std::vector<Entry> entries_;
  mutable std::mutex lock_;
  std::vector<std::pair<DWORD, SOCKET>> modified_;
  std::atomic<size_t> completed_{0};
  friend struct Upcall;
};

// A program window that records what is posted to it.
struct RecordingWindow : WSPWINDOW {
  RecordingWindow();
  struct Post {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
  };
  std::vector<Post> Posts();
  size_t Count(UINT msg, WPARAM wParam, LPARAM lParam);

  std::mutex lock;
  std::vector<Post> posts;
};

}  // namespace kvlsp_test

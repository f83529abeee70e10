#pragma once
// The proxy's calls into the client support library (libkvrclnt.so), behind one
// interface so that a test can stand in for the user interface's side. The built-in
// implementation calls the library's exports; every buffer they return is freed here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/WorkerGroup.h"
#include "kvrclnt.h"

// The proxy's worker threads that wait on the library's web fetches (the manager's
// fetches and the antivirus list). The library's stop ends the fetches and waits for
// them, so that the process never ends under them. Never destroyed.
kv::WorkerGroup& LibraryFetchWorkers();

class ClientLibrary {
 public:
  virtual ~ClientLibrary() = default;
  // 0 on success.
  virtual int InitKVRCLNT() = 0;
  // The built-in one also waits (bounded) for LibraryFetchWorkers.
  virtual void ShutdownKVRCLNT() = 0;
  // Posts -900 (active) or -901; only the low byte of the flag counts.
  virtual bool ShowState(int active) = 0;
  // Posts -4 with the speed (bits per second) to show.
  virtual bool ShowSpeed(int speed) { (void)speed; return false; }
  // Stops this library, then posts -300 with this process's id.
  virtual bool RestartProxy() = 0;
  // Stores the text as "Msg" and posts -600 (-601).
  virtual void AskDisable1(const char* text) = 0;
  virtual void AskDisable2(const char* text) = 0;
  virtual bool SetPlus(int value) = 0;

  // Settings and policy.
  virtual bool CheckChangedParameters(SettingsRecord& record, const char* product_id) = 0;
  virtual bool PControlSettingsOK(bool recompute) = 0;
  // "RefreshUrl" (empty when none) and "Refresh" (value left as it is when missing).
  virtual std::string GetRefreshUrl(uint32_t& value, const char* product_id) = 0;
  virtual void ClearRefreshUrl() = 0;

  // Network.
  virtual bool CheckNetworkConnection(int& kind) = 0;
  virtual bool GetRasConnection(std::string& entry, std::string& user) = 0;
  virtual uint32_t** GetTrueHostByName(const char* host) = 0;

  // Files beside the program.
  struct LocalFile {
    std::string bytes;
    uint64_t file_time = 0;  // FILETIME of the last write
  };
  virtual std::optional<LocalFile> ReadLocal(const char* name, bool swap) = 0;
  virtual bool WriteLocal(const char* name, const std::string& bytes, bool swap) = 0;
  // The file's FILETIME when it exists.
  virtual std::optional<uint64_t> LocalExists(const char* name) = 0;

  // A page fetch that may run on any thread (it holds nothing of the library object):
  // since_filetime 0 fetches unconditionally (getFromWeb1), else conditionally
  // (getFromWeb2). Nothing when the fetch failed.
  using PageFetch = std::function<std::optional<std::string>(const std::string& url, uint64_t since_filetime)>;
  virtual PageFetch Fetcher() = 0;

  // Script expression in the hosted page; -1 when it cannot run.
  virtual int ExecuteAdProbable(const char* first, const char* second) = 0;

  // The process's library (the built-in one unless a test installed another).
  static ClientLibrary& Get();
};

class BuiltinClientLibrary : public ClientLibrary {
 public:
  int InitKVRCLNT() override;
  void ShutdownKVRCLNT() override;
  bool ShowState(int active) override;
  bool ShowSpeed(int speed) override;
  bool RestartProxy() override;
  void AskDisable1(const char* text) override;
  void AskDisable2(const char* text) override;
  bool SetPlus(int value) override;
  bool CheckChangedParameters(SettingsRecord& record, const char* product_id) override;
  bool PControlSettingsOK(bool recompute) override;
  std::string GetRefreshUrl(uint32_t& value, const char* product_id) override;
  void ClearRefreshUrl() override;
  bool CheckNetworkConnection(int& kind) override;
  bool GetRasConnection(std::string& entry, std::string& user) override;
  uint32_t** GetTrueHostByName(const char* host) override;
  std::optional<LocalFile> ReadLocal(const char* name, bool swap) override;
  bool WriteLocal(const char* name, const std::string& bytes, bool swap) override;
  std::optional<uint64_t> LocalExists(const char* name) override;
  PageFetch Fetcher() override;
  int ExecuteAdProbable(const char* first, const char* second) override;

 private:
  bool started_ = false;
};

#pragma once
// The overlapped emulation: the program's overlapped operations go into a queue of
// records from a fixed pool; worker threads (one per processor) issue them against
// the next provider with the record's own overlapped and the provider's completion
// routine, and complete them towards the program through the Winsock upcalls (an APC
// to the issuing thread, or WPUCompleteOverlappedRequest).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CSocketContext.h"
#include "Kvlsp/include/WinsockSpi.h"

namespace kvlsp {

enum OverlappedOp : uint32_t {
  kOpRecv = 1,
  kOpRecvFrom = 2,
  kOpSend = 4,
  kOpSendTo = 8,
  kOpIoctl = 16,
  kOpTransmitFile = 32,
  kOpAcceptEx = 64,
};

struct COverlappedRecord {
  static constexpr uint32_t kSignature = 0xBEADFACE;
  static constexpr size_t kInlineBuffers = 8;

  uint32_t signature = 0;
  uint32_t op = 0;
  SOCKET handle = INVALID_SOCKET;
  SocketContextPtr context;
  SOCKET lower = INVALID_SOCKET;
  WSATHREADID thread{};
  WSAOVERLAPPED* programOverlapped = nullptr;
  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
  WSABUF inlineBuffers[kInlineBuffers]{};
  std::vector<WSABUF> heapBuffers;
  WSABUF* buffers = nullptr;
  DWORD bufferCount = 0;
  DWORD flags = 0;
  sockaddr* from = nullptr;
  int* fromLength = nullptr;
  const sockaddr* to = nullptr;
  int toLength = 0;
  DWORD controlCode = 0;
  void* inBuffer = nullptr;
  DWORD inLength = 0;
  void* outBuffer = nullptr;
  DWORD outLength = 0;
  DWORD bytesReturned = 0;
  // TransmitFile and AcceptEx.
  SOCKET acceptSocket = INVALID_SOCKET;
  int file = -1;
  DWORD bytesToWrite = 0;
  DWORD bytesPerSend = 0;
  TRANSMIT_FILE_BUFFERS* transmitBuffers = nullptr;
  DWORD reserved = 0;
  DWORD receiveLength = 0;
  DWORD localLength = 0;
  DWORD remoteLength = 0;
  DWORD bytesReceived = 0;
  WSAOVERLAPPED overlapped{};  // last: a pointer to it finds the record
};

class COverlappedManager {
 public:
  // Records in the pool; the block has room for one more.
  static constexpr size_t kPoolRecords = 999;
  // How long the last clean-up waits for a worker that is inside a lower call.
  static constexpr std::chrono::milliseconds kStopGrace{2000};

  // The running manager, created on first use (call under the provider's lock);
  // nullptr when no worker could start.
  static COverlappedManager* Get();
  // Stops the workers and forgets the manager (last clean-up).
  static void Destroy();
  // Outstanding records (taken from the pool and not yet returned).
  static size_t Outstanding();

  // A zeroed record from the pool, or nullptr when all are in use.
  COverlappedRecord* Take();
  void Give(COverlappedRecord* record);
  void Queue(COverlappedRecord* record);

  // The record whose own overlapped this is, or nullptr.
  static COverlappedRecord* FromOverlapped(WSAOVERLAPPED* overlapped);
  // Completes a record towards the program.
  void Complete(COverlappedRecord* record, DWORD error, DWORD bytes, DWORD flags);

 private:
  COverlappedManager();
  bool StartWorkers();
  // True when every worker ended within kStopGrace.
  bool Stop();
  void Work(size_t index);
  void Issue(COverlappedRecord* record);
  static void CALLBACK_Complete(DWORD error, DWORD bytes, WSAOVERLAPPED* overlapped, DWORD flags);

  std::unique_ptr<COverlappedRecord[]> block_;
  std::mutex poolLock_;
  std::vector<COverlappedRecord*> free_;
  std::mutex queueLock_;
  std::condition_variable queued_;
  std::deque<COverlappedRecord*> queue_;
  bool stop_ = false;
  std::condition_variable exited_;
  size_t running_ = 0;
  std::vector<bool> done_;
  std::vector<std::thread> workers_;
};

// WSPGetOverlappedResult's work.
BOOL GetOverlappedResult(WSAOVERLAPPED* overlapped, DWORD* bytes, BOOL wait, DWORD* flags, int* lpErrno);
// Marks the program's overlapped complete with these results.
void StoreOverlappedResult(WSAOVERLAPPED* overlapped, DWORD error, DWORD bytes, DWORD flags);

}  // namespace kvlsp

/*
 * Runs overlapped operations on the next provider from a fixed pool of records and a set of worker
 * threads. A caller takes a record from the pool, fills it and queues it. A worker issues it to
 * the lower provider with the record's own overlapped and CALLBACK_Complete. Completion maps that
 * overlapped back to its record, copies out what the program needs, returns the record, and then
 * reports to the program either by an APC to its completion routine or through the
 * completeOverlapped upcall. GetOverlappedResult reads the result fields that
 * StoreOverlappedResult writes into the program's overlapped.
 */
#include "COverlappedManager.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "ModuleHold.h"
#include "ProviderState.h"
#include "WspProcedures.h"

namespace kvlsp {

namespace {

std::atomic<COverlappedManager*> gManager{nullptr};
// Counts records taken and not yet given back.
std::atomic<size_t> gOutstanding{0};

struct ApcContext {
  LPWSAOVERLAPPED_COMPLETION_ROUTINE routine;
  WSAOVERLAPPED* overlapped;
};

// Runs on the program's thread through the queued APC. The context is freed before the routine is
// called, so a routine that never returns leaks nothing.
void RunCompletionRoutine(DWORD_PTR context) {
  auto* apc = reinterpret_cast<ApcContext*>(context);
  WSAOVERLAPPED* ov = apc->overlapped;
  auto routine = apc->routine;
  delete apc;
  routine(ov->Offset, static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE)), ov, ov->OffsetHigh);
}

}  // namespace

void StoreOverlappedResult(WSAOVERLAPPED* overlapped, DWORD error, DWORD bytes, DWORD flags) {
  overlapped->Offset = error;
  overlapped->OffsetHigh = flags;
  // Internal is written last with release, so a reader that sees it leave in-progress also sees
  // the error, flags and bytes.
  __atomic_store_n(&overlapped->InternalHigh, bytes, __ATOMIC_RELEASE);
  __atomic_store_n(&overlapped->Internal, 0, __ATOMIC_RELEASE);
}

// One more record than the pool is allocated, but only the first kPoolRecords are put on the free
// list.
COverlappedManager::COverlappedManager() : block_(new COverlappedRecord[kPoolRecords + 1]) {
  free_.reserve(kPoolRecords);
  // The list is filled backwards so block_[0] is taken first. With three records, free_ is
  // [2,1,0].
  for (size_t i = 0; i < kPoolRecords; ++i) free_.push_back(&block_[kPoolRecords - 1 - i]);
}

// A manager whose workers cannot start is deleted, and every caller gets null.
COverlappedManager* COverlappedManager::Get() {
  COverlappedManager* m = gManager.load(std::memory_order_acquire);
  if (m != nullptr) return m;
  try {
    m = new COverlappedManager();
  } catch (...) {
    return nullptr;
  }
  if (!m->StartWorkers()) {
    delete m;
    return nullptr;
  }
  gManager.store(m, std::memory_order_release);
  return m;
}

void COverlappedManager::Destroy() {
  // The exchange lets only one caller stop and delete the manager, and makes FromOverlapped reject
  // everything from this point.
  COverlappedManager* m = gManager.exchange(nullptr, std::memory_order_acq_rel);
  if (m == nullptr) return;
  // A worker still inside a lower call after the grace keeps the manager alive: it is
  // then left behind, never freed.
  if (m->Stop()) delete m;
}

size_t COverlappedManager::Outstanding() { return gOutstanding.load(); }

bool COverlappedManager::StartWorkers() {
  // One worker per hardware thread, and one when the count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  done_.assign(n, false);
  for (unsigned i = 0; i < n; ++i) {
    try {
      {
        std::lock_guard<std::mutex> l(queueLock_);
        // Counted before the thread exists, so a worker that exits at once cannot drive running_
        // below zero.
        ++running_;
      }
      workers_.emplace_back([this, i] { Work(i); });
    } catch (...) {
      std::lock_guard<std::mutex> l(queueLock_);
      --running_;
      // A thread that cannot be made stops the loop, and the manager runs with those already
      // started.
      break;
    }
  }
  return !workers_.empty();
}

bool COverlappedManager::Stop() {
  {
    std::lock_guard<std::mutex> l(queueLock_);
    stop_ = true;
    // Queued records are removed; their overlapped stays pending, as its socket is gone.
    while (!queue_.empty()) {
      COverlappedRecord* r = queue_.front();
      queue_.pop_front();
      // Give releases each record's context and buffers as well as putting it back in the pool.
      Give(r);
    }
  }
  queued_.notify_all();
  {
    std::unique_lock<std::mutex> l(queueLock_);
    // Waits at most kStopGrace for every worker to leave its loop.
    exited_.wait_for(l, kStopGrace, [this] { return running_ == 0; });
  }
  bool all = true;
  for (size_t i = 0; i < workers_.size(); ++i) {
    bool done;
    {
      std::lock_guard<std::mutex> l(queueLock_);
      done = done_[i];
    }
    // A worker that did not finish, or the calling thread itself, is detached, and Stop then
    // reports false.
    if (done && workers_[i].get_id() != std::this_thread::get_id()) {
      workers_[i].join();
    } else {
      workers_[i].detach();
      all = false;
    }
  }
  return all;
}

COverlappedRecord* COverlappedManager::Take() {
  std::lock_guard<std::mutex> l(poolLock_);
  // An empty pool means kPoolRecords operations are already outstanding, and the caller gets null.
  if (free_.empty()) return nullptr;
  COverlappedRecord* r = free_.back();
  free_.pop_back();
  *r = COverlappedRecord{};
  // The signature is what FromOverlapped trusts, so it is set only on a record in use.
  r->signature = COverlappedRecord::kSignature;
  gOutstanding.fetch_add(1);
  return r;
}

void COverlappedManager::Give(COverlappedRecord* record) {
  // Dropping the context here lets the lower provider be freed once no record holds it.
  record->context.reset();
  record->heapBuffers = {};
  // A cleared signature makes a late completion for this record be ignored.
  record->signature = 0;
  std::lock_guard<std::mutex> l(poolLock_);
  free_.push_back(record);
  gOutstanding.fetch_sub(1);
}

void COverlappedManager::Queue(COverlappedRecord* record) {
  {
    std::lock_guard<std::mutex> l(queueLock_);
    queue_.push_back(record);
  }
  queued_.notify_one();
}

COverlappedRecord* COverlappedManager::FromOverlapped(WSAOVERLAPPED* overlapped) {
  if (overlapped == nullptr) return nullptr;
  // Steps back from the overlapped member to the record that contains it.
  auto* r = reinterpret_cast<COverlappedRecord*>(reinterpret_cast<char*>(overlapped) -
                                                  offsetof(COverlappedRecord, overlapped));
  COverlappedManager* m = gManager.load(std::memory_order_acquire);
  // The range is checked before the signature is read, so an overlapped from outside the block is
  // never read through.
  if (m == nullptr || r < &m->block_[0] || r >= &m->block_[kPoolRecords + 1]) return nullptr;
  return r->signature == COverlappedRecord::kSignature ? r : nullptr;
}

void COverlappedManager::Work(size_t index) {
  HoldModule();
  const WSPUPCALLTABLE& up = Provider().upcalls;
  WSATHREADID self{};
  int err = 0;
  // Each worker has a thread id for its whole life, opened through the upcall and closed when it
  // exits.
  if (up.lpWPUOpenCurrentThread != nullptr) up.lpWPUOpenCurrentThread(&self, &err);
  for (;;) {
    COverlappedRecord* r = nullptr;
    {
      std::unique_lock<std::mutex> l(queueLock_);
      queued_.wait(l, [this] { return stop_ || !queue_.empty(); });
      // Stop is tested before the queue, so records still queued are not issued once stopping
      // starts.
      if (stop_) break;
      r = queue_.front();
      queue_.pop_front();
    }
    Issue(r);
  }
  if (up.lpWPUCloseThread != nullptr) up.lpWPUCloseThread(&self, &err);
  {
    std::lock_guard<std::mutex> l(queueLock_);
    done_[index] = true;
    --running_;
  }
  exited_.notify_all();
}

void COverlappedManager::CALLBACK_Complete(DWORD error, DWORD bytes, WSAOVERLAPPED* overlapped, DWORD flags) {
  COverlappedManager* m = gManager.load(std::memory_order_acquire);
  COverlappedRecord* r = FromOverlapped(overlapped);
  // Completions for overlapped structures outside the pool, or after Destroy, are ignored.
  if (m == nullptr || r == nullptr) return;
  m->Complete(r, error, bytes, flags);
}

void COverlappedManager::Issue(COverlappedRecord* r) {
  // The record's context keeps this provider loaded while the call is in flight.
  CNextProvider* next = r->context->provider.get();
  const WSPPROC_TABLE& t = next->table;
  int err = 0;
  int rc = 0;
  DWORD bytes = 0;
  switch (r->op) {
    case kOpRecv:
      rc = t.lpWSPRecv(r->lower, r->buffers, r->bufferCount, &bytes, &r->flags, &r->overlapped,
                       &CALLBACK_Complete, &r->thread, &err);
      break;
    case kOpRecvFrom:
      rc = t.lpWSPRecvFrom(r->lower, r->buffers, r->bufferCount, &bytes, &r->flags, r->from, r->fromLength,
                           &r->overlapped, &CALLBACK_Complete, &r->thread, &err);
      break;
    case kOpSend:
      rc = t.lpWSPSend(r->lower, r->buffers, r->bufferCount, &bytes, r->flags, &r->overlapped, &CALLBACK_Complete,
                       &r->thread, &err);
      break;
    case kOpSendTo:
      rc = t.lpWSPSendTo(r->lower, r->buffers, r->bufferCount, &bytes, r->flags, r->to, r->toLength,
                         &r->overlapped, &CALLBACK_Complete, &r->thread, &err);
      break;
    case kOpIoctl:
      rc = t.lpWSPIoctl(r->lower, r->controlCode, r->inBuffer, r->inLength, r->outBuffer, r->outLength,
                        &r->bytesReturned, &r->overlapped, &CALLBACK_Complete, &r->thread, &err);
      break;
    case kOpTransmitFile:
    case kOpAcceptEx: {
      // Through the lower provider's extension functions; they report through errno.
      BOOL ok = FALSE;
      if (r->op == kOpTransmitFile) {
        auto fn = next->transmitFile.load();
        if (fn == nullptr) {
          // A lower provider that gave no extension function fails the operation with 10045.
          err = 10045;
        } else {
          ok = fn(r->lower, r->file, r->bytesToWrite, r->bytesPerSend, &r->overlapped, r->transmitBuffers,
                  r->reserved);
          // These functions return BOOL, so the failure code is read from errno.
          err = ok ? 0 : errno;
        }
      } else {
        auto fn = next->acceptEx.load();
        if (fn == nullptr) {
          err = 10045;
        } else {
          ok = fn(r->lower, r->acceptSocket, r->outBuffer, r->receiveLength, r->localLength, r->remoteLength,
                  &r->bytesReceived, &r->overlapped);
          err = ok ? 0 : errno;
        }
      }
      rc = ok ? 0 : SOCKET_ERROR;
      break;
    }
    default:
      rc = SOCKET_ERROR;
      // An unknown operation fails with 10022 and is completed at once.
      err = 10022;
      break;
  }
  // Any error other than 997 completes at once. 997 and success are left for CALLBACK_Complete.
  if (rc == SOCKET_ERROR && err != 997) Complete(r, static_cast<DWORD>(err), 0, 0);
}

void COverlappedManager::Complete(COverlappedRecord* r, DWORD error, DWORD bytes, DWORD flags) {
  // The buffer manager hands the program's buffers through: nothing to copy back.
  if (r->op == kOpIoctl && error == 0 && r->controlCode == SIO_GET_EXTENSION_FUNCTION_POINTER) {
    // The returned pointer is replaced, so the program calls back into this provider's extension
    // function.
    error = static_cast<DWORD>(PatchExtensionPointer(r->context->provider.get(), r->inBuffer, r->inLength,
                                                     r->outBuffer, r->outLength));
  }
  SOCKET handle = r->handle;
  WSAOVERLAPPED* programOverlapped = r->programOverlapped;
  auto routine = r->routine;
  WSATHREADID thread = r->thread;
  // Every field needed is copied out first, because after Give another thread may take and reuse
  // the record.
  Give(r);
  const WSPUPCALLTABLE& up = Provider().upcalls;
  int err = 0;
  if (routine != nullptr) {
    StoreOverlappedResult(programOverlapped, error, bytes, flags);
    auto* apc = new (std::nothrow) ApcContext{routine, programOverlapped};
    // If the context cannot be made or the APC cannot be queued, the routine is never called,
    // although the overlapped already holds the result.
    if (apc == nullptr || up.lpWPUQueueApc(&thread, &RunCompletionRoutine, reinterpret_cast<DWORD_PTR>(apc), &err) != 0) {
      delete apc;
    }
  } else {
    // The upcall carries only the error and byte count, so the flags go into OffsetHigh
    // beforehand.
    programOverlapped->OffsetHigh = flags;
    Provider().completeOverlapped(handle, programOverlapped, error, bytes, &err);
  }
}

BOOL GetOverlappedResult(WSAOVERLAPPED* overlapped, DWORD* bytes, BOOL wait, DWORD* flags, int* lpErrno) {
  if (overlapped == nullptr) {
    *lpErrno = 10014;
    return FALSE;
  }
  // Loops because the event can be signalled by something other than this operation's completion.
  while (__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) == WSS_OPERATION_IN_PROGRESS) {
    if (!wait) {
      *lpErrno = 996;
      return FALSE;
    }
    pollfd p{static_cast<int>(overlapped->hEvent), POLLIN, 0};
    // An hEvent of zero or less cannot be polled and fails as a system call failure.
    int rc = overlapped->hEvent > 0 ? ::poll(&p, 1, -1) : -1;
    // An interrupted poll is retried.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
      *lpErrno = 10107;
      return FALSE;
    }
    if (__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE) == WSS_OPERATION_IN_PROGRESS) {
      // Signalled while still in progress: the event is not this operation's.
      *lpErrno = 10107;
      return FALSE;
    }
  }
  // The result fields are read after Internal is seen complete, which matches the order of
  // StoreOverlappedResult.
  if (bytes != nullptr) *bytes = static_cast<DWORD>(__atomic_load_n(&overlapped->InternalHigh, __ATOMIC_ACQUIRE));
  if (flags != nullptr) *flags = overlapped->OffsetHigh;
  *lpErrno = static_cast<int>(overlapped->Offset);
  // Success means a stored error of zero. Otherwise that error is also what lpErrno receives.
  return overlapped->Offset == 0 ? TRUE : FALSE;
}

}  // namespace kvlsp

#pragma once
// The lookups of host names under way on helper threads. A request for a host whose
// lookup has started and not ended waits (ShouldSuspend) so that it does not start a
// second lookup of its own.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

class HttpHeaderReq;

class HostLookupRegistry {
 public:
  // The running flag of a lookup thread: true while it runs (the thread clears it).
  using RunningFlag = std::shared_ptr<std::atomic<bool>>;

  struct Record {
    std::string host;
    RunningFlag thread;   // null: no thread
    int64_t start = 0;    // ticks; 0 none
    int64_t end = 0;      // ticks; 0 none
  };

  // Records a lookup of host started now, watched through its running flag.
  void Add(const std::string& host, RunningFlag thread);
  // True when a lookup of the request's host is under way (unless the request comes
  // from the accelerator's own user agent). Otherwise sweeps the records: those whose
  // thread has ended (or is missing) get their end time; a record of the request's own
  // host whose thread ended is swept at once. Main thread only.
  bool ShouldSuspend(const HttpHeaderReq& request);
  const std::list<Record>& records() const { return records_; }

 private:
  std::list<Record> records_;
};

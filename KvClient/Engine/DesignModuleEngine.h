#pragma once
// The engine's interface.
class Transaction;

class DesignModuleEngine {
 public:
  // The end-of-pass pause.
  virtual void Sleep() = 0;
  // Builds both filter chains.
  virtual void InitFilters() = 0;
  virtual bool MayFinish(Transaction& transaction) = 0;
  // End-of-life work for a transaction about to be erased.
  virtual void Finish(Transaction& transaction) = 0;
  virtual void ServicePassThrough() = 0;
  virtual int PassThroughCount() = 0;
  virtual void Stop() = 0;
  virtual int Start() = 0;
  virtual ~DesignModuleEngine() = default;
};

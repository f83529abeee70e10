#pragma once
// The live transactions in arrival order.
#include <cstddef>
#include <list>

#include "transaction/Transaction.h"

class DesignContainerTransactions {
 public:
  using Position = std::list<Transaction>::iterator;
  virtual Position Begin() = 0;
  virtual Position Next(Position p) = 0;
  virtual bool AtEnd(Position p) = 0;
  virtual size_t Size() = 0;
  virtual Transaction& At(Position p) = 0;
  // Returns the next position.
  virtual Position Erase(Position p) = 0;
  virtual void Push(const Transaction& t) = 0;
  virtual ~DesignContainerTransactions() = default;
};

class ContainerTransactions : public DesignContainerTransactions {
 public:
  ContainerTransactions() = default;
  // Cleans up the transactions still in the list.
  ~ContainerTransactions() override;
  ContainerTransactions(const ContainerTransactions&) = delete;
  ContainerTransactions& operator=(const ContainerTransactions&) = delete;

  Position Begin() override { return list_.begin(); }
  Position Next(Position p) override { return std::next(p); }
  bool AtEnd(Position p) override { return p == list_.end(); }
  size_t Size() override { return list_.size(); }
  Transaction& At(Position p) override { return *p; }
  Position Erase(Position p) override;
  void Push(const Transaction& t) override;

 private:
  std::list<Transaction> list_;
};

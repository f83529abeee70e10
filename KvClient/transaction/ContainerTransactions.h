#pragma once
// The live transactions in arrival order. The list owns them: a transaction is made
// once, pushed, and destroyed when it is erased.
#include <cstddef>
#include <list>
#include <memory>

#include "transaction/Transaction.h"

class DesignContainerTransactions {
 public:
  using Position = std::list<std::unique_ptr<Transaction>>::iterator;
  virtual Position Begin() = 0;
  virtual Position Next(Position p) = 0;
  virtual bool AtEnd(Position p) = 0;
  virtual size_t Size() = 0;
  virtual Transaction& At(Position p) = 0;
  // Destroys the transaction; returns the next position.
  virtual Position Erase(Position p) = 0;
  // Appends; returns the transaction, which stays where it is until erased.
  virtual Transaction& Push(std::unique_ptr<Transaction> t) = 0;
  virtual ~DesignContainerTransactions() = default;
};

class ContainerTransactions : public DesignContainerTransactions {
 public:
  ContainerTransactions() = default;
  // Transactions still in the list release what they hold.
  ~ContainerTransactions() override;
  ContainerTransactions(const ContainerTransactions&) = delete;
  ContainerTransactions& operator=(const ContainerTransactions&) = delete;

  Position Begin() override { return list_.begin(); }
  Position Next(Position p) override { return std::next(p); }
  bool AtEnd(Position p) override { return p == list_.end(); }
  size_t Size() override { return list_.size(); }
  Transaction& At(Position p) override { return **p; }
  Position Erase(Position p) override;
  Transaction& Push(std::unique_ptr<Transaction> t) override;

 private:
  std::list<std::unique_ptr<Transaction>> list_;
};

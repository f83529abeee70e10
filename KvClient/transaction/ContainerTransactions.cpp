/*
 * Adds a level-14 log line with the transaction's id to each push and erase of the owning list;
 * erasing a position destroys its transaction and leaves every other position valid.
 */
#include "transaction/ContainerTransactions.h"

#include "system/Log.h"

ContainerTransactions::~ContainerTransactions() {
  // Oldest first, as the engine would have finished them.
  while (!list_.empty()) list_.pop_front();
}

ContainerTransactions::Position ContainerTransactions::Erase(Position p) {
  Log::Get().Print(14, "ContainerTransactions::erase(%s)\n", (*p)->id().c_str());
  return list_.erase(p);
}

Transaction& ContainerTransactions::Push(std::unique_ptr<Transaction> t) {
  Log::Get().Print(14, "ContainerTransactions::push(%s)\n", t->id().c_str());
  list_.push_back(std::move(t));
  return *list_.back();
}

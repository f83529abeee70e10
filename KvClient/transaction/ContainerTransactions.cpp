#include "transaction/ContainerTransactions.h"

#include "system/Log.h"

ContainerTransactions::~ContainerTransactions() {
  for (Transaction& t : list_) t.cleanup();
}

ContainerTransactions::Position ContainerTransactions::Erase(Position p) {
  Log::Get().Print(14, "ContainerTransactions::erase(%s)\n", p->id().c_str());
  return list_.erase(p);
}

void ContainerTransactions::Push(const Transaction& t) {
  Log::Get().Print(14, "ContainerTransactions::push(%s)\n", t.id().c_str());
  list_.push_back(t);
}

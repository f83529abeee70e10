#include "ends/ModuleDown.h"

#include "system/Log.h"
#include "system/SystemClock.h"
#include "transaction/ContainerTransactions.h"

void ModuleDown::ReadAll(ContainerTransactions&) {}

void ModuleDown::LogPool(ContainerTransactions& transactions, int pass_through_count) {
  uint64_t now = TickMs();
  if (logged_once_ && now - last_log_pool_ < kLogPoolIntervalMs) return;
  logged_once_ = true;
  last_log_pool_ = now;
  Log::Get().Print(5, "transactions (smart dumb) = (%d %d), connections=%d (idle=%d busy=%d)\n",
                   static_cast<int>(transactions.Size()), pass_through_count, 0, 0, 0);
}

void ModuleDown::CheckSecondUpstream(ContainerTransactions&) {}

void ModuleDown::AddWaits(std::vector<kv::net::PollEntry>&) const {}

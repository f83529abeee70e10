#include "ends/ModuleDown.h"

#include "ends/Ends.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "transaction/ContainerTransactions.h"

void ModuleDown::ReadAll(ContainerTransactions& transactions) {
  Ends::ReadAll(kDirectionResponse, transactions, &pool_);
}

void ModuleDown::LogPool(ContainerTransactions& transactions, int pass_through_count) {
  uint64_t now = TickMs();
  if (logged_once_ && now - last_log_pool_ < kLogPoolIntervalMs) return;
  logged_once_ = true;
  last_log_pool_ = now;
  pool_.Housekeeping();
  Log::Get().Print(5, "transactions (smart dumb) = (%d %d), connections=%d (idle=%d busy=%d)\n",
                   static_cast<int>(transactions.Size()), pass_through_count, pool_.Count(), pool_.IdleCount(),
                   pool_.BusyCount());
}

// The second upstream's addresses are refreshed only when a refresh interval is
// configured; none is (the default 0 means never).
void ModuleDown::CheckSecondUpstream(ContainerTransactions&) {}

void ModuleDown::AddWaits(ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) const {
  pool_.AddWaits(entries);
  Ends::AddWaits(kDirectionResponse, transactions, entries);
}

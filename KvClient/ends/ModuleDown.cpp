/*
 * Does the server side's work for each pass. It reads the servers' answers through the shared Ends
 * routines, using the pool and what the engine's wait found. It logs the pool's counts at most
 * once per kLogPoolIntervalMs and refreshes the second upstream while a non-plain stream leads the
 * list. It also adds the pool's sockets and the answer sockets to the end-of-pass wait.
 */
#include "ends/ModuleDown.h"

#include "ends/Ends.h"
#include "system/Log.h"
#include "system/SystemClock.h"
#include "transaction/ContainerTransactions.h"
#include "transaction/Transaction.h"

void ModuleDown::ReadAll(ContainerTransactions& transactions) {
  Ends::ReadAll(kDirectionResponse, transactions, &pool_, waited_);
}

void ModuleDown::LogPool(ContainerTransactions& transactions, int pass_through_count) {
  uint64_t now = TickMs();
  // The first call always logs, since logged_once_ starts false. After that, with now at 5300 and
  // the last log at 4500, 800 is under 1000 and the call returns.
  if (logged_once_ && now - last_log_pool_ < kLogPoolIntervalMs) return;
  logged_once_ = true;
  last_log_pool_ = now;
  // Housekeeping runs only on a pass that logs, and it runs before the counts below are read.
  pool_.Housekeeping();
  Log::Get().Print(5, "transactions (smart dumb) = (%d %d), connections=%d (idle=%d busy=%d)\n",
                   static_cast<int>(transactions.Size()), pass_through_count, pool_.Count(), pool_.IdleCount(),
                   pool_.BusyCount());
}

void ModuleDown::CheckSecondUpstream(ContainerTransactions& transactions) {
  // A zero second_refresh_ms turns refreshing off, and an empty list has no first transaction to
  // look at.
  if (transactions.Size() == 0 || pool_.settings().second_refresh_ms == 0) return;
  // Only while a multi-stream download leads the list.
  const Transaction& first = transactions.At(transactions.Begin());
  if (first.streamKind == Transaction::kStreamPlain) return;
  pool_.RefreshSecondUpstream(true_host_lookup_);
}

void ModuleDown::AddWaits(ContainerTransactions& transactions, std::vector<kv::net::PollEntry>& entries) const {
  pool_.AddWaits(entries);
  Ends::AddWaits(kDirectionResponse, transactions, entries);
}

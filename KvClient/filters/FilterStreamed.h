#pragma once
// First response filter: merges the answers of a multi-stream download (the main
// range request and the dependent range requests it creates as extra transactions)
// into one response for the browser; tags the ETag of answers to ranges the browser
// asked for itself.
#include <cstdint>

#include "filters/DesignFilter.h"
#include "filters/SliceStreamed.h"

class ContainerTransactions;
class DesignSocketPool;

class FilterStreamed : public DesignFilterRsp {
 public:
  // A dependent asks for this many bytes past the last one requested (0x20001)...
  static constexpr int64_t kDependentSpan = 131073;
  // ...and, while the main still delivers, runs at most this far ahead of delivery.
  static constexpr int64_t kMaxAhead = 0x1FFFF;
  // Downloads above kHugeTotal (once past kHugeRequested) fetch the rest at once.
  static constexpr int64_t kHugeTotal = 104857600;
  static constexpr int64_t kHugeRequested = 52428800;
  // Errors allowed: one more per this many delivered bytes, plus kBaseErrors.
  static constexpr int64_t kErrorsPerBytes = 524288;
  static constexpr int kBaseErrors = 20;
  // An error while another is pending ends the download.
  static constexpr int kFatalErrors = 10000;
  // Receive windows of the streams' server connections (online-service destination,
  // other), kept within these factors of the size.
  static constexpr int kMainWindowOnline = 58400;
  static constexpr int kMainWindow = 11680;
  static constexpr int kDependentWindowOnline = 32 * 1460;
  static constexpr int kDependentWindow = 6 * 1460;
  static constexpr double kWindowLowFactor = 0.75;
  static constexpr double kWindowHighFactor = 1.5;
  // No new dependent while the browser has this much of the merged output unread.
  static constexpr uint32_t kMaxMergedBacklog = 4 * 131073;

  // server_pool takes the main's own connection once its span is over (none: it stays
  // with the main until the end).
  explicit FilterStreamed(ContainerTransactions* transactions, DesignSocketPool* server_pool = nullptr)
      : transactions_(transactions), server_pool_(server_pool) {}

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;

  // The engine erases a dependent: one that did not deliver its span counts as a
  // stream error of its main.
  static void DependentEnded(ContainerTransactions& transactions, Transaction& dependent);
  // The main of a dependent's download, or null.
  static Transaction* FindMain(ContainerTransactions& transactions, uint32_t group);
  // The merged output of a main, or null.
  static SliceStreamed* MergedSlice(Transaction& main);

 private:
  void MainFirstPass(Transaction& t, DesignSlice** output_slot);
  void MainEveryPass(Transaction& t, ByteBuffer& input, SliceStreamed& merged);
  void DependentFirstPass(Transaction& t, DesignSlice** output_slot);
  void DependentEveryPass(Transaction& t, ByteBuffer& input, SliceStreamedDep& dep);
  void CreateDependent(Transaction& main, SliceStreamed& merged, int64_t first, int64_t last, const char* why);
  int MultiStreamCount();
  static void RecordError(SliceStreamed::State& mss, int64_t first, int64_t last);
  static void EndDependent(Transaction& t, bool error, SliceStreamed* merged);
  static void FailMain(Transaction& main, SliceStreamed& merged, const char* why);
  void ReleaseMainConnection(Transaction& main);

  ContainerTransactions* transactions_;
  DesignSocketPool* server_pool_;
};

#pragma once
// The fourth response filter: on the first pass over a response header it makes the
// header fit for the browser (connection closed after the answer, the accelerator's
// own fields removed, the length of a converted body).
#include "filters/DesignFilter.h"

class FilterComplement : public DesignFilterRsp {
 public:
  // The stage that the response converter writes (the second response filter's output).
  static constexpr int kConverterStage = 3;

  void Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) override;
  // The work of Process (tests call it directly).
  static void Complete(Transaction& transaction);
};

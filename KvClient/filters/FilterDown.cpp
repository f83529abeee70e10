/*
 * Hands each request pass to Ends::WriteData, which uses the upstream pool's server connection.
 */
#include "filters/FilterDown.h"

#include "ends/Ends.h"
#include "transaction/DesignTransaction.h"

void FilterDown::Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) {
  Ends::WriteData(kDirectionRequest, transaction, input, output_slot, &pool_);
}

/*
 * Hands every response input unchanged to Ends::WriteData, which sends it to the browser.
 */
#include "filters/FilterUp.h"

#include "ends/Ends.h"
#include "transaction/DesignTransaction.h"

void FilterUp::Process(Transaction& transaction, ByteBuffer* input, DesignSlice** output_slot) {
  Ends::WriteData(kDirectionResponse, transaction, input, output_slot, nullptr);
}

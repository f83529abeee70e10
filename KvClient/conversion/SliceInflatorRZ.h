#pragma once
// Framed deflate units ('r' answers) inflated as they arrive, each unit whole: the
// output room for a unit starts at 8 KB and doubles (the inflater's state is restored
// between tries) up to the response cap.
#include <memory>

#include "conversion/ASliceConverter.h"
#include "http/UnitInflater.h"

class SliceInflatorRZ : public ASliceConverter {
 public:
  static constexpr uint32_t kUnitRoomBytes = 8192;
  static constexpr uint64_t kMaxUnitRoomBytes = ByteBuffer::kMaxCapacity / 2;

  // reference: the reference page's body whose windows are the units' dictionaries
  // (null: none); it must outlive the slice.
  SliceInflatorRZ(const uint8_t* reference, size_t reference_length);
  ~SliceInflatorRZ() override = default;

  void Convert(int message_state) override;

  uint64_t TotalIn() const { return total_in_; }
  uint64_t TotalOut() const { return total_out_; }
  // The end unit (length 0) was read.
  bool Ended() const { return ended_; }

 private:
  // Inflates the complete unit at the front of the clean input (length c); false when
  // the slice failed.
  bool InflateOneUnit(uint32_t c);

  std::unique_ptr<UnitInflater> inflater_;
  uint64_t total_in_ = 0;
  uint64_t total_out_ = 0;
  bool ended_ = false;
  int pass_ = 0;
};

#pragma once
// Test-only encoders written from ISO/IEC 15444-1: the MQ encoder of Annex C
// (INITENC, CODEMPS, CODELPS, RENORME, BYTEOUT, FLUSH), the predictable
// termination used by error-resilient segments, and the raw (bypass) bit packer.
#include <cstdint>
#include <vector>

namespace kvtest {

struct MqContext {
  int state = 0;
  int mps = 0;
  void init(int s, int m = 0) {
    state = s;
    mps = m;
  }
};

class MqEncoder {
 public:
  MqEncoder();
  void encode(int symbol, MqContext& cx);
  void encode_uniform(int symbol);
  // FLUSH of C.2.9: shortest ending; a final 0xFF is dropped.
  std::vector<std::uint8_t> flush();
  // Predictable termination: the decoder can check that the codeword ends exactly.
  std::vector<std::uint8_t> flush_predictable();

 private:
  void renormalise();
  void byte_out();
  std::vector<std::uint8_t> take();

  std::uint32_t A_;
  std::uint32_t C_;
  int CT_;
  std::vector<std::uint8_t> out_;  // out_[0] is the byte before the codeword
};

class RawEncoder {
 public:
  void put(int bit);
  // Pads the last byte with alternating bits 0, 1, 0 ...; after a final 0xFF
  // writes 0x2A so that the segment does not end with 0xFF.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> out_;
  int byte_ = 0;
  int bits_ = 0;  // bits in byte_
  int room_ = 8;  // 7 after a 0xFF
};

// Qe, NMPS, NLPS and SWITCH of Table C.2, typed in from the standard's table.
struct MqStateRow {
  std::uint16_t qe;
  std::uint8_t nmps, nlps, swtch;
};
extern const MqStateRow kMqTable[47];

}  // namespace kvtest

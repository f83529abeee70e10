/*
 * Encoder side of an MQ arithmetic coder and a raw bit packer, used to build test code-streams.
 * encode updates the interval A and code register C from the context's row in kMqTable and calls
 * renormalise, which hands a byte to byte_out each time CT counts down to zero. A segment is ended
 * with flush or flush_predictable, and both return the bytes after the leading placeholder through
 * take. RawEncoder packs bits most significant first, with bit stuffing after 0xFF.
 */
#include "support/MqEncoder.h"

namespace kvtest {

const MqStateRow kMqTable[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// out_ starts with one placeholder byte, so byte_out can always inspect out_.back() and carry into
// it; take drops that byte.
MqEncoder::MqEncoder() : A_(0x8000), C_(0), CT_(12), out_{0} {}

void MqEncoder::encode(int symbol, MqContext& cx) {
  const MqStateRow& row = kMqTable[cx.state];
  const std::uint32_t qe = row.qe;
  A_ -= qe;
  if (symbol == cx.mps) {  // CODEMPS
    // Renormalisation is needed only when A drops below 0x8000. Then, if the part left for the MPS
    // is smaller than qe, the MPS takes the qe-sized part instead.
    if ((A_ & 0x8000) == 0) {
      if (A_ < qe) {
        A_ = qe;
      } else {
        C_ += qe;
      }
      cx.state = row.nmps;
      renormalise();
    } else {
      C_ += qe;
    }
  } else {  // CODELPS
    // The LPS normally gets the qe-sized part, with C moved past the MPS part; when the MPS part
    // is the smaller one, the two are swapped.
    if (A_ < qe) {
      C_ += qe;
    } else {
      A_ = qe;
    }
    if (row.swtch) cx.mps = 1 - cx.mps;
    cx.state = row.nlps;
    renormalise();
  }
}

void MqEncoder::encode_uniform(int symbol) {
  MqContext cx;
  // State 46's row names itself for both outcomes, so this throwaway context never adapts.
  cx.init(46);
  encode(symbol, cx);
}

void MqEncoder::renormalise() {
  do {
    A_ <<= 1;
    C_ <<= 1;
    --CT_;
    if (CT_ == 0) byte_out();
  } while ((A_ & 0x8000) == 0);
}

void MqEncoder::byte_out() {
  // After an 0xFF only seven bits of C go into the next byte. Otherwise a carry out of C is added
  // to the previous byte, and if that makes it 0xFF the seven-bit rule applies.
  if (out_.back() == 0xFF) {
    out_.push_back(static_cast<std::uint8_t>(C_ >> 20));
    C_ &= 0xFFFFF;
    CT_ = 7;
  } else if (C_ < 0x8000000) {
    out_.push_back(static_cast<std::uint8_t>(C_ >> 19));
    C_ &= 0x7FFFF;
    CT_ = 8;
  } else {
    ++out_.back();
    if (out_.back() == 0xFF) {
      C_ &= 0x7FFFFFF;
      out_.push_back(static_cast<std::uint8_t>(C_ >> 20));
      C_ &= 0xFFFFF;
      CT_ = 7;
    } else {
      out_.push_back(static_cast<std::uint8_t>(C_ >> 19));
      C_ &= 0x7FFFF;
      CT_ = 8;
    }
  }
}

std::vector<std::uint8_t> MqEncoder::take() {
  // A trailing 0xFF is dropped only when it is a codeword byte, never the placeholder.
  if (out_.size() > 1 && out_.back() == 0xFF) out_.pop_back();
  return std::vector<std::uint8_t>(out_.begin() + 1, out_.end());
}

std::vector<std::uint8_t> MqEncoder::flush() {
  // Sets as many low bits of C as possible while staying below C + A. The two byte_out calls then
  // push out the rest.
  const std::uint32_t tempc = C_ + A_;  // SETBITS
  C_ |= 0xFFFF;
  if (C_ >= tempc) C_ -= 0x8000;
  C_ <<= CT_;
  byte_out();
  C_ <<= CT_;
  byte_out();
  return take();
}

std::vector<std::uint8_t> MqEncoder::flush_predictable() {
  // Emit the bits of C down to the precision of A; the decoder pads with ones.
  int k = 11 - CT_ + 1;
  // k counts the bits still owed. Each pass shifts C so that byte_out takes the next byte and
  // resets CT to 8, or 7 after 0xFF, and those bits are deducted.
  while (k > 0) {
    C_ <<= CT_;
    CT_ = 0;
    byte_out();
    k -= CT_;
  }
  return take();
}

void RawEncoder::put(int bit) {
  byte_ = (byte_ << 1) | (bit & 1);
  // A byte that follows 0xFF carries only seven bits, so its top bit stays zero.
  if (++bits_ == room_) {
    out_.push_back(static_cast<std::uint8_t>(byte_));
    room_ = byte_ == 0xFF ? 7 : 8;
    byte_ = 0;
    bits_ = 0;
  }
}

std::vector<std::uint8_t> RawEncoder::finish() {
  if (bits_ > 0) {
    int pad = 0;
    while (bits_ > 0) {
      put(pad);
      pad ^= 1;
    }
  } else if (!out_.empty() && out_.back() == 0xFF) {
    out_.push_back(0x2A);
  }
  return out_;
}

}  // namespace kvtest

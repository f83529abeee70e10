#pragma once
// Failure inside the codec: bytes ran out, a value out of range, a row refused.
// Thrown deep in the models and caught at the row loop, which reports it as a
// failed decode; it never leaves the codec's public calls.
#include <stdexcept>

namespace kv::pwc {

class PwcCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kv::pwc

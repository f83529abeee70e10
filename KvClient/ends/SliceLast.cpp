#include "ends/SliceLast.h"

SliceLast::SliceLast(std::string_view header_text)
    : buffer_(header_text.size() > kInitialCapacity ? static_cast<uint32_t>(header_text.size()) : kInitialCapacity) {
  buffer_.Append(header_text);
}

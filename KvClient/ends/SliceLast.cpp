#include "ends/SliceLast.h"

SliceLast::SliceLast(std::string_view header_text, uint32_t capacity)
    : buffer_(header_text.size() > capacity ? static_cast<uint32_t>(header_text.size()) : capacity) {
  buffer_.Append(header_text);
}

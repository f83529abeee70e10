/*
 * Sizes the buffer to exactly the header text, then copies that text in.
 */
#include "ends/SliceLast.h"

SliceLast::SliceLast(std::string_view header_text) : buffer_(static_cast<uint32_t>(header_text.size())) {
  buffer_.Append(header_text);
}

/*
 * Finds the next JPEG 2000 marker in the source, rejects false ones and loads the accepted
 * marker's segment into a reusable buffer. read() loops over candidate 0xFF pairs. When
 * skip_to_marker is set, a rejected pair is passed over; otherwise its bytes are put back so the
 * source stays where the marker was expected, and fail() zeroes the code and length. After
 * acceptance, segment-free codes return at once; for the rest, two length bytes give the body size
 * (for SOT and SOP these were already read).
 */
#include "KvClient/converters/j2k/jd_marker_reader.h"

#include "KvClient/converters/j2k/jd_marker_codes.h"
#include "KvClient/converters/j2k/jd_messages.h"

namespace kv {

bool jd_marker_has_known_segment(std::uint16_t code) {
  switch (code) {
    case kMarkerSOT: case kMarkerSOP: case kMarkerSIZ: case kMarkerCOD: case kMarkerCOC:
    case kMarkerQCD: case kMarkerQCC: case kMarkerRGN: case kMarkerPOC: case kMarkerCRG:
    case kMarkerCOM: case kMarkerTLM: case kMarkerPLM: case kMarkerPLT: case kMarkerPPM:
    case kMarkerPPT:
      return true;
    default:
      return false;
  }
}

bool jd_marker_reader::fail() {
  code_ = 0;
  length_ = 0;
  return false;
}

bool jd_marker_reader::read(bool watch_stuffing, bool skip_to_marker) {
  std::uint8_t lengths[2] = {0, 0};
  bool have_length = false;
  while (true) {
    std::uint8_t byte;
    if (!source_->get(byte)) return fail();
    if (byte != 0xFF) {
      if (!skip_to_marker) {
        source_->putback(byte);
        return fail();
      }
      continue;
    }
    std::uint8_t second;
    if (!source_->get(second)) {
      source_->putback(0xFF);
      return fail();
    }
    code_ = static_cast<std::uint16_t>(0xFF00 | second);
    bool valid = true;
    if (second == 0xFF) {
      // The second 0xFF may itself start a marker.
      source_->putback(second);
      if (!skip_to_marker) {
        source_->putback(0xFF);
        return fail();
      }
      continue;
    }
    // For example, with stuffing watched, FF 80 is data, while FF 90 (SOT) is a marker.
    if (watch_stuffing && second <= 0x8F) valid = false;
    if (valid && (code_ == kMarkerSOP || code_ == kMarkerSOT)) {
      if (!source_->get(lengths[0])) return fail();
      if (!source_->get(lengths[1])) {
        source_->putback(lengths[0]);
        return fail();
      }
      const int len = (lengths[0] << 8) | lengths[1];
      // SOP must give length 4 and SOT length 10; any other value marks a false marker, and the
      // two length bytes go back to the source.
      if (len == (code_ == kMarkerSOP ? 4 : 10)) {
        have_length = true;
      } else {
        source_->putback(lengths[1]);
        source_->putback(lengths[0]);
        jd_raise_warning(code_ == kMarkerSOP ? "Skipping over corrupt SOP marker code!"
                                             : "Skipping over corrupt SOT marker code!");
        valid = false;
      }
    }
    // EOC is never accepted: followed by more bytes it counts as invalid, and at the end of the
    // data the read fails.
    if (valid && code_ == kMarkerEOC) {
      std::uint8_t after;
      if (!source_->get(after)) return fail();  // the code-stream has ended
      source_->putback(after);
      jd_raise_warning("Disregarding non-terminal EOC marker.");
      valid = false;
    }
    if (valid && code_ >= 0xFF30 && code_ <= 0xFF3F) {
      if (!warned_reserved_) {
        warned_reserved_ = true;
        jd_raise_warning(
            "Encountered one or more marker codes in the range 0xFF30 to 0xFF3F.  These are to be "
            "ignored.");
      }
      continue;
    }
    if (!valid) {
      if (skip_to_marker) continue;
      source_->putback(second);
      source_->putback(0xFF);
      return fail();
    }
    break;
  }

  if (code_ == kMarkerSOC || code_ == kMarkerSOD || code_ == kMarkerEPH) {
    length_ = 0;
    return true;
  }
  if (!jd_marker_has_known_segment(code_)) {
    jd_warning_report w;
    w << "Unrecognized/unimplemented marker code, " << jd_marker_code{code_}
      << ", found in code-stream.";
    w.close();
  }
  if (!have_length) {
    if (!source_->get(lengths[0]) || !source_->get(lengths[1])) return fail();
  }
  // The stored length counts its own two bytes, so 00 0A gives a body of 8, and a stored value
  // below 2 fails.
  length_ = ((lengths[0] << 8) | lengths[1]) - 2;
  if (length_ < 0) return fail();
  // The buffer only grows, and then to twice the need, so later segments up to that size reuse it
  // without reallocating.
  if (static_cast<int>(segment_.size()) < length_) segment_.resize(static_cast<size_t>(2 * length_));
  if (source_->read(segment_.data(), length_) != length_) return fail();
  return true;
}

}  // namespace kv

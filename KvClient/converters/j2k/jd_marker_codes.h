/*
 * Two-byte JPEG 2000 marker codes, each 0xFF followed by a code byte. The marker reader compares
 * codes it reads against these to decide which markers carry a length-prefixed segment and which
 * stand alone. The message code keeps its own table of the same values for printing names.
 */
#pragma once
// Marker codes of JPEG 2000 code-streams (ISO/IEC 15444-1 Annex A).
#include <cstdint>

namespace kv {

inline constexpr std::uint16_t kMarkerSOC = 0xFF4F;
inline constexpr std::uint16_t kMarkerSIZ = 0xFF51;
inline constexpr std::uint16_t kMarkerCOD = 0xFF52;
inline constexpr std::uint16_t kMarkerCOC = 0xFF53;
inline constexpr std::uint16_t kMarkerTLM = 0xFF55;
inline constexpr std::uint16_t kMarkerPLM = 0xFF57;
inline constexpr std::uint16_t kMarkerPLT = 0xFF58;
inline constexpr std::uint16_t kMarkerQCD = 0xFF5C;
inline constexpr std::uint16_t kMarkerQCC = 0xFF5D;
inline constexpr std::uint16_t kMarkerRGN = 0xFF5E;
inline constexpr std::uint16_t kMarkerPOC = 0xFF5F;
inline constexpr std::uint16_t kMarkerPPM = 0xFF60;
inline constexpr std::uint16_t kMarkerPPT = 0xFF61;
inline constexpr std::uint16_t kMarkerCRG = 0xFF63;
inline constexpr std::uint16_t kMarkerCOM = 0xFF64;
// SOT and SOP are the two codes whose fixed segment lengths the reader checks before accepting
// them.
inline constexpr std::uint16_t kMarkerSOT = 0xFF90;
inline constexpr std::uint16_t kMarkerSOP = 0xFF91;
inline constexpr std::uint16_t kMarkerEPH = 0xFF92;
inline constexpr std::uint16_t kMarkerSOD = 0xFF93;
inline constexpr std::uint16_t kMarkerEOC = 0xFFD9;

}  // namespace kv

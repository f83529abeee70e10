#pragma once
// Framed deflate units of the accelerator's responses: each unit is
//   2 bytes  unit length, little-endian, counting the whole unit
//   1 byte   dictionary byte: 0 continue the stream, 1..63 start a new stream whose
//            preset dictionary is window n of the reference page, bit 7 invalid
//   n bytes  deflate data ending in a sync flush
// back to back; a unit length of 0 ends the body.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct UnitInflater {
  static constexpr int kMaxEntries = 64;  // entry 0 stands for no dictionary
  static constexpr size_t kWindowBytes = 24576;
  static constexpr size_t kWindowStep = 16384;
  static constexpr size_t kWindowOverlapFrom = 40960;
  // A unit is inflated only when this much output room is left.
  static constexpr size_t kMinOutputRoom = 8192;
  static constexpr size_t kUnitPrefixBytes = 3;

  UnitInflater() = default;
  ~UnitInflater();
  UnitInflater(const UnitInflater&) = delete;
  UnitInflater& operator=(const UnitInflater&) = delete;

  // Pointers into the reference page body, which must outlive the inflater.
  std::array<std::pair<const uint8_t*, uint32_t>, kMaxEntries> entries{};
  int count = 1;
  z_stream stream{};
  bool stream_ready = false;
};

// The dictionary windows (offset, length) of a reference of the given length: 24 KB
// windows every 16 KB, the last one ending at the end; at most 63.
std::vector<std::pair<size_t, size_t>> DictionaryWindows(size_t reference_length);

// Makes an inflater whose dictionaries are windows of the reference (none when the
// reference is null or empty). Null when memory or the stream set-up fails (logged as
// "objInflateInit() 1" / "objInflateInit() 2").
std::unique_ptr<UnitInflater> objInflateInit(const uint8_t* reference, size_t length);

// Inflates the complete unit at unit (unit_length bytes as its prefix says) into out.
// Returns 0 and the bytes produced; -1 the stream could not be re-initialised; -2 the
// dictionary byte is invalid or not below the count; -3 the dictionary was refused
// ("objInflateFullUnit() 1"); -4 inflate failed ("objInflateFullUnit() 2"); -5 the
// unit's output did not fit.
int objInflateFullUnit(const uint8_t* unit, size_t unit_length, uint8_t* out, size_t out_capacity,
                       UnitInflater& inflater, size_t& produced);

// The buffer record the units run over (the layout of the converters' stream record).
struct UnitStream {
  const uint8_t* next_in = nullptr;
  uint32_t avail_in = 0;
  uint32_t total_in = 0;
  uint8_t* next_out = nullptr;
  uint32_t avail_out = 0;
  uint32_t total_out = 0;
};

// Inflates the complete units at hand while at least 8 KB of output room remain;
// advances the record by the units consumed and the bytes produced. Returns 0 (all
// done for now: more input or output room needed), 1 when the end unit (length 0) is
// at the front, or the negative failure of the unit (the stream is then unusable).
int InflateUnits(UnitInflater& inflater, UnitStream& stream);

// The same over any record with the fields next_in, avail_in, total_in, next_out,
// avail_out, total_out (the converters' stream record).
template <typename Record>
int InflateUnits(UnitInflater& inflater, Record& r) {
  UnitStream s;
  s.next_in = (const uint8_t*)(r.next_in);
  s.avail_in = static_cast<uint32_t>(r.avail_in);
  s.total_in = static_cast<uint32_t>(r.total_in);
  s.next_out = (uint8_t*)(r.next_out);
  s.avail_out = static_cast<uint32_t>(r.avail_out);
  s.total_out = static_cast<uint32_t>(r.total_out);
  int rc = InflateUnits(inflater, s);
  r.next_in = (decltype(r.next_in))(s.next_in);
  r.avail_in = s.avail_in;
  r.total_in = s.total_in;
  r.next_out = (decltype(r.next_out))(s.next_out);
  r.avail_out = s.avail_out;
  r.total_out = s.total_out;
  return rc;
}

// Ends the stream and frees the inflater.
void FreeUnitInflater(UnitInflater* inflater);

#include "conversion/SliceInflatorRZ.h"

#include <zlib.h>

#include "converters/ConvStream.h"
#include "system/Log.h"
#include "transaction/Msg.h"

namespace {

// A copy of the inflate stream taken before a unit that continues it, so that the unit
// can be run again with more output room.
class StreamBackup {
 public:
  explicit StreamBackup(UnitInflater& inf) : inf_(inf) {
    if (inf.stream_ready) ok_ = inflateCopy(&copy_, &inf.stream) == Z_OK;
  }
  ~StreamBackup() {
    if (ok_) inflateEnd(&copy_);
  }
  StreamBackup(const StreamBackup&) = delete;
  StreamBackup& operator=(const StreamBackup&) = delete;
  bool ok() const { return ok_ || !inf_.stream_ready; }
  // Puts the saved state back; false when it cannot.
  bool Restore() {
    if (!ok_) return !inf_.stream_ready;
    inflateEnd(&inf_.stream);
    return inflateCopy(&inf_.stream, &copy_) == Z_OK;
  }

 private:
  UnitInflater& inf_;
  z_stream copy_{};
  bool ok_ = false;
};

}  // namespace

SliceInflatorRZ::SliceInflatorRZ(const uint8_t* reference, size_t reference_length)
    : inflater_(objInflateInit(reference, reference_length)) {
  if (!inflater_) Fail("the unit inflater could not be set up");
}

bool SliceInflatorRZ::InflateOneUnit(uint32_t c) {
  const bool continues = clean_.Data()[2] == 0;
  uint64_t room = kUnitRoomBytes;
  for (;;) {
    // Copy only what a retry needs: a unit with a dictionary byte starts afresh.
    std::unique_ptr<StreamBackup> backup;
    if (continues) {
      backup = std::make_unique<StreamBackup>(*inflater_);
      if (!backup->ok()) {
        Fail("no memory for the inflater's copy");
        return false;
      }
    }
    const uint32_t want = static_cast<uint32_t>(room);
    if (out_.Reserve(want) < want || out_.FreeAfterEnd() < want) {
      Log::Get().Print(Log::kAlways, "is$ue: unit output room of %u bytes not granted\n", want);
      Fail("unit output beyond the response cap");
      return false;
    }
    ConvStream s;
    s.next_in = reinterpret_cast<uint8_t*>(clean_.Data());
    s.avail_in = c;
    s.next_out = reinterpret_cast<uint8_t*>(out_.WritePtr());
    s.avail_out = want;
    const int rc = InflateUnits(*inflater_, s);
    if (rc == 0 && s.avail_in == 0) {
      out_.Commit(s.total_out);
      clean_.Consume(c);
      total_in_ += c;
      total_out_ += s.total_out;
      return true;
    }
    if (rc == -5 && room < kMaxUnitRoomBytes) {
      if (backup && !backup->Restore()) {
        Fail("the inflater's state could not be restored");
        return false;
      }
      room *= 2;
      if (room > kMaxUnitRoomBytes) room = kMaxUnitRoomBytes;
      Log::Get().Print(91, "unit of %u bytes: output room grows to %llu\n", c, static_cast<unsigned long long>(room));
      continue;
    }
    Log::Get().Print(Log::kAlways, "is$ue: bad unit (code %d) at total_in=%llu\n", rc,
                     static_cast<unsigned long long>(total_in_));
    Fail("bad unit");
    return false;
  }
}

void SliceInflatorRZ::Convert(int message_state) {
  if (Failed()) return;
  Log& log = Log::Get();
  while (!ended_ && clean_.Size() >= 2) {
    const auto* b = reinterpret_cast<const uint8_t*>(clean_.Data());
    const uint32_t c = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8);
    if (c == 0) {
      ended_ = true;
      break;
    }
    if (c < UnitInflater::kUnitPrefixBytes) {
      log.Print(Log::kAlways, "is$ue: unit length %u below its prefix\n", c);
      Fail("bad unit");
      return;
    }
    if (c > clean_.Size()) break;  // the rest of the unit is still to come
    if (!InflateOneUnit(c)) return;
    ++pass_;
    log.Print(91, "_dbg_pass=%d output=%u inclean.size()=%u\n", pass_, out_.Size(), clean_.Size());
    log.Print(91, "total_in=%llu total_out=%llu out.size()=%u\n", static_cast<unsigned long long>(total_in_),
              static_cast<unsigned long long>(total_out_), out_.Size());
  }
  // Nothing may follow the end unit.
  if (ended_) clean_.Clear();
  // A body that ended inside a unit cannot be completed.
  if (message_state == Msg::kStateComplete || message_state == Msg::kStateUnconfirmed) {
    if (!clean_.Empty()) Fail("the body ended inside a unit");
  }
}

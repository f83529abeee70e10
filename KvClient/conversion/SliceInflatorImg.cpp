/*
 * Turns an image answer into its converted picture. Convert reads the 12-byte header into a type
 * and an announced size, and forwards kinds it does not convert. Once the body has ended, Convert
 * hands the whole payload to ConvertWhole. ConvertWhole builds a ConversionJob with RunConverter
 * as its runner and PlanConversion as its planner, then either submits it to the worker or runs it
 * on the calling thread. A submitted job waits in job_ and later Convert calls poll it through
 * PollJob. Either way, TakeResult turns the job's outcome into the slice's output or its failure.
 */
#include "conversion/SliceInflatorImg.h"

#include <algorithm>
#include <cstdio>

#include "converters/ConverterApi.h"
#include "converters/ConverterJ2k2Jpeg.h"
#include "converters/ConverterKvSwf2Swf.h"
#include "converters/ConverterPWC2Gif.h"
#include "system/Log.h"
#include "transaction/Msg.h"

namespace {

// These are fixed output room added to the reservations; the spread value caps the five-times-size
// estimate of JPEG 2000 and flash conversions.
constexpr uint64_t kPwcExtraBytes = 51200;
constexpr uint64_t kJpegExtraBytes = 102400;
constexpr uint64_t kJpegSpreadBytes = 524288;

}  // namespace

// For PWC the room is twice S plus the extra: S = 1000 gives 2000 + 51200 = 53200.
uint64_t SliceInflatorImg::Reservation(int type, uint64_t s) {
  switch (type) {
    case kTypePwc:
      return 2 * s + kPwcExtraBytes;
    case kTypeJ2k:
      // Five times S is capped at 524288 but never falls below twice S. S = 200000 gives
      // max(524288, 400000) + 102400 = 626688. S = 400000 gives max(524288, 800000) + 102400 =
      // 902400.
      return std::max(std::min(5 * s, kJpegSpreadBytes), 2 * s) + kJpegExtraBytes;
    case kTypeFlash:
      // Flash has the same shape with a floor of three times S: S = 200000 gives max(524288,
      // 600000) + 102400 = 702400.
      return std::max(std::min(5 * s, kJpegSpreadBytes), 3 * s) + kJpegExtraBytes;
    default:
      return 0;
  }
}

ConversionJob::Plan SliceInflatorImg::PlanConversion(int type, const ByteBuffer& input, uint64_t announced_size) {
  ConversionJob::Plan plan;
  plan.room = Reservation(type, announced_size);
  // The converters' NeedsOf functions size the plan from the payload itself, not only from the
  // announced size.
  const auto* data = reinterpret_cast<const uint8_t*>(input.Data());
  // What the converter holds beyond its input and room, at the least and likely.
  uint64_t least = kConverterBaseBytes, likely = kConverterBaseBytes;
  switch (type) {
    case kTypeJ2k: {
      const ConverterJ2k2Jpeg::Needs needs = ConverterJ2k2Jpeg::NeedsOf(data, input.Size());
      // A JPEG of more pixels than the service's size allows for must still fit.
      plan.room = std::max(plan.room, needs.room);
      least += needs.least;
      likely += needs.likely;
      plan.work = needs.samples;
      break;
    }
    case kTypePwc: {
      // Every frame is decoded into one work buffer, then read into the GIF writer's
      // rows (a byte a pixel).
      const ConverterPWC2Gif::Needs needs = ConverterPWC2Gif::NeedsOf(data, input.Size());
      // A PWC input has one fixed need, so least and likely are equal. It is the work buffer, one
      // byte a pixel, and kPwcBytesPerColumn for each column; a 100-column picture adds 6400
      // bytes.
      least += needs.work + needs.pixels + needs.width * kPwcBytesPerColumn;
      likely = least;
      plan.work = needs.pixels;
      break;
    }
    default: {
      const ConverterKvSwf2Swf::Needs needs = ConverterKvSwf2Swf::NeedsOf(data, input.Size());
      least += needs.most;
      likely = least;
      plan.work = needs.samples;
      break;
    }
  }
  // Both figures count the input and the output room. They differ only for JPEG 2000, whose needs
  // carry separate least and likely amounts.
  plan.least = input.Size() + plan.room + least;
  plan.memory = input.Size() + plan.room + likely;
  return plan;
}

int SliceInflatorImg::JpegQuality(int level) {
  // Level 3 gives 90 and each further level gives 5 less (level 4 gives 85). Levels of 2 or below,
  // where the formula yields 95 or more, give 95.
  const int q = 105 - 5 * level;
  return level > 2 && q < 96 ? q : 95;
}

int SliceInflatorImg::RunConverter(int type, ConvStream& s, const ConvParams& params, bool& created) {
  Log& log = Log::Get();
  // Cleared first, so every early return reports that no converter was made; TakeResult relies on
  // this to tell a failed creation from a failed conversion.
  created = false;
  switch (type) {
    case kTypePwc: {
      // The PWC converter gets no parameters, so the quality in params reaches only the JPEG 2000
      // and flash converters.
      ConverterPWC2Gif* c = initConverterPWC2Gif(nullptr, nullptr);
      if (!c) {
        log.Print(Log::kAlways, "is$ue: initConverterPWC2Gif() failed\n");
        return kConvNoConverter;
      }
      created = true;
      const int code = convertPWC2Gif(c, &s);
      // Each branch frees its converter before returning that converter's code, so no converter
      // outlives the call.
      freeConverterPWC2Gif(c);
      return code;
    }
    case kTypeJ2k: {
      ConverterJ2k2Jpeg* c = initConverterJ2k2Jpeg(nullptr, &params);
      if (!c) {
        log.Print(Log::kAlways, "is$ue: initConverterJ2k2Jpeg() failed\n");
        return kConvNoConverter;
      }
      created = true;
      const int code = convertJ2k2Jpeg(c, &s);
      freeConverterJ2k2Jpeg(c);
      return code;
    }
    // Every type other than PWC and JPEG 2000 runs the KvSwf2Swf converter.
    default: {
      ConverterKvSwf2Swf* c = initConverterKvSwf2Swf(nullptr, &params);
      if (!c) {
        log.Print(Log::kAlways, "is$ue: initConverterKvSwf2Swf() failed\n");
        return kConvNoConverter;
      }
      created = true;
      const int code = convertKvSwf2Swf(c, &s);
      freeConverterKvSwf2Swf(c);
      return code;
    }
  }
}

// Convert calls this only once at least kImageHeaderBytes are buffered. Bytes 1..4 hold S
// little-endian, so 0x10 0x27 0x00 0x00 gives 10000.
void SliceInflatorImg::ReadImageHeader() {
  const auto* b = reinterpret_cast<const uint8_t*>(clean_.Data());
  const int kind = b[0];
  announced_size_ = static_cast<uint64_t>(b[1]) | (static_cast<uint64_t>(b[2]) << 8) |
                    (static_cast<uint64_t>(b[3]) << 16) | (static_cast<uint64_t>(b[4]) << 24);
  // A kind outside kTypePwc..kTypeFlash becomes pass-through, so the header can never leave the
  // type open.
  type_ = kind >= kTypePwc && kind <= kTypeFlash ? kind : kTypePassThrough;
  reservation_ = Reservation(type_, announced_size_);
  // The header is dropped before the payload is used, so neither the converter nor the
  // pass-through output sees it.
  clean_.Consume(kImageHeaderBytes);
}

SliceInflatorImg::~SliceInflatorImg() {
  // Only a job the slice still holds is given up; a job whose result was taken has already left
  // job_.
  if (job_ && worker_) worker_->GiveUp(*job_);
}

void SliceInflatorImg::Convert(int message_state) {
  if (Failed()) return;
  // While a job is out, each call only polls it.
  if (job_) {
    PollJob();
    return;
  }
  Log& log = Log::Get();
  // An unconfirmed message is treated as ended, just like a complete one.
  const bool ended = message_state == Msg::kStateComplete || message_state == Msg::kStateUnconfirmed;
  // The header is read once, as soon as 12 bytes are in. Until then the type stays open, and a
  // body that ends first fails.
  if (type_ == kTypeOpen && clean_.Size() >= kImageHeaderBytes) ReadImageHeader();
  if (type_ == kTypeOpen) {
    if (ended) Fail("the image header is cut short");
    return;
  }
  // Pass-through moves what arrived on each call, so its answer streams instead of waiting for the
  // end.
  if (type_ == kTypePassThrough) {
    MoveCleanToOutput();
    return;
  }
  // After a conversion has started, later input is dropped, because the payload already went into
  // the job.
  if (converted_) {
    clean_.Clear();
    return;
  }
  // This is checked on every call, before the body ends, so an oversized picture fails as soon as
  // its header or payload shows it.
  if (announced_size_ > kMaxImageBytes || clean_.Size() > kMaxImageBytes) {
    log.Print(Log::kAlways, "is$ue: Img::convert() image beyond %llu bytes (size=%llu body=%u)\n",
              static_cast<unsigned long long>(kMaxImageBytes), static_cast<unsigned long long>(announced_size_),
              clean_.Size());
    Fail("image beyond the conversion size cap");
    return;
  }
  if (!ended) return;
  ConvertWhole();
}

bool SliceInflatorImg::HoldsAnswer() const {
  if (Failed() || type_ == kTypePassThrough) return false;
  // The answer is held while the header is unread, until ConvertWhole runs, and while a job is on
  // the worker.
  return type_ == kTypeOpen || !converted_ || job_ != nullptr;
}

void SliceInflatorImg::ConvertWhole() {
  Log& log = Log::Get();
  // Set first, so later Convert calls drop input instead of starting a second conversion, even
  // when this one fails.
  converted_ = true;
  auto job = std::make_shared<ConversionJob>();
  job->type = type_;
  job->params.param = quality_;
  // A JPEG the browser gets is never larger than the image the service started from.
  if (type_ == kTypeJ2k) job->params.max_bytes = static_cast<uint32_t>(std::min<uint64_t>(announced_size_, UINT32_MAX));
  job->run = run_;
  job->planner = &PlanConversion;
  job->announced_size = announced_size_;
  job->share = share_;
  // The payload moves into the job, which may run on a worker thread. clean_ then gets a fresh
  // buffer of its own.
  job->input = std::move(clean_);
  clean_ = ByteBuffer(kInitialCapacity);
  log.Print(91, "Img::convert() type=%d: vd.avail_in=%u, size=%llu, vp.param=%d\n", type_, job->input.Size(),
            static_cast<unsigned long long>(announced_size_), job->params.param);
  // When Submit refuses, the job runs here on the calling thread and its result is taken before
  // Convert returns.
  if (worker_ && worker_->Submit(job)) {
    job_ = std::move(job);
    // Refused at once: the answer need not wait.
    if (job_->Done()) PollJob();
    return;
  }
  job->RunHere();
  TakeResult(*job);
}

void SliceInflatorImg::PollJob() {
  if (job_->Done()) {
    // The job leaves job_ before its result is taken, so IsConverting is false from here on and
    // the destructor will not give it up.
    std::shared_ptr<ConversionJob> job = std::move(job_);
    TakeResult(*job);
    return;
  }
  if (worker_ && worker_->GiveUpIfOverdue(*job_)) {
    char limit[32];
    // The deadline count divided by 1000 is printed as seconds: 30000 gives "30" and 2500 gives
    // "2.5".
    std::snprintf(limit, sizeof limit, "%g", static_cast<double>(worker_->deadline().count()) / 1000);
    Log::Get().Print(Log::kAlways, "is$ue: Img::convert() conv_type=%d not done after %s seconds of work: given up\n",
                     type_, limit);
    // Cleared so that later calls do not poll the job and the destructor does not give it up
    // again.
    job_.reset();
    Fail(std::string("it was not converted within ") + limit + " seconds of work");
  }
}

void SliceInflatorImg::TakeResult(ConversionJob& job) {
  Log& log = Log::Get();
  // A refused job never ran, so it fails on its reason before created or the code is looked at.
  if (job.refusal != ConversionJob::kNotRefused) {
    log.Print(Log::kAlways, "is$ue: Img::convert() conv_type=%d refused: %s\n", type_,
              job.refusal == ConversionJob::kBeyondCeiling ? "beyond the conversions' memory ceiling"
                                                           : "too much input waiting");
    if (job.refusal == ConversionJob::kBeyondCeiling) {
      // Shifting right by 20 gives whole MiB, rounded down: 50331648 bytes gives 48. Without a
      // worker the limit shows as 0.
      Fail("it needs more memory (" + std::to_string(job.plan.least >> 20) +
           " MB) than the proxy gives all picture conversions together (" +
           std::to_string((worker_ ? worker_->memory().Limit(job.plan.least) : 0) >> 20) + " MB)");
    } else {
      Fail("too many pictures were waiting for conversion before it");
    }
    return;
  }
  if (!job.created) {
    // Still-coded bytes must never reach the browser as if converted.
    Fail("the image converter could not be created");
    return;
  }
  // result_ takes failing codes too, so result() also reports why a conversion failed.
  result_ = job.code;
  if (job.code != kConvOk) {
    log.Print(Log::kAlways, "is$ue: Img::convert() conv_type=%d failed: %d (%s)%s\n", type_, job.code,
              ConvResultText(job.code), job.ceiling_reached ? ", the memory ceiling reached" : "");
    Fail(job.ceiling_reached ? std::string("the memory the proxy gives all picture conversions together ran out")
                             : std::string("the converter failed: ") + ConvResultText(job.code));
    return;
  }
  // Only the first produced bytes of the job's buffer count as written; the buffer then becomes
  // the slice's output.
  job.output.Commit(job.produced);
  out_ = std::move(job.output);
  // The totals grow only on successful conversions.
  total_in_ += job.input.Size();
  total_out_ += job.produced;
  log.Print(91, "Img::convert() total_in=%llu total_out=%llu out.size()=%u conv_type=%d hcode=%d\n",
            static_cast<unsigned long long>(total_in_), static_cast<unsigned long long>(total_out_), out_.Size(),
            type_, job.code);
}

/*
 * Turns one PWC frame from a ConvStream's input into an extension-record section, BMP headers, a
 * colour map and the rows, all in the work buffer that the ConvStream's output points at. Both Run
 * methods read and check the frame head, move the input past it and lay out the BMP start through
 * WriteFrameStart over a MemFile. PwcDecoder then pulls bytes through StreamSource into its own
 * ReadByte and writes each row through WorkBufferSink, while PwcDecoderOld inflates a single zlib
 * stream. status_ is shared by Run, ReadByte and the sink; each of them sets it only while it is
 * still kConvOk, so the first cause wins. Any failure puts the job back as it was given.
 */
#include "PwcDecoder.h"

#include <zlib.h>

#include <new>

#include "BmpWriter.h"
#include "ConvSupport.h"
#include "ConversionMemory.h"
#include "ConversionStop.h"
#include "GifColorMap.h"
#include "GifExtensionList.h"
#include "KvClient/converters/pwc/PwcFrame.h"
#include "KvClient/converters/pwc/PwcRowCodec.h"
#include "MemFile.h"

namespace {

using kv::pwc::PwcFrameHead;
using kv::pwc::PwcHeadStatus;

// What the frame head leaves in the work buffer: record section, BMP headers
// and colour map. Returns the BMP row length.
uint64_t WriteFrameStart(MemFile& out, const PwcFrameHead& head) {
  // The section comes before the BMP file in the buffer; a failed write of it ends the conversion
  // through ConvSupport::Fatal.
  GifExtensionList list;
  for (const kv::pwc::PwcRecord& r : head.records) list.Add(r.label, r.data.data(), r.data.size());
  if (!list.WriteSection(out)) ConvSupport::Fatal("stdout: write error");
  GifColorMap map;
  // The colour count is the palette's length, and each entry is copied channel by channel.
  map.count = static_cast<int>(head.paletteBgr.size());
  for (int i = 0; i < map.count; ++i) {
    map.blue[i] = head.paletteBgr[i][0];
    map.green[i] = head.paletteBgr[i][1];
    map.red[i] = head.paletteBgr[i][2];
  }
  const uint64_t rowBytes = kv::pwc::BmpRowBytes(static_cast<uint64_t>(head.width), head.bits);
  // The pixels start after the file header, the Windows info header and four bytes per colour-map
  // entry (256 colours add 1024 bytes); the file size adds rowBytes times the row count.
  const uint64_t headerBytes = BmpWriter::kFileHeaderBytes + BmpWriter::kWindowsInfoBytes + 4u * map.count;
  BmpWriter::WriteFileHeader(out, static_cast<uint32_t>(headerBytes + rowBytes * head.rows),
                             static_cast<uint32_t>(headerBytes));
  BmpWriter::WriteInfoHeaderWindows(out, head.width, head.rows, head.bits, map.count);
  BmpWriter::WriteColorMap(out, BmpWriter::kWindows, map);
  return rowBytes;
}

// The callers pass counts taken from this same input: the head's length, or the bytes inflate
// used.
void Advance(ConvStream* job, size_t n) {
  job->next_in += n;
  job->avail_in -= static_cast<uint32_t>(n);
  job->total_in += static_cast<uint32_t>(n);
}

// Success: the input is taken whole, the output advanced by what was written.
void Finish(ConvStream* job, const ConvStream& given, uint32_t read, uint32_t written) {
  // Everything from given.next_in onward counts as consumed, including bytes past this frame;
  // total_in and total_out are set to this call's counts, not added to.
  job->next_in = given.next_in + given.avail_in;
  job->avail_in = 0;
  job->total_in = read;
  job->next_out = given.next_out + written;
  job->avail_out = given.avail_out - written;
  job->total_out = written;
}

// Feeds the row decoder from the converter's ReadByte, so running out of input also sets
// kConvFrameEnded.
class StreamSource : public kv::pwc::PwcByteSource {
 public:
  explicit StreamSource(ImgConverter& conv) : conv_(conv) {}
  int ReadByte() override { return conv_.ReadByte(); }

 private:
  ImgConverter& conv_;
};

// Rows into the work buffer, BMP row length each (zero padded).
class WorkBufferSink : public kv::pwc::PwcRowSink {
 public:
  WorkBufferSink(MemFile& out, uint64_t rowBytes, int& status) : out_(out), rowBytes_(rowBytes), status_(status) {}
  // The stop check and the room check both come before any byte is written, so a refused row
  // leaves the buffer ending at the previous row; returning false ends the decode. The row index
  // is ignored, so rows land in the order they are delivered.
  bool PutRow(int, std::span<const uint8_t> packed) override {
    if (ConversionStop::Requested()) {
      if (status_ == kConvOk) status_ = kConvPwcFrame;
      return false;
    }
    if (out_.Remaining() < rowBytes_) {
      if (status_ == kConvOk) status_ = kConvRowTooLong;
      return false;
    }
    out_.Write(packed.data(), 1, packed.size());
    // Pads from the packed length up to the BMP row length; for example, 10 packed bytes in a
    // 12-byte row get two zeros.
    for (uint64_t i = packed.size(); i < rowBytes_; ++i) out_.PutByte(0);
    return true;
  }

 private:
  MemFile& out_;
  uint64_t rowBytes_;
  int& status_;
};

// Here a frame must carry its own palette; CheckImageInfo returns nonzero for a picture it
// refuses.
bool PictureAccepted(const PwcFrameHead& head) {
  if (!head.hasPalette()) {
    ConvSupport::Issue("PWC frame without a palette refused");
    return false;
  }
  return !kv::pwc::CheckImageInfo({head.rows, head.width, head.bits, head.declaredColours});
}

}  // namespace

PwcDecoder::PwcDecoder(const ConvOptions* options, const ConvParams* params) : ImgConverter(options, params) {}

int PwcDecoder::ReadByte() {
  const int b = ReadStreamByte();
  if (b < 0 && status_ == kConvOk) status_ = kConvFrameEnded;
  return b;
}

int PwcDecoder::Run(ConvStream* job) {
  status_ = kConvOk;
  // A missing job, input or output pointer fails at once, before the job is copied.
  if (!job || !job->next_in || !job->next_out) return status_ = kConvPwcFrame;
  // This unchanged copy serves both for the counts in Finish and for restoring the job on failure.
  const ConvStream given = *job;
  // stream_ holds the job only while this Run is active and is cleared before it returns.
  stream_ = job;
  try {
    PwcFrameHead head;
    size_t headBytes = 0;
    switch (kv::pwc::ReadPwcFrameHead({job->next_in, job->avail_in}, kv::pwc::kPwcMagic, true, head, headBytes)) {
      case PwcHeadStatus::kBadMagic: status_ = kConvPwcHeader; break;
      case PwcHeadStatus::kTruncated: status_ = kConvFrameEnded; break;
      case PwcHeadStatus::kOk: break;
    }
    if (status_ == kConvOk && !PictureAccepted(head)) status_ = kConvPwcFrame;
    if (status_ == kConvOk) {
      // The head is consumed before the rows, so row bytes are read from the new next_in onward.
      Advance(job, headBytes);
      // The MemFile bounds all writes to avail_out; after WriteFrameStart its place is where the
      // rows begin.
      MemFile out(job->next_out, job->avail_out);
      const uint64_t rowBytes = WriteFrameStart(out, head);
      StreamSource source(*this);
      WorkBufferSink sink(out, rowBytes, status_);
      auto decoder = kv::pwc::PwcRowDecoder::Create(
          {head.rows, head.width, head.bits, head.declaredColours}, source, sink);
      // Covers a failed decoder creation and a decode with no result; the sink or ReadByte may
      // already have recorded a more specific status.
      if (!decoder.ok() || (*decoder)->DecodeAllRows() < 1) {
        if (status_ == kConvOk) status_ = kConvPwcFrame;
      } else {
        // The frame's input length is what total_in grew by since the call.
        Finish(job, given, job->total_in - given.total_in, out.place());
      }
    }
  } catch (const ConvFatalError&) {
    if (status_ == kConvOk) status_ = kConvPwcFrame;
  } catch (const std::bad_alloc&) {
    if (status_ == kConvOk) status_ = kConvNoMemory;
  }
  // Restoring the copy undoes Advance and any partial counts, although bytes may already have been
  // written into the output buffer.
  if (status_ != kConvOk) *job = given;
  stream_ = nullptr;
  return status_;
}

PwcDecoderOld::PwcDecoderOld(const ConvOptions* options, const ConvParams* params)
    : ImgConverter(options, params) {}

int PwcDecoderOld::Run(ConvStream* job) {
  status_ = kConvOk;
  if (!job || !job->next_in || !job->next_out) return status_ = kConvOldPwcHeader;
  const ConvStream given = *job;
  try {
    PwcFrameHead head;
    size_t headBytes = 0;
    switch (kv::pwc::ReadPwcFrameHead({job->next_in, job->avail_in}, kv::pwc::kPwcOldMagic, true, head, headBytes)) {
      case PwcHeadStatus::kBadMagic: status_ = kConvOldPwcMagic; break;
      case PwcHeadStatus::kTruncated: status_ = kConvOldPwcHeader; break;
      case PwcHeadStatus::kOk: break;
    }
    if (status_ == kConvOk && !PictureAccepted(head)) status_ = kConvOldPwcHeader;
    if (status_ == kConvOk) {
      Advance(job, headBytes);
      MemFile out(job->next_out, job->avail_out);
      const uint64_t rowBytes = WriteFrameStart(out, head);
      // The rows: one zlib stream, inflated straight after the colour map.
      z_stream z{};
      // zlib allocates through ConversionMemory, and an inflateInit failure is reported as
      // kConvNoMemory.
      z.zalloc = &ConversionMemory::ZlibAlloc;
      z.zfree = &ConversionMemory::ZlibFree;
      if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
      // The input is everything after the head, and the output starts at the MemFile's place just
      // after the colour map.
      z.next_in = job->next_in;
      z.avail_in = job->avail_in;
      z.next_out = out.buffer() + out.place();
      z.avail_out = out.Remaining();
      int rc;
      // With Z_FINISH the loop repeats while inflate returns Z_OK. It ends at Z_STREAM_END or at
      // an error code, such as Z_BUF_ERROR when input or output runs out.
      do {
        rc = inflate(&z, Z_FINISH);
      } while (rc == Z_OK);
      // Both are taken before inflateEnd. inflate writes behind the MemFile's back, so its place
      // has not moved and Remaining() still gives the room inflate started with.
      const uint32_t used = job->avail_in - z.avail_in;
      const uint32_t made = out.Remaining() - z.avail_out;
      inflateEnd(&z);
      // The stream must end and yield at least rows times rowBytes bytes (100 rows of 12 bytes
      // need 1200); extra output is accepted.
      if (rc != Z_STREAM_END || made < rowBytes * head.rows) {
        status_ = kConvOldPwcHeader;
      } else {
        Advance(job, used);
        // The written length is the MemFile's place plus what inflate produced.
        Finish(job, given, job->total_in - given.total_in, out.place() + made);
      }
    }
  } catch (const ConvFatalError&) {
    if (status_ == kConvOk) status_ = kConvOldPwcHeader;
  } catch (const std::bad_alloc&) {
    if (status_ == kConvOk) status_ = kConvNoMemory;
  }
  if (status_ != kConvOk) *job = given;
  return status_;
}

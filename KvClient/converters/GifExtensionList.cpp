/*
 * Keeps a frame's extension records in arrival order and moves them between memory streams and the
 * list. ReadSection or ReadRecords fill the list through Add, which caps it at kSlots records.
 * Find and IsWritten let the GIF writer pick which records become extension blocks. SectionLength
 * and WriteSection write the list back in the layout ReadSection reads.
 */
#include "GifExtensionList.h"

#include "ConvSupport.h"
#include "MemFile.h"

bool GifExtensionList::Add(int label, const std::uint8_t* data, std::size_t length) {
  if (size() >= kSlots) {
    ConvSupport::Issue("extension list full, record of label %d dropped", label);
    return false;
  }
  Record r;
  r.label = label;
  // A zero length leaves data empty, so data may be null in that case.
  if (length) r.data.assign(data, data + length);
  records_.push_back(std::move(r));
  return true;
}

GifExtensionList::Record* GifExtensionList::Find(int label) {
  for (auto& r : records_)
    if (r.label == label) return &r;
  return nullptr;
}

const GifExtensionList::Record* GifExtensionList::Find(int label) const {
  for (const auto& r : records_)
    if (r.label == label) return &r;
  return nullptr;
}

bool GifExtensionList::IsWritten(const Record& record) {
  // A record with no data is skipped as well, so an empty record of any label never becomes an
  // empty extension block.
  return !(record.label >= 0 && record.label <= kLabelWorkBuffer) && record.label != kLabelPlacement &&
         record.length() != 0;
}

void GifExtensionList::ReadRecords(MemFile& in, int count) {
  for (int i = 0; i < count; ++i) {
    int intro = in.GetByte();
    if (intro < 0) ConvSupport::Fatal("%s: read error", "bmp2gif");
    if (intro != kIntroducer) {
      in.UngetByte(intro);
      return;
    }
    int length = in.GetByte();
    int label = in.GetByte();
    if (length < 0 || label < 0) ConvSupport::Fatal("%s: read error", "bmp2gif");
    // The length came from one byte, so at most 255 bytes arrive and this buffer always holds
    // them.
    std::uint8_t data[255];
    if (in.Read(data, 1, static_cast<std::size_t>(length)) != static_cast<std::size_t>(length))
      ConvSupport::Fatal("%s: read error", "bmp2gif");
    // When the list is already full, Add drops the record, but its bytes have still been taken
    // from the stream.
    Add(label, data, static_cast<std::size_t>(length));
  }
}

void GifExtensionList::ReadSection(MemFile& in) {
  long count = in.ReadLe16();
  long size = in.ReadLe16();
  if (count < 0 || size < 0) ConvSupport::Fatal("%s: read error", "bmp2gif");
  ReadRecords(in, static_cast<int>(count));
}

std::size_t GifExtensionList::SectionLength() const {
  std::size_t n = 4;
  // Each record costs three bytes (introducer, length, label) plus its data, cut to 255 bytes as
  // WriteSection cuts it. For example, records of 10 and 300 bytes give 4 + 13 + 258 = 275.
  for (const auto& r : records_) n += 3 + (r.length() > 255 ? 255 : r.length());
  return n;
}

bool GifExtensionList::WriteSection(MemFile& out) const {
  std::size_t body = SectionLength() - 4;
  if (!out.WriteLe16(static_cast<std::uint32_t>(records_.size())) ||
      !out.WriteLe16(static_cast<std::uint32_t>(body & 0xFFFF)))
    return false;
  for (const auto& r : records_) {
    // A record's length travels in one byte.
    std::size_t n = r.length() > 255 ? 255 : r.length();
    if (out.PutByte(kIntroducer) < 0 || out.PutByte(static_cast<int>(n)) < 0 || out.PutByte(r.label & 0xFF) < 0)
      return false;
    if (n && out.Write(r.data.data(), 1, n) != n) return false;
  }
  return true;
}

#pragma once
// The extension records of one frame. Labels 0..3 are control records that
// are never written into the GIF (3 carries a work-buffer size), 44 is a saved
// image descriptor (placement of a further image); every other label is
// written as a GIF extension block.
#include <cstddef>
#include <cstdint>
#include <vector>

class MemFile;

class GifExtensionList {
 public:
  static constexpr int kSlots = 255;
  static constexpr int kLabelWorkBuffer = 3;
  static constexpr int kLabelPlacement = 44;
  static constexpr std::uint8_t kIntroducer = 0x21;

  struct Record {
    int label = 0;
    std::vector<std::uint8_t> data;  // as stored: a GIF extension's sub-blocks, without the final 0
    std::size_t length() const { return data.size(); }
  };

  // Adds a record in the first empty slot. A full list logs the add and drops
  // the record (false).
  bool Add(int label, const std::uint8_t* data, std::size_t length);
  // The first record with the label, or null.
  Record* Find(int label);
  const Record* Find(int label) const;
  void Clear() { records_.clear(); }
  int size() const { return static_cast<int>(records_.size()); }
  const Record& at(int i) const { return records_[static_cast<std::size_t>(i)]; }
  // Labels of control records and the placement record, which are not written.
  static bool IsWritten(const Record& record);

  // Reads up to count records (0x21, length n, label, n data bytes) from the
  // stream; a byte other than 0x21 is pushed back and ends the reading. The end
  // of data is fatal ("bmp2gif: read error").
  void ReadRecords(MemFile& in, int count);
  // Reads a record section: 16-bit count, 16-bit size (ignored), the records.
  void ReadSection(MemFile& in);
  // Writes a record section as ReadSection reads it; false when the stream is full.
  bool WriteSection(MemFile& out) const;
  // Bytes WriteSection writes.
  std::size_t SectionLength() const;

 private:
  std::vector<Record> records_;
};

#pragma once
// The received bytes of a stream with their read position and line delimiter.
// Reading peeks unless the operation says it discards; Discard drops what was read.
#include <cstddef>
#include <string>
#include <string_view>

class CStreamBuffer {
 public:
  CStreamBuffer() = default;
  virtual ~CStreamBuffer() = default;

  // Clears the data; the delimiter becomes "\n" again.
  virtual void Reset();
  // Clears the data, keeps the delimiter.
  virtual void Clear();
  // Searches the delimiter from index `from`; true with `end` = its index plus its
  // length, but only when that lies below the data length (a delimiter that ends the
  // data does not count here).
  virtual bool FindDelimiter(size_t from, size_t& end) const;
  virtual bool FindDelimiterFromPosition(size_t& end) const;
  // The delimiter occurs at or after the position.
  virtual bool HasDelimiter() const;
  // Moves the position right behind the next delimiter; false without one.
  virtual bool SkipDelimited();
  // n <= the unread bytes.
  virtual bool HasBytes(size_t n) const;
  virtual bool SkipBytes(size_t n);
  virtual bool HoldsBytes(size_t n) const;
  // Copies up to n bytes from index `from`; the position stays. Returns the count.
  virtual size_t CopyBytes(size_t from, size_t n, std::string& out) const;
  // Copies up to n bytes from the position and moves past them. Returns the count.
  virtual size_t ReadBytes(size_t n, std::string& out);
  // The text between the position and the next delimiter (excluded); the position
  // moves behind the delimiter. False, with nothing moved, without a delimiter.
  virtual bool ReadLine(std::string& out);
  virtual size_t ReadBytesDiscard(size_t n, std::string& out);
  virtual bool ReadLineDiscard(std::string& out);
  // The text from index `from` to the next delimiter; the position stays.
  virtual bool CopyLine(size_t from, std::string& out) const;
  // Appends the unread bytes to `out` and moves to the end; returns out's length.
  virtual size_t ReadAll(std::string& out);
  virtual size_t ReadAllDiscard(std::string& out);

  // Erases the bytes before the position.
  void Discard();

  const std::string& Data() const { return data_; }
  std::string& MutableData() { return data_; }
  size_t Position() const { return position_; }
  // Puts the position back to one saved earlier; false (unchanged) beyond the data.
  bool SetPosition(size_t position) {
    if (position > data_.size()) return false;
    position_ = position;
    return true;
  }
  size_t Unread() const { return data_.size() - position_; }
  const std::string& Delimiter() const { return delimiter_; }
  // An empty delimiter is refused (it would match everywhere).
  bool SetDelimiter(std::string_view delimiter);

 private:
  size_t NextDelimiter(size_t from) const { return data_.find(delimiter_, from); }

  std::string data_;
  std::string delimiter_ = "\n";
  size_t position_ = 0;
};

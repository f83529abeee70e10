#pragma once
// The written form of a tree of bodies as pieces: views of the text the mail was read
// from (what was not changed) and strings of its own (what was). Its size is known
// before anything is copied, so the output is allocated once.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

class CMimeWriter {
 public:
  // The text must outlive the writer.
  void Add(std::string_view text) {
    if (text.empty()) return;
    pieces_.push_back(text);
    size_ += text.size();
  }
  void AddOwned(std::string text) {
    if (text.empty()) return;
    owned_.push_back(std::move(text));
    Add(owned_.back());
  }

  size_t Size() const { return size_; }
  // Appends every piece; with `dotStuff`, a line that starts with '.' gets one more (a
  // line starts at the text's start and after every LF).
  void AppendTo(std::string& out, bool dotStuff = false) const;
  // Bytes AppendTo adds.
  size_t StoredSize(bool dotStuff) const;
  // The pieces in order, a "." of its own in front of every line that starts with '.'
  // (views of the pieces and of a static "."; they live as long as the pieces do).
  void StuffedPieces(std::vector<std::string_view>& out) const;

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::string> owned_;
  size_t size_ = 0;
};

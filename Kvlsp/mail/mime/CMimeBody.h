#pragma once
// A body: a header, its content (kept decoded) and, for multipart and message bodies, its
// child bodies. CMimeMessage is the top body of a mail.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CMimeHeader.h"

class CMimeBody : public CMimeHeader {
 public:
  using Children = std::vector<std::unique_ptr<CMimeBody>>;

  void Clear() override;
  int64_t Load(const char* buffer, size_t length) override;
  bool StoreTo(std::string& out) const override;

  // The decoded content. For a multipart body it is the text before the first delimiter;
  // a message body's content moves into its one child when that is read.
  std::string_view GetContent() const { return content_; }
  // Sets the content from `length` bytes, or up to the first 0 byte when length is 0.
  void SetContent(const char* data, size_t length);
  void SetContent(std::string_view data) { content_.assign(data); }

  const Children& GetChildren() const { return children_; }
  // A new child of that Content-Type after `after` (at the end when null or not a child).
  CMimeBody* AddChild(std::string_view content_type, const CMimeBody* after = nullptr);
  // A new child of that Content-Type in front of `before` (at the end when not a child).
  CMimeBody* InsertChildBefore(std::string_view content_type, const CMimeBody* before);
  // Deletes one child; false when it is not a child of this body.
  bool RemoveChild(const CMimeBody* child);
  void RemoveAllChildren() { children_.clear(); }
  // Every leaf below this body in order: a body that is not multipart is a leaf, a
  // multipart body gives its children's leaves.
  void GetLeaves(std::vector<CMimeBody*>& leaves);

  // A part below the nesting limit, kept as the text it was read as and written back so.
  bool IsOpaque() const { return opaque_; }

 protected:
  struct LoadState {
    size_t parts = 0;
  };
  bool LoadBody(std::string_view text, LoadState& state, int depth);

 private:
  bool LoadMultipart(std::string_view text, LoadState& state, int depth);
  void EncodeContent(std::string_view data, std::string& out) const;
  std::unique_ptr<CMimeBody> MakeChild(std::string_view content_type) const;

  std::string content_;
  Children children_;
  std::string epilogue_;   // text after the closing delimiter, written back as it was
  bool delimited_ = false; // a multipart body whose delimiters were read (or children set)
  bool opaque_ = false;
};

class CMimeMessage : public CMimeBody {};

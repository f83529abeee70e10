#pragma once
// A body: a header, its content and, for multipart and message bodies, its child bodies.
// CMimeMessage is the top body of a mail.
//
// A tree keeps no copy of the mail: every body is a range of the text it was read from
// (owned by the tree when read with Load, the caller's with LoadView), and its content
// is decoded only when asked for. A body that was not changed is written back as the
// bytes it was read from; a changed one is written from its fields, content and children.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CMimeHeader.h"

class CMimeBody : public CMimeHeader {
 public:
  using Children = std::vector<std::unique_ptr<CMimeBody>>;

  void Clear() override;
  // Reads a copy of the buffer.
  int64_t Load(const char* buffer, size_t length) override;
  // Reads the text without copying it: it must outlive the tree and stay unchanged.
  int64_t LoadView(std::string_view text);
  bool Write(CMimeWriter& writer) const override;

  // The decoded content. For a multipart body it is the text before the first delimiter;
  // a message body whose embedded message was read has none (the child holds it). A
  // content in a transfer encoding is decoded at the first call and kept until
  // ReleaseContent.
  std::string_view GetContent() const;
  void ReleaseContent() const;
  // The content was decoded whole as its transfer encoding says: false for an encoding
  // the model does not know (its content is the text as it stands) and for one that
  // could be decoded only in part. True for a content set by the program.
  bool ContentDecodedWhole() const;
  // The content as read, still in its transfer encoding (empty for one set by the
  // program).
  std::string_view GetEncodedContent() const { return content_set_ || spliced_ ? std::string_view() : encoded_; }
  // Sets the content from `length` bytes, or up to the first 0 byte when length is 0.
  void SetContent(const char* data, size_t length);
  void SetContent(std::string_view data);
  // Puts text into the content at a byte position of the decoded content (clamped to its
  // end). A content without a transfer encoding is not copied for this.
  void InsertContent(size_t at, std::string_view text);

  const Children& GetChildren() const { return children_; }
  // A new child of that Content-Type after `after` (at the end when null or not a child).
  CMimeBody* AddChild(std::string_view content_type, const CMimeBody* after = nullptr);
  // A new child of that Content-Type in front of `before` (at the end when not a child).
  CMimeBody* InsertChildBefore(std::string_view content_type, const CMimeBody* before);
  // Deletes one child; false when it is not a child of this body.
  bool RemoveChild(const CMimeBody* child);
  void RemoveAllChildren();
  // Every leaf below this body in order: a body that is not multipart is a leaf, a
  // multipart body gives its children's leaves.
  void GetLeaves(std::vector<CMimeBody*>& leaves);

  // A multipart or message body that was not taken apart (below the nesting limit, or an
  // encoded message over the decoding budget): its content is its text, as read.
  bool IsOpaque() const { return opaque_; }
  // This body or one below it changed since it was read.
  bool IsModified() const;

 protected:
  struct LoadState {
    size_t parts = 0;
    size_t decoded = 0;  // bytes of embedded messages decoded from a transfer encoding
    size_t budget = 0;
  };
  bool LoadBody(std::string_view text, const std::shared_ptr<const std::string>& keep, LoadState& state,
                int depth);

 private:
  bool LoadMultipart(std::string_view text, LoadState& state, int depth);
  bool IsIdentityEncoded() const;
  std::string Encoded(std::string_view data) const;
  std::unique_ptr<CMimeBody> MakeChild(std::string_view content_type) const;
  void Changed() { modified_ = true; }

  // What the views point into, when the tree owns it.
  std::shared_ptr<const std::string> keep_;
  std::string_view raw_;      // the whole body as read, header included
  std::string_view encoded_;  // the content as read, still in its transfer encoding
  std::string_view epilogue_;  // text after the closing delimiter, written back as it was
  // Content set by the program (decoded form).
  bool content_set_ = false;
  std::string content_;
  // Text put into a content read without a transfer encoding, at a position of it.
  bool spliced_ = false;
  size_t splice_at_ = 0;
  std::string splice_;
  mutable bool decoded_ready_ = false;
  mutable bool decoded_whole_ = true;
  mutable std::string decoded_;
  Children children_;
  bool delimited_ = false;  // a multipart body whose delimiters were read (or children set)
  bool opaque_ = false;
  bool modified_ = false;
};

class CMimeMessage : public CMimeBody {};

/*
 * Load and LoadView clear the body and call LoadBody, which reads the header and then keeps the
 * rest as content, splits a multipart through LoadMultipart and FindDelimiter into child bodies
 * loaded the same way, or loads an embedded message as the only child. One LoadState passes
 * through the recursion to cap the number of parts and the bytes decoded. Edits set content_set_
 * or spliced_ and mark the body changed, and Write rebuilds only changed bodies, replaying raw_
 * for the others.
 */
#include "CMimeBody.h"

#include <algorithm>
#include <cstring>

#include "CMimeRegistry.h"
#include "CMimeWriter.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A delimiter line "--" boundary ["--"] [blanks] line end, found at a line start.
struct Delimiter {
  size_t line = 0;         // where the line starts
  size_t content_end = 0;  // end of the text before it (its preceding line end excluded)
  size_t next = 0;         // start of the line after it
  bool close = false;
};

// Looks for the next delimiter line from `from`, which must be a line start. In a mail
// read with LF line ends a CR before the delimiter's line break is content.
bool FindDelimiter(std::string_view text, std::string_view dash, size_t from, bool lf, Delimiter& d) {
  size_t p = from;
  while (p < text.size()) {
    const void* found = std::memchr(text.data() + p, '\n', text.size() - p);
    size_t nl = found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
    size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    if (text.compare(p, dash.size(), dash) == 0) {
      size_t q = p + dash.size();
      bool close = text.compare(q, 2, "--") == 0;
      if (close) q += 2;
      while (q < line_end && IsBlank(text[q])) ++q;
      // The rest of the line may hold only blanks and one CR before the LF, so "--b--  \r\n" is a
      // delimiter and "--bx" is not.
      if (q == line_end || (q + 1 == line_end && text[q] == '\r')) {
        d.line = p;
        d.close = close;
        if (p == 0) {
          d.content_end = 0;
        } else {
          // In a CRLF mail both bytes before the delimiter belong to it; in an LF mail only the LF
          // does, so a CR there stays content.
          d.content_end = (!lf && p >= 2 && text[p - 2] == '\r') ? p - 2 : p - 1;
        }
        // An empty part, whose delimiter sits right at `from`, would give p - 1 before `from`; the
        // clamp makes its content empty. Example: from 10, delimiter at 10, content_end 10.
        d.content_end = std::max(d.content_end, from);
        d.next = nl == std::string_view::npos ? text.size() : nl + 1;
        return true;
      }
    }
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return false;
}

std::string Decoded(std::string_view encoding, std::string_view text, bool* whole = nullptr) {
  auto coder = CreateTransferCoder(encoding);
  coder->SetInput(text);
  std::string out;
  out.reserve(coder->GetDecodeLength());
  coder->Decode(out);
  if (whole) *whole = coder->DecodedWhole();
  return out;
}

}  // namespace

void CMimeBody::Clear() {
  CMimeHeader::Clear();
  keep_.reset();
  raw_ = encoded_ = epilogue_ = {};
  content_set_ = spliced_ = decoded_ready_ = false;
  decoded_whole_ = true;
  content_.clear();
  splice_.clear();
  decoded_.clear();
  children_.clear();
  delimited_ = false;
  opaque_ = false;
  modified_ = false;
}

int64_t CMimeBody::Load(const char* buffer, size_t length) {
  try {
    Clear();
    // Null or empty input gives 0 and a cleared body, not a failure.
    if (buffer == nullptr || length == 0) return 0;
    // This owner passes down to every child, so the views into the copy stay valid as long as the
    // tree.
    auto text = std::make_shared<const std::string>(buffer, length);
    SetLfLineEnds(MimeHasLfLineEnds(*text));
    LoadState state;
    // The budget, the input's length, caps the bytes decoded for all embedded messages together.
    state.budget = length;
    if (!LoadBody(*text, text, state, 0)) return -1;
    return static_cast<int64_t>(length);
  } catch (...) {
    return -1;
  }
}

int64_t CMimeBody::LoadView(std::string_view text) {
  try {
    Clear();
    if (text.empty()) return 0;
    SetLfLineEnds(MimeHasLfLineEnds(text));
    LoadState state;
    state.budget = text.size();
    if (!LoadBody(text, nullptr, state, 0)) return -1;
    return static_cast<int64_t>(text.size());
  } catch (...) {
    return -1;
  }
}

bool CMimeBody::LoadBody(std::string_view text, const std::shared_ptr<const std::string>& keep, LoadState& state,
                         int depth) {
  // The part count is shared over the whole tree; going past kMaxParts fails the load.
  if (++state.parts > MimeLimits::kMaxParts) return false;
  keep_ = keep;
  raw_ = text;
  size_t consumed = 0;
  if (!ReadHeader(text, consumed)) return false;
  std::string_view rest = text.substr(consumed);
  const int type = GetMediaType();
  // At the depth limit the body is not parsed: the rest of its text is its content.
  if ((type == kMediaMultipart || type == kMediaMessage) && depth >= MimeLimits::kMaxDepth) {
    opaque_ = true;
    encoded_ = rest;
    return true;
  }
  // A multipart body without a boundary is read as a leaf.
  if (type == kMediaMultipart && !GetBoundary().empty()) return LoadMultipart(rest, state, depth);
  encoded_ = rest;
  if (type != kMediaMessage || rest.empty()) return true;
  // The embedded message becomes the only child. Without a transfer encoding it is read
  // where it stands; an encoded one is decoded once, within the budget.
  std::string_view inner = rest;
  std::shared_ptr<const std::string> inner_keep = keep;
  if (!IsIdentityEncoded()) {
    std::string decoded = Decoded(GetTransferEncoding(), rest);
    // Example: in a 1000-byte mail an encoded message decoding to 700 bytes fits; a second one of
    // 400 would make 1100, so that body stays opaque.
    if (state.decoded + decoded.size() > state.budget) {
      opaque_ = true;
      return true;
    }
    state.decoded += decoded.size();
    // The decoded text gets its own owner, which the embedded message and the bodies below it
    // keep.
    inner_keep = std::make_shared<const std::string>(std::move(decoded));
    inner = *inner_keep;
  }
  auto child = MakeChild({});
  // MakeChild marks new children changed; one that was read starts unchanged so Write can replay
  // its bytes.
  child->modified_ = false;
  if (!child->LoadBody(inner, inner_keep, state, depth + 1)) return false;
  children_.push_back(std::move(child));
  encoded_ = {};
  return true;
}

bool CMimeBody::LoadMultipart(std::string_view text, LoadState& state, int depth) {
  const std::string dash = "--" + GetBoundary();
  Delimiter d;
  if (!FindDelimiter(text, dash, 0, HasLfLineEnds(), d)) {
    encoded_ = text;  // no part at all: the text is the content
    return true;
  }
  delimited_ = true;
  // Text before the first delimiter is the preamble, kept as this body's content.
  encoded_ = text.substr(0, d.content_end);
  while (!d.close) {
    const size_t start = d.next;
    Delimiter n;
    const bool found = FindDelimiter(text, dash, start, HasLfLineEnds(), n);
    const size_t end = found ? n.content_end : text.size();
    auto child = MakeChild({});
    child->modified_ = false;
    if (!child->LoadBody(text.substr(start, end - start), keep_, state, depth + 1)) return false;
    children_.push_back(std::move(child));
    if (!found) return true;  // no closing delimiter: the last part ran to the end
    d = n;
  }
  // The epilogue starts right after "--boundary--", so it holds the rest of that line too:
  // "--b--\r\nbye" leaves "\r\nbye".
  epilogue_ = text.substr(d.line + dash.size() + 2);
  return true;
}

std::unique_ptr<CMimeBody> CMimeBody::MakeChild(std::string_view content_type) const {
  auto child = std::make_unique<CMimeBody>();
  child->SetLfLineEnds(HasLfLineEnds());
  if (!content_type.empty()) child->SetField("Content-Type", content_type);
  child->modified_ = true;
  return child;
}

bool CMimeBody::IsIdentityEncoded() const {
  const MimeTransferKind kind = MimeTransferKindOf(GetTransferEncoding());
  // An unknown transfer encoding is read as it stands, like a plain one.
  return kind == MimeTransferKind::kPlain || kind == MimeTransferKind::kUnknown;
}

bool CMimeBody::ContentDecodedWhole() const {
  if (content_set_ || spliced_) return true;
  const MimeTransferKind kind = MimeTransferKindOf(GetTransferEncoding());
  if (kind == MimeTransferKind::kUnknown) return false;
  if (kind == MimeTransferKind::kPlain) return true;
  // Whether decoding was whole is known only after decoding, so it is done here when needed.
  if (!decoded_ready_) (void)GetContent();
  return decoded_whole_;
}

std::string_view CMimeBody::GetContent() const {
  if (content_set_) return content_;
  if (!spliced_ && IsIdentityEncoded()) return encoded_;
  if (!decoded_ready_) {
    if (spliced_) {
      decoded_.assign(encoded_.substr(0, splice_at_));
      decoded_ += splice_;
      decoded_.append(encoded_.substr(splice_at_));
    } else {
      decoded_ = Decoded(GetTransferEncoding(), encoded_, &decoded_whole_);
    }
    decoded_ready_ = true;
  }
  return decoded_;
}

void CMimeBody::ReleaseContent() const {
  decoded_ready_ = false;
  std::string().swap(decoded_);
}

void CMimeBody::SetContent(const char* data, size_t length) {
  if (data == nullptr) {
    SetContent(std::string_view());
    return;
  }
  // Length 0 means up to the first 0 byte, so an empty content needs null or a pointer to a 0
  // byte.
  SetContent(std::string_view(data, length ? length : std::strlen(data)));
}

void CMimeBody::SetContent(std::string_view data) {
  // The data is copied before ReleaseContent because it may be a view of decoded_, as GetContent
  // returns, which ReleaseContent frees.
  std::string content(data);
  ReleaseContent();
  content_ = std::move(content);
  content_set_ = true;
  spliced_ = false;
  splice_.clear();
  opaque_ = false;
  Changed();
}

void CMimeBody::InsertContent(size_t at, std::string_view text) {
  // Only one splice is kept: a content read without transfer encoding records the insert instead
  // of copying itself. Example: read "Hello world", InsertContent(5, ",") writes "Hello", the
  // encoded ",", then " world".
  if (!content_set_ && !spliced_ && !opaque_ && IsIdentityEncoded()) {
    ReleaseContent();
    spliced_ = true;
    splice_at_ = std::min(at, encoded_.size());
    splice_.assign(text);
    Changed();
    return;
  }
  std::string content;
  if (content_set_) {
    content = std::move(content_);
  } else {
    // The decoded copy becomes the content.
    (void)GetContent();
    // The decoded copy already holds any earlier splice, so that text is kept.
    content = std::move(decoded_);
    ReleaseContent();
  }
  content.insert(std::min(at, content.size()), text);
  // SetContent with empty data clears the splice and opaque state and marks the body changed; the
  // built content is then moved in without a second copy.
  SetContent(std::string_view());
  content_ = std::move(content);
}

std::string CMimeBody::Encoded(std::string_view data) const {
  auto coder = CreateTransferCoder(GetTransferEncoding());
  if (auto* uu = dynamic_cast<CMimeCodeUu*>(coder.get())) {
    // The file keeps the mode and name it was read with.
    std::string mode, name;
    if (!CMimeCodeUu::FindFileHeader(encoded_, mode, name)) name = GetFileName();
    uu->SetFileHeader(mode, name);
  }
  // Base64 content is written in lines; quoted-printable content is text.
  coder->SetInput(data, dynamic_cast<CMimeCodeBase64*>(coder.get()) != nullptr);
  coder->SetLfLineEnds(HasLfLineEnds());
  std::string out;
  out.reserve(coder->GetEncodeLength());
  coder->Encode(out);
  return out;
}

bool CMimeBody::IsModified() const {
  // A change to the header or to any body below counts.
  if (modified_ || IsHeaderChanged()) return true;
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsModified(); });
}

bool CMimeBody::Write(CMimeWriter& w) const {
  if (!IsModified()) {
    // As it was read.
    w.Add(raw_);
    return true;
  }
  WriteHeader(w);
  auto writeContent = [&] {
    if (content_set_) {
      w.AddOwned(Encoded(content_));
    } else if (spliced_) {
      w.Add(encoded_.substr(0, splice_at_));
      w.AddOwned(Encoded(splice_));
      w.Add(encoded_.substr(splice_at_));
    } else {
      w.Add(encoded_);
    }
  };
  // An opaque body writes its read text after the header; SetContent clears this state.
  if (opaque_) {
    w.Add(encoded_);
    return true;
  }
  const std::string_view eol = LineEnd();
  const int type = GetMediaType();
  const std::string boundary = GetBoundary();
  // Delimiters are written when they were read or when children exist; otherwise a multipart body
  // writes only its content.
  if (type == kMediaMultipart && !boundary.empty() && (delimited_ || !children_.empty())) {
    writeContent();
    // With no preamble the header's blank line serves as the first delimiter's line break.
    bool bare = GetContent().empty();
    const std::string dash = "--" + boundary;
    for (const auto& child : children_) {
      // Example: an empty preamble and children A and B give "--b" eol A eol "--b" eol B eol
      // "--b--" eol.
      if (!bare) w.Add(eol);
      bare = false;
      w.AddOwned(dash + std::string(eol));
      if (!child->Write(w)) return false;
    }
    if (!bare) w.Add(eol);
    w.AddOwned(dash + "--");
    if (epilogue_.empty()) {
      w.Add(eol);
    } else {
      w.Add(epilogue_);
    }
    return true;
  }
  if (!children_.empty()) {
    // Children below any other kind of body cannot be written.
    if (type != kMediaMessage) return false;
    if (IsIdentityEncoded()) {
      for (const auto& child : children_) {
        if (!child->Write(w)) return false;
      }
      return true;
    }
    // An encoded message is written in full to a separate writer, then encoded as one text.
    CMimeWriter inner;
    for (const auto& child : children_) {
      if (!child->Write(inner)) return false;
    }
    std::string text;
    inner.AppendTo(text);
    w.AddOwned(Encoded(text));
    return true;
  }
  writeContent();
  return true;
}

CMimeBody* CMimeBody::AddChild(std::string_view content_type, const CMimeBody* after) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == after; });
  auto pos = (after == nullptr || it == children_.end()) ? children_.end() : it + 1;
  Changed();
  return children_.insert(pos, MakeChild(content_type))->get();
}

CMimeBody* CMimeBody::InsertChildBefore(std::string_view content_type, const CMimeBody* before) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == before; });
  Changed();
  return children_.insert(it, MakeChild(content_type))->get();
}

bool CMimeBody::RemoveChild(const CMimeBody* child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  children_.erase(it);
  Changed();
  return true;
}

void CMimeBody::RemoveAllChildren() {
  children_.clear();
  Changed();
}

void CMimeBody::GetLeaves(std::vector<CMimeBody*>& leaves) {
  // A message body is a leaf too, so its embedded message is not descended; a multipart body with
  // no children, opaque or without a boundary, gives no leaf.
  if (GetMediaType() != kMediaMultipart) {
    leaves.push_back(this);
    return;
  }
  for (auto& c : children_) c->GetLeaves(leaves);
}

#include "CMimeBody.h"

#include <algorithm>
#include <cstring>

#include "CMimeRegistry.h"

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
    size_t nl = text.find('\n', p);
    size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    if (text.compare(p, dash.size(), dash) == 0) {
      size_t q = p + dash.size();
      bool close = text.compare(q, 2, "--") == 0;
      if (close) q += 2;
      while (q < line_end && IsBlank(text[q])) ++q;
      if (q == line_end || (q + 1 == line_end && text[q] == '\r')) {
        d.line = p;
        d.close = close;
        if (p == 0) {
          d.content_end = 0;
        } else {
          d.content_end = (!lf && p >= 2 && text[p - 2] == '\r') ? p - 2 : p - 1;
        }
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

}  // namespace

void CMimeBody::Clear() {
  CMimeHeader::Clear();
  content_.clear();
  children_.clear();
  epilogue_.clear();
  delimited_ = false;
  opaque_ = false;
}

int64_t CMimeBody::Load(const char* buffer, size_t length) {
  try {
    Clear();
    if (buffer == nullptr || length == 0) return 0;
    std::string_view text(buffer, length);
    SetLfLineEnds(MimeHasLfLineEnds(text));
    LoadState state;
    if (!LoadBody(text, state, 0)) return -1;
    return static_cast<int64_t>(length);
  } catch (...) {
    return -1;
  }
}

bool CMimeBody::LoadBody(std::string_view text, LoadState& state, int depth) {
  if (++state.parts > MimeLimits::kMaxParts) return false;
  size_t consumed = 0;
  if (!ReadHeader(text, consumed)) return false;
  std::string_view rest = text.substr(consumed);
  const int type = GetMediaType();
  if ((type == kMediaMultipart || type == kMediaMessage) && depth >= MimeLimits::kMaxDepth) {
    opaque_ = true;
    content_.assign(rest);
    return true;
  }
  if (type == kMediaMultipart && !GetBoundary().empty()) return LoadMultipart(rest, state, depth);

  auto coder = CreateTransferCoder(GetTransferEncoding());
  coder->SetInput(rest);
  content_.reserve(coder->GetDecodeLength());
  coder->Decode(content_);
  if (type == kMediaMessage && !content_.empty()) {
    // The embedded message becomes the only child and holds the text from now on.
    auto child = MakeChild({});
    if (!child->LoadBody(content_, state, depth + 1)) return false;
    children_.push_back(std::move(child));
    content_.clear();
  }
  return true;
}

bool CMimeBody::LoadMultipart(std::string_view text, LoadState& state, int depth) {
  const std::string dash = "--" + GetBoundary();
  auto decode = [this](std::string_view s, std::string& out) {
    auto coder = CreateTransferCoder(GetTransferEncoding());
    coder->SetInput(s);
    coder->Decode(out);
  };
  Delimiter d;
  if (!FindDelimiter(text, dash, 0, HasLfLineEnds(), d)) {
    decode(text, content_);  // no part at all: the text is the content
    return true;
  }
  delimited_ = true;
  decode(text.substr(0, d.content_end), content_);
  while (!d.close) {
    const size_t start = d.next;
    Delimiter n;
    const bool found = FindDelimiter(text, dash, start, HasLfLineEnds(), n);
    const size_t end = found ? n.content_end : text.size();
    auto child = MakeChild({});
    if (!child->LoadBody(text.substr(start, end - start), state, depth + 1)) return false;
    children_.push_back(std::move(child));
    if (!found) return true;  // no closing delimiter: the last part ran to the end
    d = n;
  }
  epilogue_.assign(text.substr(d.line + dash.size() + 2));
  return true;
}

std::unique_ptr<CMimeBody> CMimeBody::MakeChild(std::string_view content_type) const {
  auto child = std::make_unique<CMimeBody>();
  child->SetLfLineEnds(HasLfLineEnds());
  if (!content_type.empty()) child->SetField("Content-Type", content_type);
  return child;
}

void CMimeBody::EncodeContent(std::string_view data, std::string& out) const {
  auto coder = CreateTransferCoder(GetTransferEncoding());
  // Base64 content is written in lines; quoted-printable content is text.
  coder->SetInput(data, dynamic_cast<CMimeCodeBase64*>(coder.get()) != nullptr);
  coder->SetLfLineEnds(HasLfLineEnds());
  out.reserve(out.size() + coder->GetEncodeLength());
  coder->Encode(out);
}

bool CMimeBody::StoreTo(std::string& out) const {
  WriteHeader(out);
  if (opaque_) {
    out += content_;
    return true;
  }
  const std::string_view eol = LineEnd();
  const int type = GetMediaType();
  const std::string boundary = GetBoundary();
  if (type == kMediaMultipart && !boundary.empty() && (delimited_ || !children_.empty())) {
    EncodeContent(content_, out);
    // With no preamble the header's blank line serves as the first delimiter's line break.
    bool bare = content_.empty();
    for (const auto& child : children_) {
      if (!bare) out += eol;
      bare = false;
      out += "--";
      out += boundary;
      out += eol;
      if (!child->StoreTo(out)) return false;
    }
    if (!bare) out += eol;
    out += "--";
    out += boundary;
    out += "--";
    out += epilogue_.empty() ? std::string(eol) : epilogue_;
    return true;
  }
  if (!children_.empty()) {
    if (type != kMediaMessage) return false;
    std::string inner;
    for (const auto& child : children_) {
      if (!child->StoreTo(inner)) return false;
    }
    EncodeContent(inner, out);
    return true;
  }
  EncodeContent(content_, out);
  return true;
}

void CMimeBody::SetContent(const char* data, size_t length) {
  if (data == nullptr) {
    content_.clear();
    return;
  }
  content_.assign(data, length ? length : std::strlen(data));
}

CMimeBody* CMimeBody::AddChild(std::string_view content_type, const CMimeBody* after) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == after; });
  auto pos = (after == nullptr || it == children_.end()) ? children_.end() : it + 1;
  return children_.insert(pos, MakeChild(content_type))->get();
}

CMimeBody* CMimeBody::InsertChildBefore(std::string_view content_type, const CMimeBody* before) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == before; });
  return children_.insert(it, MakeChild(content_type))->get();
}

bool CMimeBody::RemoveChild(const CMimeBody* child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return false;
  children_.erase(it);
  return true;
}

void CMimeBody::GetLeaves(std::vector<CMimeBody*>& leaves) {
  if (GetMediaType() != kMediaMultipart) {
    leaves.push_back(this);
    return;
  }
  for (auto& c : children_) c->GetLeaves(leaves);
}

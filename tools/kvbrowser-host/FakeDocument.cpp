/*
 * Implements a loaded page. The document builds one element per spec, plus a window that points
 * back at it; OBJECT elements carry a player, and tag and attribute lookups read the spec. The
 * player keeps its advised sinks and tells them of each new current item. The window and the
 * document each fire events to sinks advised through their connection points. The document's
 * destructor detaches its window, so the window no longer reaches it.
 */
#include "tools/kvbrowser-host/FakeDocument.h"

#include <strings.h>

namespace kvhost {

using namespace kv;

HRESULT FakeElement::GetTagName(std::string* tag) {
  if (!tag) return E_POINTER;
  *tag = spec_.tag;
  return S_OK;
}

FakeElement::FakeElement(ElementSpec spec) : spec_(std::move(spec)) {
  // The tag comparison ignores case, so "object" gets a player too.
  if (::strcasecmp(spec_.tag.c_str(), "OBJECT") == 0) player_ = MakeComObject<FakePlayer>();
}

HRESULT FakeElement::GetObject(IUnknown** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!player_) return E_NOINTERFACE;
  // The caller receives its own reference.
  player_->AddRef();
  *object = static_cast<IMediaPlayer*>(player_.Get());
  return S_OK;
}

HRESULT FakePlayer::GetCurrentItem(MediaItemInfo* info) {
  if (!info) return E_POINTER;
  *info = hasItem_ ? item_ : MediaItemInfo{};
  // Without an item, the info is reset to empty and S_FALSE is returned.
  return hasItem_ ? S_OK : S_FALSE;
}

HRESULT FakePlayer::Advise(IMediaPlayerEvents* sink) {
  if (!sink) return E_POINTER;
  // Each sink is held by reference, and a sink advised twice is told twice.
  sinks_.push_back(ComPtr<IMediaPlayerEvents>(sink));
  return S_OK;
}

HRESULT FakePlayer::Unadvise(IMediaPlayerEvents* sink) {
  // Only the first match is removed; an unknown sink gives E_INVALIDARG.
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->Get() == sink) {
      sinks_.erase(it);
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

void FakePlayer::SetCurrentItem(const MediaItemInfo& item) {
  item_ = item;
  hasItem_ = true;
  // Iterating over a copy lets a sink unadvise from inside its own callback.
  auto sinks = sinks_;
  for (auto& s : sinks) s->CurrentItemChange(static_cast<IMediaPlayer*>(this));
}

std::vector<FakePlayer*> FakeDocument::Players() const { return players_; }

// Succeeds even without an id, leaving the id empty.
HRESULT FakeElement::GetId(std::string* id) { return GetAttribute("id", id) == E_POINTER ? E_POINTER : S_OK; }

HRESULT FakeElement::GetAttribute(const std::string& name, std::string* value) {
  if (!value) return E_POINTER;
  value->clear();
  // Names match without regard to case; when both "ID" and "id" are present, the first in the
  // map's order ("ID") wins.
  for (auto& [k, v] : spec_.attributes) {
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) {
      *value = v;
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT FakeElement::SetInnerText(const std::string& text) {
  text_ = text;
  return S_OK;
}

HRESULT FakeElement::GetInnerText(std::string* text) {
  if (!text) return E_POINTER;
  *text = text_;
  return S_OK;
}

HRESULT FakeElement::Click() { return S_OK; }

HRESULT FakeHtmlWindow::GetDocument(IHTMLDocument2** doc) {
  if (!doc) return E_POINTER;
  *doc = nullptr;
  // After the document has detached the window, this call fails with E_FAIL.
  if (!doc_) return E_FAIL;
  doc_->AddRef();
  *doc = doc_;
  return S_OK;
}

HRESULT FakeHtmlWindow::Close() { return S_OK; }

HRESULT FakeHtmlWindow::FindConnectionPoint(const Guid& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID_HTMLWindowEvents2) return CONNECT_E_NOCONNECTION;
  return events_->QueryInterface(IConnectionPoint::kIid, reinterpret_cast<void**>(out));
}

void FakeHtmlWindow::Fire(int32_t dispid) {
  DispParams none;
  events_->Fire(dispid, none);
}

FakeDocument::FakeDocument(std::string url, std::vector<ElementSpec> elements)
    : url_(std::move(url)), window_(new FakeHtmlWindow(this)) {
  for (auto& e : elements) {
    auto element = MakeComObject<FakeElement>(std::move(e));
    // Plain pointers are kept here; the players stay alive through the elements that own them.
    if (element->Player()) players_.push_back(element->Player());
    elements_.push_back(ComPtr<IHTMLElement>(static_cast<IHTMLElement*>(element.Get())));
  }
}

// The window may outlive the document through references held elsewhere; once detached, its
// GetDocument fails instead of reaching this document.
FakeDocument::~FakeDocument() { window_->Detach(); }

HRESULT FakeDocument::GetUrl(std::string* url) {
  if (!url) return E_POINTER;
  *url = url_;
  return S_OK;
}

HRESULT FakeDocument::GetTitle(std::string* title) {
  // The title is the URL.
  if (!title) return E_POINTER;
  *title = url_;
  return S_OK;
}

HRESULT FakeDocument::GetParentWindow(IHTMLWindow2** window) {
  if (!window) return E_POINTER;
  window_->AddRef();
  *window = window_.Get();
  return S_OK;
}

HRESULT FakeDocument::GetAll(std::vector<ComPtr<IHTMLElement>>* elements) {
  if (!elements) return E_POINTER;
  *elements = elements_;
  return S_OK;
}

HRESULT FakeDocument::GetElementById(const std::string& id, IHTMLElement** element) {
  if (!element) return E_POINTER;
  *element = nullptr;
  for (auto& e : elements_) {
    std::string v;
    // The attribute name matches without regard to case, but the id value matches only exactly.
    if (e->GetAttribute("id", &v) == S_OK && v == id) {
      *element = ComPtr<IHTMLElement>(e).Detach();
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT FakeDocument::FindConnectionPoint(const Guid& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != DIID_HTMLDocumentEvents2) return CONNECT_E_NOCONNECTION;
  return events_->QueryInterface(IConnectionPoint::kIid, reinterpret_cast<void**>(out));
}

void FakeDocument::Fire(int32_t dispid) {
  DispParams none;
  events_->Fire(dispid, none);
}

}  // namespace kvhost

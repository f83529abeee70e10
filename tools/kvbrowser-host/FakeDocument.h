/*
 * Declares the page model that a BrowserWindow navigates to: element specs, the player an OBJECT
 * element holds, the elements, the document window and the document. The document holds its
 * elements and its window; players are held by their elements and listed by the document. The
 * window and the document each carry a connection point for their own event interface.
 */
#pragma once
// A loaded page: the document with its elements, and the document window, each firing
// its events to advised sinks.
#include <map>
#include <string>
#include <vector>

#include "common/MediaPlayers.h"
#include "platform/BrowserInterfaces.h"

namespace kvhost {

// Describes what a page holds for each element; attributes are looked up by name without regard to
// case.
struct ElementSpec {
  std::string tag;  // "OBJECT", "A", "DIV"...
  std::map<std::string, std::string> attributes;  // "id", "classid"...
};

// The player object an OBJECT element holds (no real players exist here): the script
// sets its current item, and its advised sinks hear of it.
class FakePlayer final : public kv::IMediaPlayer, public kv::ComObjectBase {
 public:
  kv::HRESULT QueryInterface(const kv::Guid& iid, void** out) override {
    return kv::QueryInterfaceOf<kv::IMediaPlayer>(this, iid, out);
  }
  KV_COM_REFCOUNT
  kv::HRESULT GetCurrentItem(kv::MediaItemInfo* info) override;
  kv::HRESULT Advise(kv::IMediaPlayerEvents* sink) override;
  kv::HRESULT Unadvise(kv::IMediaPlayerEvents* sink) override;
  void SetCurrentItem(const kv::MediaItemInfo& item);
  size_t SinkCount() const { return sinks_.size(); }

 private:
  // Until SetCurrentItem runs, GetCurrentItem reports S_FALSE.
  bool hasItem_ = false;
  kv::MediaItemInfo item_;
  // Sinks are kept in the order they were advised, each held by reference.
  std::vector<kv::ComPtr<kv::IMediaPlayerEvents>> sinks_;
};

class FakeElement final : public kv::IHTMLElement, public kv::IHTMLObjectElement, public kv::ComObjectBase {
 public:
  explicit FakeElement(ElementSpec spec);
  kv::HRESULT QueryInterface(const kv::Guid& iid, void** out) override {
    // Only an element with a player, that is an OBJECT, answers for the object element interface;
    // the others refuse it and return a null pointer.
    if (iid == kv::IHTMLObjectElement::kIid && !player_) {
      if (out) *out = nullptr;
      return kv::E_NOINTERFACE;
    }
    return kv::QueryInterfaceOf<kv::IHTMLElement, kv::IDispatch, kv::IHTMLObjectElement>(this, iid, out);
  }
  kv::HRESULT GetObject(kv::IUnknown** object) override;
  // Null for elements other than OBJECT.
  FakePlayer* Player() const { return player_.Get(); }
  KV_COM_REFCOUNT
  kv::HRESULT Invoke(int32_t, kv::DispParams&, kv::Variant*) override { return kv::DISP_E_MEMBERNOTFOUND; }
  kv::HRESULT GetTagName(std::string* tag) override;
  kv::HRESULT GetId(std::string* id) override;
  kv::HRESULT GetAttribute(const std::string& name, std::string* value) override;
  kv::HRESULT SetInnerText(const std::string& text) override;
  kv::HRESULT GetInnerText(std::string* text) override;
  kv::HRESULT Click() override;

 private:
  ElementSpec spec_;
  std::string text_;
  kv::ComPtr<FakePlayer> player_;
};

class FakeDocument;

class FakeHtmlWindow final : public kv::IHTMLWindow2, public kv::IConnectionPointContainer, public kv::ComObjectBase {
 public:
  // The window holds the document by plain pointer, so it does not keep the document alive.
  explicit FakeHtmlWindow(FakeDocument* doc) : doc_(doc) {}
  kv::HRESULT QueryInterface(const kv::Guid& iid, void** out) override {
    return kv::QueryInterfaceOf<kv::IHTMLWindow2, kv::IDispatch, kv::IConnectionPointContainer>(this, iid, out);
  }
  KV_COM_REFCOUNT
  kv::HRESULT Invoke(int32_t, kv::DispParams&, kv::Variant*) override { return kv::DISP_E_MEMBERNOTFOUND; }
  kv::HRESULT GetDocument(kv::IHTMLDocument2** doc) override;
  kv::HRESULT Close() override;
  kv::HRESULT FindConnectionPoint(const kv::Guid& iid, kv::IConnectionPoint** out) override;
  void Fire(int32_t dispid);
  // Called by the document's destructor; afterwards GetDocument fails.
  void Detach() { doc_ = nullptr; }

 private:
  FakeDocument* doc_;  // the document owns this window
  // Created with the window and named after the event interface it fires.
  kv::ComPtr<kv::ConnectionPoint> events_{new kv::ConnectionPoint(kv::DIID_HTMLWindowEvents2)};
};

class FakeDocument final : public kv::IHTMLDocument2, public kv::IConnectionPointContainer, public kv::ComObjectBase {
 public:
  FakeDocument(std::string url, std::vector<ElementSpec> elements);
  ~FakeDocument() override;
  kv::HRESULT QueryInterface(const kv::Guid& iid, void** out) override {
    return kv::QueryInterfaceOf<kv::IHTMLDocument2, kv::IDispatch, kv::IConnectionPointContainer>(this, iid, out);
  }
  KV_COM_REFCOUNT
  kv::HRESULT Invoke(int32_t, kv::DispParams&, kv::Variant*) override { return kv::DISP_E_MEMBERNOTFOUND; }
  kv::HRESULT GetUrl(std::string* url) override;
  kv::HRESULT GetTitle(std::string* title) override;
  kv::HRESULT GetParentWindow(kv::IHTMLWindow2** window) override;
  kv::HRESULT GetAll(std::vector<kv::ComPtr<kv::IHTMLElement>>* elements) override;
  kv::HRESULT GetElementById(const std::string& id, kv::IHTMLElement** element) override;
  kv::HRESULT FindConnectionPoint(const kv::Guid& iid, kv::IConnectionPoint** out) override;

  // The window lives at least as long as the document, since window_ holds a reference to it.
  FakeHtmlWindow& Window() { return *window_.Get(); }
  // The players of the page's OBJECT elements, in document order.
  std::vector<FakePlayer*> Players() const;
  void Fire(int32_t dispid);

 private:
  std::string url_;
  std::vector<kv::ComPtr<kv::IHTMLElement>> elements_;
  // Each pointer stays valid through the element in elements_ that holds the player.
  std::vector<FakePlayer*> players_;
  kv::ComPtr<FakeHtmlWindow> window_;
  // Created with the document and named after the document event interface, which
  // FindConnectionPoint alone accepts.
  kv::ComPtr<kv::ConnectionPoint> events_{new kv::ConnectionPoint(kv::DIID_HTMLDocumentEvents2)};
};

}  // namespace kvhost

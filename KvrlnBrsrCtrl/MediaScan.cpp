/*
 * Finds media player objects on a page and offers each new item they play for download. Scan drops
 * the previous page's players and walks every element of the top-level document. For an OBJECT
 * element with a known classid it does one of three things: wraps the object in a KvWmp7 helper
 * (kClassWmp64), advises it as an IMediaPlayer (kClassWmp7), or only keeps a reference
 * (kClassReal). CurrentItemChange, called back through IMediaPlayerEvents, builds a DownloadOffer
 * from the player's current item and passes it to Offer with the scanned browser.
 */
#include "KvrlnBrsrCtrl/MediaScan.h"

#include <strings.h>

#include "KvrlnBrsrCtrl/AddinModule.h"
#include "KvrlnBrsrCtrl/DownloadManager.h"
#include "KvrlnBrsrCtrl/KvWmp7.h"
#include "common/AddinClasses.h"

namespace kv::addin {
namespace {

// Case-insensitive equality, so "object" matches "OBJECT".
bool Same(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

ComPtr<IUnknown> ObjectOf(IHTMLElement* element) {
  ComPtr<IHTMLObjectElement> holder;
  // An empty result means the element is not an object element or has no object.
  if (Failed(element->QueryInterface(IHTMLObjectElement::kIid, holder.PutVoid())) || !holder) return {};
  ComPtr<IUnknown> object;
  if (Failed(holder->GetObject(object.Put()))) return {};
  return object;
}

}  // namespace

MediaHandler::MediaHandler() : lock_(Module()) {}
MediaHandler::~MediaHandler() { Clear(); }

void MediaHandler::Clear() {
  // Only players_ were advised; the others_ entries are simply released.
  for (auto& p : players_) p->Unadvise(this);
  players_.clear();
  others_.clear();
  browser_ = nullptr;
}

void MediaHandler::Add(IUnknown* player) {
  if (!player) return;
  ComPtr<IMediaPlayer> p;
  if (Failed(player->QueryInterface(IMediaPlayer::kIid, p.PutVoid())) || !p) {
    // Objects without IMediaPlayer are kept but not advised.
    others_.push_back(ComPtr<IUnknown>(player));
    return;
  }
  // A player whose Advise fails is not kept.
  if (Succeeded(p->Advise(this))) players_.push_back(std::move(p));
}

void MediaHandler::Scan(IWebBrowser2* browser) {
  Clear();
  if (!browser) return;
  browser_ = ComPtr<IWebBrowser2>(browser);
  ComPtr<IDispatch> disp;
  if (Failed(browser->GetDocument(disp.Put())) || !disp) return;
  auto doc = disp.As<IHTMLDocument2>();
  std::vector<ComPtr<IHTMLElement>> all;
  if (!doc || Failed(doc->GetAll(&all))) return;
  for (auto& element : all) {
    std::string tag, classId;
    if (Failed(element->GetTagName(&tag)) || !Same(tag, "OBJECT")) continue;
    // Any result other than S_OK, including other success codes, skips the element.
    if (element->GetAttribute("classid", &classId) != S_OK) continue;
    if (Same(classId, kClassWmp64)) {
      // The older player gets a helper, which hands its player over.
      auto object = ObjectOf(element.Get());
      if (!object) continue;
      auto helper = MakeComObject<KvWmp7>();
      // The helper gets this handler as its event core. Its reference in others_ keeps it alive
      // until the next Clear.
      helper->SetCore(static_cast<IMediaPlayerEvents*>(this));
      helper->RunWmp7(object.Get());
      others_.push_back(ComPtr<IUnknown>(static_cast<IKvWmp7*>(helper.Get())));
    } else if (Same(classId, kClassWmp7)) {
      if (auto object = ObjectOf(element.Get())) Add(object.Get());
    } else if (Same(classId, kClassReal)) {
      if (auto object = ObjectOf(element.Get())) others_.push_back(std::move(object));
    }
  }
}

HRESULT MediaHandler::CurrentItemChange(IUnknown* player) {
  if (!player) return E_POINTER;
  ComPtr<IMediaPlayer> p;
  if (Failed(player->QueryInterface(IMediaPlayer::kIid, p.PutVoid())) || !p) return E_NOINTERFACE;
  MediaItemInfo item;
  // A failed or empty item, or a source equal to the last one offered, is ignored. Clear does not
  // reset lastSource_, so one source is offered once even across scans.
  if (p->GetCurrentItem(&item) != S_OK || item.source.empty() || item.source == lastSource_) return S_OK;
  lastSource_ = item.source;
  DownloadOffer offer;
  offer.page = "IDR_HTML3";
  offer.title = "Kelvarion Download Manager";
  // The title falls back to the item's name: an empty title with name "clip" gives ftitle "clip".
  offer.ftitle = item.title.empty() ? item.name : item.title;
  offer.author = item.author;
  offer.copyright = item.copyright;
  offer.value = item.description;
  offer.file = item.source;
  Offer(offer, browser_.Get());
  return S_OK;
}

}  // namespace kv::addin

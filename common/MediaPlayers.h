#pragma once
// Media player objects as a page's OBJECT elements hold them, and the browser service
// that answers download-manager offers (hosts that script them, such as the test host).
#include <string>

#include "platform/Com.h"

namespace kv {

struct MediaItemInfo {
  std::string title, author, copyright, description, source, name;
};

// Told by a player when another item becomes current.
struct IMediaPlayerEvents : IUnknown {
  static constexpr Guid kIid = Guid::Of("{5D0C2B61-8E4A-4F37-9B12-3C6A7E90D1F4}");
  virtual HRESULT CurrentItemChange(IUnknown* player) = 0;

 protected:
  ~IMediaPlayerEvents() = default;
};

// A player object.
struct IMediaPlayer : IUnknown {
  static constexpr Guid kIid = Guid::Of("{8A41F3C2-6B7D-4E19-A5C0-2F9B1D7E3A65}");
  // S_FALSE when no item is current.
  virtual HRESULT GetCurrentItem(MediaItemInfo* info) = 0;
  virtual HRESULT Advise(IMediaPlayerEvents* sink) = 0;
  virtual HRESULT Unadvise(IMediaPlayerEvents* sink) = 0;

 protected:
  ~IMediaPlayer() = default;
};

// An OBJECT element: the object it holds.
struct IHTMLObjectElement : IUnknown {
  static constexpr Guid kIid = Guid::Of("{3050F24F-98B5-11CF-BB82-00AA00BDCE0B}");
  virtual HRESULT GetObject(IUnknown** object) = 0;

 protected:
  ~IHTMLObjectElement() = default;
};

// Browser service SID_KvDownloadOffers: answers an offer with a button id instead of the
// dialog. fields: title, ftitle, author, copyright, value, file.
inline constexpr Guid SID_KvDownloadOffers = Guid::Of("{C7E2A914-5F3B-4D86-9E01-B4D3F8A26C57}");
struct IKvDownloadOffers : IUnknown {
  static constexpr Guid kIid = Guid::Of("{C7E2A915-5F3B-4D86-9E01-B4D3F8A26C57}");
  virtual HRESULT Offer(const std::string& page, const std::string (&fields)[6], std::string* answer) = 0;

 protected:
  ~IKvDownloadOffers() = default;
};

}  // namespace kv

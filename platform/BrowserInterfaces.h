#pragma once
// The browser's interfaces that an add-in meets in its host: the site it is given, the
// browser object with its events, the document with its elements and events, command
// targets. Only the members the add-in uses; arguments are plain C++ types.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Window.h"

namespace kv {

struct IObjectWithSite : IUnknown {
  static constexpr Guid kIid = Guid::Of("{FC4801A3-2BA9-11CF-A229-00AA003D7352}");
  // A null site tells the object to let go of its host.
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(const Guid& iid, void** out) = 0;

 protected:
  ~IObjectWithSite() = default;
};

struct IServiceProvider : IUnknown {
  static constexpr Guid kIid = Guid::Of("{6D5140C1-7436-11CE-8034-00AA006009FA}");
  virtual HRESULT QueryService(const Guid& service, const Guid& iid, void** out) = 0;

 protected:
  ~IServiceProvider() = default;
};

// The service id of the top-level browser.
inline constexpr Guid SID_SWebBrowserApp = Guid::Of("{0002DF05-0000-0000-C000-000000000046}");
inline constexpr Guid SID_STopLevelBrowser = Guid::Of("{4C96BE40-915C-11CF-99D3-00AA004AE837}");

inline constexpr uint32_t OLECMDF_SUPPORTED = 1;
inline constexpr uint32_t OLECMDF_ENABLED = 2;
inline constexpr uint32_t OLECMDEXECOPT_SHOWHELP = 3;
inline constexpr HRESULT OLECMDERR_E_NOHELP = MakeHresult(0x80040103);

struct IOleCommandTarget : IUnknown {
  static constexpr Guid kIid = Guid::Of("{B722BCCB-4E68-101B-A2BC-00AA00404770}");
  // group null: the standard group.
  virtual HRESULT QueryStatus(const Guid* group, uint32_t commandId, uint32_t* flags) = 0;
  virtual HRESULT Exec(const Guid* group, uint32_t commandId, uint32_t options, Variant* in, Variant* out) = 0;

 protected:
  ~IOleCommandTarget() = default;
};

struct IHTMLElement : IDispatch {
  static constexpr Guid kIid = Guid::Of("{3050F1FF-98B5-11CF-BB82-00AA00BDCE0B}");
  virtual HRESULT GetTagName(std::string* tag) = 0;
  virtual HRESULT GetId(std::string* id) = 0;
  // S_FALSE and empty text when the element has no such attribute.
  virtual HRESULT GetAttribute(const std::string& name, std::string* value) = 0;
  virtual HRESULT SetInnerText(const std::string& text) = 0;
  virtual HRESULT GetInnerText(std::string* text) = 0;
  virtual HRESULT Click() = 0;

 protected:
  ~IHTMLElement() = default;
};

struct IHTMLDocument2;

struct IHTMLWindow2 : IDispatch {
  static constexpr Guid kIid = Guid::Of("{332C4427-26CB-11D0-B483-00C04FD90119}");
  virtual HRESULT GetDocument(IHTMLDocument2** doc) = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~IHTMLWindow2() = default;
};

struct IHTMLDocument2 : IDispatch {
  static constexpr Guid kIid = Guid::Of("{332C4425-26CB-11D0-B483-00C04FD90119}");
  virtual HRESULT GetUrl(std::string* url) = 0;
  virtual HRESULT GetTitle(std::string* title) = 0;
  virtual HRESULT GetParentWindow(IHTMLWindow2** window) = 0;
  // Every element of the page in document order.
  virtual HRESULT GetAll(std::vector<ComPtr<IHTMLElement>>* elements) = 0;
  virtual HRESULT GetElementById(const std::string& id, IHTMLElement** element) = 0;

 protected:
  ~IHTMLDocument2() = default;
};

// The browser object (a document container the add-in is sited on).
struct IWebBrowser2 : IDispatch {
  static constexpr Guid kIid = Guid::Of("{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}");
  virtual HRESULT Navigate2(const std::string& url, int32_t flags) = 0;
  // level: 0 normal, 1 if expired, 3 completely.
  virtual HRESULT Refresh2(int32_t level) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Quit() = 0;
  virtual HRESULT GetLocationUrl(std::string* url) = 0;
  virtual HRESULT GetDocument(IDispatch** doc) = 0;
  virtual HRESULT GetHwnd(HWND* hwnd) = 0;

 protected:
  ~IWebBrowser2() = default;
};

inline constexpr int32_t REFRESH_NORMAL = 0;
inline constexpr int32_t REFRESH_IFEXPIRED = 1;
inline constexpr int32_t REFRESH_COMPLETELY = 3;

// The browser's outgoing events (dispatch interface), with their member ids and
// arguments in order.
inline constexpr Guid DIID_DWebBrowserEvents2 = Guid::Of("{34A715A0-6587-11D0-924A-0020AFC7AC4D}");
inline constexpr int32_t DISPID_DOWNLOADCOMPLETE = 104;  // ()
inline constexpr int32_t DISPID_DOWNLOADBEGIN = 106;     // ()
inline constexpr int32_t DISPID_BEFORENAVIGATE2 = 250;   // (browser, url, flags, frame, postdata, headers, &cancel)
inline constexpr int32_t DISPID_NEWWINDOW2 = 251;        // (&browser out (unused), &cancel)
inline constexpr int32_t DISPID_NAVIGATECOMPLETE2 = 252; // (browser, url)
inline constexpr int32_t DISPID_ONQUIT = 253;            // ()
inline constexpr int32_t DISPID_DOCUMENTCOMPLETE = 259;  // (browser, url)
inline constexpr int32_t DISPID_WINDOWCLOSING = 263;     // (isChild, &cancel)
inline constexpr int32_t DISPID_NEWWINDOW3 = 273;        // (&cancel, flags, context url, url)

// The document window's and the document's events.
inline constexpr Guid DIID_HTMLWindowEvents2 = Guid::Of("{3050F625-98B5-11CF-BB82-00AA00BDCE0B}");
inline constexpr Guid DIID_HTMLDocumentEvents2 = Guid::Of("{3050F613-98B5-11CF-BB82-00AA00BDCE0B}");
inline constexpr int32_t DISPID_HTMLWINDOWEVENTS2_ONLOAD = 1003;
inline constexpr int32_t DISPID_HTMLWINDOWEVENTS2_ONUNLOAD = 1008;
inline constexpr int32_t DISPID_HTMLWINDOWEVENTS2_ONBEFOREUNLOAD = 1017;
inline constexpr int32_t DISPID_HTMLDOCUMENTEVENTS2_ONCLICK = -600;
inline constexpr int32_t DISPID_HTMLDOCUMENTEVENTS2_ONKEYDOWN = -602;
inline constexpr int32_t DISPID_HTMLDOCUMENTEVENTS2_ONMOUSEDOWN = -605;

}  // namespace kv

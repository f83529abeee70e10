#pragma once
// The spyware scanner as the "Tools" page uses it: its buttons "Scan Now", "Undo Last"
// and "Clear History". The scanner page implements it; without one the buttons are off.
namespace kv {

class IToolsScanner {
 public:
  virtual ~IToolsScanner() = default;
  // An interactive scan; its log is saved when `saveLog`.
  virtual void ScanAndShow(bool interactive, bool spywareMode, bool saveLog) = 0;
  // The list of removed entries, for bringing them back.
  virtual void ShowUndoList(bool spywareMode) = 0;
  // Forgets the removed entries.
  virtual void ClearHistory(bool spywareMode) = 0;
  // A list of removed entries exists ("Undo Last" and "Clear History" are enabled).
  virtual bool HasRemovedList(bool spywareMode) = 0;
};

}  // namespace kv

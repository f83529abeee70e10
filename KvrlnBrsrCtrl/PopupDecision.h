#pragma once
// Whether a new window a page asks for is one the user wanted, from the times of the
// page's events and the user's last action (32-bit tick counts compared by unsigned
// differences, so the counter may wrap).
#include <cstdint>

namespace kv::addin {

struct PopupLevel {
  uint32_t quiet;        // Q: a quiet page above this long may open windows
  uint32_t userAction;   // D: a user action within this long allows one
  bool userRule;         // U: whether D applies
  uint32_t eventWindow;  // E: an unloading page quiet this long may open windows
  uint32_t lateEvent;    // T
  uint32_t click;        // C: a click within this long allows one (C/2 right after an event)
};

// The constants of an aggressiveness level; any value but 0 and 2 acts as 1.
PopupLevel PopupLevelOf(uint32_t aggress);

struct PopupTimes {
  uint32_t now = 0;
  uint32_t lastEvent = 0;
  uint32_t lastUserAction = 0;
  uint32_t onUnload = 0;
  uint32_t onBeforeUnload = 0;
  bool leavingPattern = false;
};

// True: allow the new window.
bool AllowNewWindow(const PopupTimes& t, const PopupLevel& level);

}  // namespace kv::addin

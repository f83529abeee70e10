/*
 * Maps an aggressiveness setting to its PopupLevel constants. It then decides, from differences of
 * tick counts, whether a page may open a new window.
 */
#include "KvrlnBrsrCtrl/PopupDecision.h"

namespace kv::addin {

PopupLevel PopupLevelOf(uint32_t aggress) {
  switch (aggress) {
    case 0:
      return {1000, 2147483647u, true, 3000, 500, 500};
    case 2:
      return {1500, 0, false, 2147483648u, 1000, 200};
    default:
      return {1200, 1500, true, 5000, 750, 350};
  }
}

bool AllowNewWindow(const PopupTimes& t, const PopupLevel& level) {
  // Unsigned subtraction gives the correct elapsed time across counter wrap: now 5 and lastEvent
  // 0xFFFFFFFB give 10.
  const uint32_t sinceEvent = t.now - t.lastEvent;
  const uint32_t sinceAction = t.now - t.lastUserAction;
  if (t.onUnload < t.onBeforeUnload) {
    // The page is not unloading.
    if (level.userRule && !t.leavingPattern && sinceAction < level.userAction) return true;
    return sinceEvent > level.quiet;
  }
  // On an unloading page, an event older than eventWindow allows the window. One older than
  // lateEvent needs a click within click, and a fresher one a click within click/2. At the default
  // level, sinceEvent 800 needs sinceAction under 350, and sinceEvent 600 needs it under 175.
  if (sinceEvent > level.eventWindow) return true;
  if (sinceEvent > level.lateEvent) return sinceAction < level.click;
  return sinceAction < level.click / 2;
}

}  // namespace kv::addin

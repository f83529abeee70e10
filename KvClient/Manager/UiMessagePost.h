#pragma once
// Posts the registered message "KelvarionUiMagic" (a command code and a value) to the
// user interface's hidden window "Kelvarion helper class", or to every window when
// that one does not exist. Posting never blocks.
#include <cstdint>

// True when the message was posted (to the window, or broadcast).
bool PostUiMessage(int code, int64_t value);

/*
 * Fills libjpeg's error manager with an exit that prints the message and jumps to the caller's
 * setjmp, and adds one message of its own.
 */
#include "JpegErrorRecovery.h"

namespace {

// Texts of JpegErrorRecovery::OwnMessage, in order, then the end mark.
const char* const kOwnMessages[] = {
    "The JPEG image does not fit the %d bytes of output room given for it",
    nullptr,
};

void ErrorExitToRecovery(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  auto* recovery = reinterpret_cast<JpegErrorRecovery*>(cinfo->err);
  std::longjmp(recovery->jump, 1);
}

}  // namespace

jpeg_error_mgr* JpegErrorRecovery::Install() {
  jpeg_std_error(&manager);
  manager.error_exit = ErrorExitToRecovery;
  manager.addon_message_table = kOwnMessages;
  // Both bounds are kOutputRoomFull, matching the single text in the table before its null end.
  manager.first_addon_message = kOutputRoomFull;
  manager.last_addon_message = kOutputRoomFull;
  return &manager;
}

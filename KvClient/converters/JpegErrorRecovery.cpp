#include "JpegErrorRecovery.h"

namespace {

void ErrorExitToRecovery(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  auto* recovery = reinterpret_cast<JpegErrorRecovery*>(cinfo->err);
  std::longjmp(recovery->jump, 1);
}

}  // namespace

jpeg_error_mgr* JpegErrorRecovery::Install() {
  jpeg_std_error(&manager);
  manager.error_exit = ErrorExitToRecovery;
  return &manager;
}
